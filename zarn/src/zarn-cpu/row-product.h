#pragma once

// Products of a weight matrix with a single activation row (a generated token's projections and its
// chosen experts' products), run by
// all workers without a barrier of their own: each worker converts the row into the kernel's activation
// type for itself, and the weight rows of one product, or of several that run together (siblings that
// read the same row, as the query, key and value projections do), are cut into chunks that the workers
// take from the shared counter. The result of a weight row never depends on the chunk that holds it.

#include "zarn-cpu-impl.h"

#include <atomic>

// The chunks of one single-row product over `units` equal parts of its weight rows (groups or blocks
// of rows). Taken from the shared counter, equal chunks leave the workers that run out first waiting
// for up to a whole chunk of the last ones; here rounds of nth chunks each hold 1/(2 nth) of the parts
// left, so the chunks shrink towards the end of the product, down to `least` parts (about 16 KiB of
// weights: a shorter chunk costs more to hand out than it saves). With `even` set, n chunks of
// (nearly) equal length. A product that other products of its step follow on the same plan (the key
// and value projections after the query's) counts their parts as left too, so its chunks stay long and
// only the step's end is cut fine: each short chunk costs a hand-out and a start with cold misses.
struct zarn_row_chunks {
    int64_t units = 0;
    int64_t n = 0;     // chunks
    int64_t least = 1; // the shortest chunk, in parts
    int64_t after = 0; // parts' worth of the products after this one in its step
    size_t  unit_bytes = 0;
    int     nth = 1;
    bool    even = false;
};

// The chunks of `units` parts of unit_bytes weight bytes each for nth workers.
struct zarn_row_chunks zarn_row_chunks_shrinking(int64_t units, size_t unit_bytes, int nth);
// The same shrinking chunks with after_bytes of weights still to read after them in their step.
struct zarn_row_chunks zarn_row_chunks_followed(const struct zarn_row_chunks * ch, size_t after_bytes);
// n chunks of equal length, within one part.
struct zarn_row_chunks zarn_row_chunks_even(int64_t units, int64_t n);
// Parts [first, end) of chunk c (empty past the last chunk); the chunks in order cover all parts once.
void zarn_row_chunks_range(const struct zarn_row_chunks * ch, int64_t c, int64_t * first, int64_t * end);

struct zarn_row_product {
    struct zarn_tensor * node = nullptr;
    enum zarn_type       act_type = ZARN_TYPE_F32; // the kernel's activation type: the f32 row is converted unless it has it
    int64_t              n_chunks = 0;
    int                  nth = 1;  // the chunks were cut for this many workers
    int64_t              chunk_rows = 0; // 0, or (plain road) chunk c holds rows [c * chunk_rows, (c + 1) * chunk_rows)
    struct zarn_row_chunks chunks;       // else the chunks over the row parts (plain road and repacked)
    const void *         layout = nullptr; // the repacked layout, or null on the plain road
    // null, or the SCALE without bias that is the product's only consumer (for an expert product the
    // MUL by its slots' weights): the results are written into it, scaled, and the product's own
    // result is never written
    struct zarn_tensor * tail = nullptr;
    // null, or (with an expert product's weights as tail) the last ADD of the chain that sums the
    // weighted slots in slot order: each chunk computes its rows for every slot and writes their sum
    // there, and neither the product's nor the tail's nor the chain's other results are written
    struct zarn_tensor * sum = nullptr;
    // null, or the square (a MUL of it by itself) of a RELU that alone reads the product: the results
    // are written into it, rectified and squared, and neither the product's nor the RELU's are written
    struct zarn_tensor * relu_sqr = nullptr;
    // null, or the element-wise UNARY (one zarn_cpu_unary_values_f32 takes) that alone reads the product:
    // the results are written into it and passed through its function, the product's own never written
    struct zarn_tensor * unary = nullptr;
    // null, or the ADD that is the product's only consumer, summing it with a low-rank product B * m
    // (its other source, also read by the ADD alone): each chunk writes its rows of the sum, adding the
    // dot products of B's rows with m once m is complete, and neither product's result is written
    struct zarn_tensor * lora_add = nullptr;
    struct zarn_tensor * lora_prod = nullptr;
    // null, or the GLU (a SWIGLU of two products, this one its first source) that alone reads this
    // product and glu_up, a product of the same shape and rows over the same activation row: each chunk
    // computes its rows of both, then the GLU's values of those rows
    struct zarn_tensor * glu = nullptr;
    struct zarn_tensor * glu_up = nullptr;
    // m is written by an earlier product of the same plan: wait for wait_n of its chunks to be counted
    // in *wait (null when m was complete before the plan started)
    const std::atomic<int> * wait = nullptr;
    int                      wait_n = 0;
    // null, or where this product counts its finished chunks (a later product of its plan waits on them)
    std::atomic<int> *       done = nullptr;
    // computes chunk c, with the activation row in act_type at acts
    void (*run)(const struct zarn_row_product * p, int64_t c, const char * acts) = nullptr;
    // what zarn_row_products_prefetch reads, copied by zarn_row_product_prefetch_facts (null pf_w: nothing
    // to ask for): a worker held back may still ask once the graph is done and the next one is built over
    // the tensors' records, which it must not read then
    const char * pf_w = nullptr;
    const char * pf_up = nullptr;
    size_t       pf_row_bytes = 0;
    int64_t      pf_rows = 0;
};

// Fills p's pf_ fields from its node's weights.
void zarn_row_product_prefetch_facts(struct zarn_row_product * p);

// Fills p and answers true when node is a MUL_MAT with one activation row that the plain driver
// computes (mul-mat.cpp), respectively one whose weights are repacked (repack.cpp), for nth workers.
bool zarn_row_product_plain(const struct zarn_tensor * node, int nth, struct zarn_row_product * p);
bool zarn_row_product_repack(const struct zarn_tensor * node, int nth, struct zarn_row_product * p);
// A MUL_MAT_ID of one token over plain weights: chunks over the rows of the experts its slots chose,
// the unchosen ones never read; the token's activation rows are converted together.
bool zarn_row_product_experts(const struct zarn_tensor * node, int nth, struct zarn_row_product * p);
// Turns an expert plan whose tail is the routing weights' MUL into one whose chunks also sum the slots
// into `sum` (see zarn_row_product::sum): chunks over the rows of all slots together. False, with p
// unchanged, when the plan is not such a one.
bool zarn_row_product_experts_sum(struct zarn_row_product * p, struct zarn_tensor * sum);
// Turns a plain or one-token expert plan into one whose chunks also compute the same rows of up (a
// product of the same plan over the same activation) and the GLU glu of the two (see
// zarn_row_product::glu). False, with p unchanged, when the plans differ or p is not such a one.
bool zarn_row_product_glu(struct zarn_row_product * p, struct zarn_tensor * up, struct zarn_tensor * glu);
// The same for a repacked plan (up repacked in the same layout): chunks over units of 16 rows of both.
bool zarn_row_product_repack_glu(struct zarn_row_product * p, struct zarn_tensor * up, struct zarn_tensor * glu);
// A MUL_MAT of one activation row per plane over several weight planes (a token's per-head products):
// chunks over each plane's rows; the rows are converted one by one, as they may lie apart.
bool zarn_row_product_planes(const struct zarn_tensor * node, int nth, struct zarn_row_product * p);

// Either road, the repacked one first as the node loop offers nodes to the extra buffer types first,
// or the expert product; false at one worker, where the drivers' own paths convert the row once in the
// work buffer.
bool zarn_row_product_plan(const struct zarn_tensor * node, int nth, struct zarn_row_product * p);

// The tensor whose rows [first, end) a chunk writes, and the tail's scaling or the low-rank term of
// them once written.
struct zarn_tensor * zarn_row_product_out(const struct zarn_row_product * p);
void zarn_row_product_finish(const struct zarn_row_product * p, int64_t first, int64_t end);

// True when the low-rank product lo (B * m: a MUL_MAT of B's rows, or an OUT_PROD of B stored transposed
// and m as a column) can be computed row by row inside another product's chunks.
bool zarn_row_product_lora_fits(const struct zarn_tensor * lo);
// Rows [first, end) of out = in + lo for a low-rank product lo that fits: lo's values computed from
// B and m (f16 rows of B against m in f32, a little closer than lo's own node, which rounds m to f16),
// and the ADD's sum. out may be in.
void zarn_row_product_lora_rows(const struct zarn_tensor * lo, const float * in, float * out, int64_t first, int64_t end);

// The most products that run together on one chunk plan (n below).
constexpr int zarn_row_products_max = 16;

// Every worker of the computation: computes all chunks of the n products once. The chunk counter must
// hold nth on entry and no other user may touch it until the next barrier.
void zarn_row_products_compute(const struct zarn_compute_params * params, const struct zarn_row_product * ps, int n);

// The activation rows of each of n products in its kernel's type: converted into this thread's own
// buffer (valid until its next conversion), or the f32 rows themselves.
struct zarn_row_acts {
    const char * acts[zarn_row_products_max];
};
void zarn_row_products_convert(const struct zarn_row_product * ps, int n, struct zarn_row_acts * out);

// The activation rows converted once for all workers, into one buffer, in parts any worker may take
// (the bits of a row converted at once: cut only at blocks of a converter that treats blocks alone).
// Parts: the number of them for nth workers and the buffer's bytes, or 0 when the rows are not one
// contiguous run each, or need no conversion. Part: converts part `part` into base (64-byte aligned).
// Acts: each product's rows once every part is in base.
int  zarn_row_products_shared_parts(const struct zarn_row_product * ps, int n, int nth, size_t * bytes);
void zarn_row_products_convert_part(const struct zarn_row_product * ps, int n, int nth, int part, char * base);
void zarn_row_products_shared_acts(const struct zarn_row_product * ps, int n, const char * base, struct zarn_row_acts * out);
// A worker's share of a shared conversion whose parts are counted [first, first + parts) in *next
// (handed out) and *done: it takes parts while any are left, then waits for those others took (each
// taker finishes its part without waiting), and fills out.
void zarn_row_products_convert_shared(const struct zarn_row_product * ps, int n, int nth, std::atomic<int> * next,
                                      std::atomic<int> * done, int first, int parts, char * base, struct zarn_row_acts * out);

// Asks for the weight rows of chunk c of the n products (counted in order) into this core's caches,
// up to `most` bytes from the chunk's start, a few lines at a time while stop() is false: for a worker
// that holds the chunk while the steps before it finish. Only products over one weight matrix (and its
// GLU partner) cut by shrinking chunks; nothing for others.
void zarn_row_products_prefetch(const struct zarn_row_product * ps, int n, int64_t c, size_t most, bool (*stop)(const void *),
                                const void * stop_arg);

// Chunk c of the n products' chunks counted in order, on rows converted by this thread.
void zarn_row_products_chunk(const struct zarn_row_product * ps, int n, const struct zarn_row_acts * acts, int64_t c);
