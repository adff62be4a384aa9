// Text generation speed of a synthetic vomba model of about 1B parameters (random weights written by
// this program) in f32, f16, q8_0, q4_K and q6_K: prompt tokens/s for a 512-token prompt (and per token
// against a 128-token one, which the long prompt must not fall below), and greedy generation tokens/s
// on 1 thread and on all threads at contexts of 512 and 4096 tokens. Generation is compared with the
// roofline measured on as many threads: the longer of the bytes a token reads (weights and cache rows)
// over the read bandwidth and its attention's multiply-adds over the FMA peak of a bench loop, the
// bandwidth the best of references read right before and right after each case (the fastest pass of
// every read kernel over 2 GiB) and of what the case itself read, a line saying when they moved; the
// prompt with OpenBLAS f32 sgemm (f32 and f16 also in rounds of sgemm right before each prompt, with the
// page faults that read the disk over the prompt runs). The share of a token's time spent in attention at 512 and 4096 is
// estimated from the time a token gains per context token between the two (the weights read are the
// same), times the context, over the token's time, in alternating rounds of two contexts that hold the two caches (the line
// at 4096 gives that growth in ms too); on all threads
// also from traced tokens, the attention steps' time over the graph's. --arch NAME writes the model as that architecture
// (vomba, qwen3, gemma3; mamba2, qwen3next and rwkv7 run the recurrent figures below instead) so the figures can be read per family; --types f16,q4_K measures only those
// weight types (a full run writes and loads five 1B models). Every prompt and generation figure is the
// best of a few runs, as the machine may be shared. Each type also compares, on all threads and on
// half of them, generation with steps that end once their tasks are done against steps that end at
// barriers, in alternating rounds on a pool made as the context makes its own, with the steps and
// barrier passes of a token; --ab-only measures only that, --ab-rounds N sets its rounds (7), --steps
// lists the nodes of each step of one token's graph. --ab-chunks measures only, in alternating rounds on
// all threads, chunks cut for the products after them in their step against chunks cut for each product alone,
// with traced tokens: each kind of product step's bytes per worker time in its tasks (against the gate step's)
// and each worker's conversion of the step's activation row; --ab-convert the same with the rows converted
// once a step, in parts the workers share, against each worker converting them for itself; --ab-take a
// step's first tasks taken while the steps before run (their weights asked for) against after; --ab-wait
// task waiters whose spin ran out yielding their cores before they sleep against sleeping at once,
// --ab-pin workers pinned each to a CPU against free, --ab-gang a short cache's attention (ctx 128) as tasks against a step that
// every worker enters and leaves, with each traced token's turnout; --ab-short-walk the short ranges of the repacked
// single-row products (a worker's chunk) in the processor's walk against four streams; --ab-range-walk the q8_0
// single-row products' two streams as one range walk a call against the two-row kernel a pair at a time; --ab-plane-ahead
// a token's per-head products asking for the chunks ahead of them against the next plane on one worker and none on
// several (both on the context's own threads, 1 too); --ab-expert-slots a repacked q4_K, q5_K or q8_0 routed down
// product's slots walked together in 256 bits against one after another (a recurrent model: in its decode rounds);
// --ab-expert-glu-slots a repacked q8_0 routed gate and up pair's rows of a slot walked together so against the
// gate's rows and then the up's, likewise;
// --ab-attn-split
// the decode attention's key half split as the default does against the last version's split at both
// contexts (--attn-split T,P/T,P/... against T tasks a worker in slices of P head parts, T 0: the default
// slices), with the attention steps' span and work from traced tokens; --ab-solo-take a step of solo
// nodes taken, its weights asked for, while the step before ends against taken after it. --step-costs times tokens at each worker count
// from 2 to all in place of the worker choice, and with it, in alternating rounds (the choice's count and
// its steps beside them), then shows from the pool's record of a token's steps where its time goes on the
// workers at the choice's count and at all: hand-offs between steps, the work shared evenly, the tails
// the first workers to finish wait for the last, the steps of one task (worker 0 alone), the workers that
// take no task of a step; with --steps each step's figures too; --costs-ctx N does so with the cache
// filled to N tokens. --decode-only N decodes tokens at a context of N (at most 4096) for 20 s after a line
// that says so, and prints their rate and nothing else: a profiler attached after that line sees only
// decoding (a recurrent model: after one prompt, on each thread count). --ab-activation (a recurrent
// model) compares its decode with the low-rank paths' activations computed by their first products'
// chunks against nodes of their own, in 15 alternating rounds on one context; --ab-scan-tasks (a recurrent
// model) its prompt (7 rounds) with the scan's head parts taken as tasks against split by worker. --ab-q8-packer (a recurrent
// model) its prompt (7 rounds) with the q8_0 activations packed in the AVX2 form against the portable packer. --lora also measures generation with a rank-16 adapter (in f32, then f16) on every
// attention and feed-forward weight against generation without it, in alternating runs of one context,
// on 1 thread and on all (the adapted rate must stay within 10 % of
// the plain one: the median of the rounds' ratios; on 1 thread also the ratio of the computing thread's
// processor time); --lora-only measures only that; --prompt-only only the prompt lines of the dense models, --gen-only only their generation lines
// (no prompt timed, no steps compared), --all-threads-only (every model) leaves out the 1-thread lines. --model-dir DIR
// keeps the written models in DIR and reads them again when a later run writes the same one. --arch qwen3moe writes a routed decoder (8 of 64 experts, in f16,
// q8_0 and q4_K): its generation bound counts the chosen experts' bytes only, and its prompt rate per
// active weight is compared with that of a dense qwen3 of the same width whose feed-forward is as wide as the chosen experts together. --arch deepseek2 writes a
// latent-attention routed decoder (a query latent, keys and values through one latent of 256 plus a rotated
// key of 32, 8 of 64 experts beside 2 shared ones, in f16 and q8_0): its generation bound counts the chosen experts' bytes
// and the key-only cache's rows at the context, read once per token for all heads. --threads-sweep
// measures instead, for a 25M and a 1B model in q8_0 (or the first of --types), generation and prompt
// tokens/s at 1, 2, 4, ... threads and all of them, each against the best on fewer threads (the curve
// must not fall), with the processor time each used per wall second. The prompt line of each type gives
// the processor time per wall second too: at 1 thread an f32 prompt, through the BLAS backend, uses one.

#include "bench-common.h"

#include "fixtures/tiny-lora.h"
#include "fixtures/tiny-model.h"

#include "vomba.h"
#include "zarn-blas.h"
#include "zarn-cpu/cpu-features.h"
#include "zarn-cpu/threadpool.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

static void quiet_log(zarn_log_level level, const char * text, void *) {
    if (level == ZARN_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
    }
}

namespace {

// Processor time of the whole process so far (every thread, user and system), in seconds.
double process_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (double) ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + (double) ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
}

// Page faults of the whole process so far that read from the disk: a model's mapped weights the system
// dropped from its page cache (under memory pressure) are read again while a product waits for them.
long process_major_faults() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_majflt;
}

// Processor time of the calling thread so far, in seconds: on one thread, the token's own work, which
// time the system gives other processes does not lengthen.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

// the FMA peaks of a bench loop on all threads and on one, and sgemm's rate on one thread, in G
// multiply-adds/s, measured once by main
double fma_all = 0.0, fma_one = 0.0, sgemm_one_gmadds = 0.0, sgemm_all_gmadds = 0.0;
// the byte dot-product peaks on all threads and on one (0 without AVX-512 VNNI), measured by main for
// the recurrent models, whose quantized prompt products run on those dot products
double vnni_all = 0.0, vnni_one = 0.0;
// --steps: the recurrent models list one token's steps too, where a traced prompt's time goes, and a
// traced token's step spans summed by kind of step (what a token costs outside its products)
bool recurrent_list_steps = false;
// --ab-lowrank: the recurrent prompt with the BLAS backend's narrow products (the low-rank paths) left to
// the CPU against them on the BLAS backend, in alternating rounds on one context (graphs not kept, so
// each prompt is split anew; every figure of such a run pays the graph builds)
bool recurrent_ab_lowrank = false;
// --ab-narrow-rows: the recurrent prompt with the f32 products into the low-rank paths as sums of outer
// products over the activation rows, and those out of them with the weights laid out by slices, against
// through the f32 tiles and with weights and activations laid out k by k whole, likewise
bool recurrent_ab_narrow_rows = false;
// --ab-row-blocks: the recurrent prompt with its element-wise chains taken by blocks of rows on all the
// workers against each node a step of its own, likewise
bool recurrent_ab_row_blocks = false;
// --ab-split: the recurrent prompt with the BLAS backend's products cut into slices and blocks of rows in
// whole rounds of tasks against slices alone (blocks only where those are too few), likewise
bool recurrent_ab_split = false;
// --prompt-reps N: the recurrent prompt's timed runs (3), more of them for a profile of the prompt alone
int recurrent_prompt_reps = 3;
// --all-threads-only: only the all-threads lines (the recurrent models' 1-thread prompt runs long)
bool recurrent_all_threads_only = false;
// --decode-only N with a recurrent model: after one prompt, only decoding for 20 s on each thread count (the
// state the prompt left restored every 32 tokens), for a profiler attached after the line that says so
bool recurrent_decode_only = false;
// --ab-activation: recurrent decode with the low-rank paths' activations computed by their first
// products' chunks against nodes of their own, in alternating rounds on one context (all threads);
// --ab-expert-slots: a repacked routed down product's slots walked together in 256 bits against one
// after another, likewise (every thread count): the switch (true: the old way) and what it compares
void (*recurrent_ab_force_old)(bool) = nullptr;
const char * recurrent_ab_what = "";
bool recurrent_ab_one_thread = false;
// --ab-scan-tasks: the recurrent prompt with the scan's head parts taken as tasks against its heads split
// by worker, in alternating rounds on one context
bool recurrent_ab_scan_tasks = false;
// --ab-q8-packer: the recurrent prompt with the q8_0 activations packed by the AVX2 packer against the
// portable one, likewise
bool recurrent_ab_q8_packer = false;
// the read references the recurrent decode cases take right before and after each case (set in main)
const bench_read_buffer * recurrent_ref_buf = nullptr;
int recurrent_ref_passes = 3;

// --model-dir DIR: the written models are kept there and read again by later runs whose model key (the
// tag and the shape's figures) matches, so a round costs the run only; a changed kit needs a fresh DIR
std::string model_dir;

struct model_file {
    std::string path;
    bool        kept = false; // in model_dir: left for later runs
    uint64_t    bytes_per_token = 0; // weights one generated token reads
    uint64_t    matmul_params   = 0; // weights multiplied per token (the embedding is only gathered)
    uint64_t    shaped_params   = 0; // the same counted from the tensors' shapes, for any architecture
    uint64_t    head_params     = 0; // the output head's share of them, which a prompt multiplies for its last token only
};

// Takes a just-written file's pages out of the page cache, so that a load reads it from the disk as it
// reads a model written earlier. The pages its writes left come in small pieces, which a mapping reads
// through 4 KiB entries; read-ahead brings 2 MiB pieces that map whole. Weights a token reads in place
// (those no layout rewrites) read 5-10 % slower from the first than from the second.
void drop_cached_pages(const std::string & path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return;
    }
    // only clean pages can go: the writes reach the disk first
    if (fsync(fd) == 0) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    close(fd);
}

// Writes the model and forgets its weights before anything is loaded. A token reads the routed experts
// it is given (n_expert_used of n_expert), every other weight whole.
// What a kept model was written from: the tag and the spec's shape; the functions a spec may carry count
// by whether they are set, so a kit that changes what they write needs a fresh directory.
std::string model_key(const tiny_model_spec & spec, const std::string & tag) {
    char buf[512];
    snprintf(buf, sizeof buf, "%s %s %s %u %u %u %u %u %u %u %a %d %d %llu %a %u %u %d %d%d%d", tag.c_str(), spec.arch.c_str(),
             spec.name.c_str(), spec.n_layer, spec.n_embd, spec.n_head, spec.n_head_kv, spec.n_ff, spec.n_vocab, spec.n_ctx,
             (double) spec.rms_eps, (int) spec.type, (int) spec.tied_output, (unsigned long long) spec.seed,
             (double) spec.rope_freq_base, spec.n_expert, spec.n_expert_used, (int) spec.sparse, (int) (bool) spec.extra_kv,
             (int) (bool) spec.skip, (int) (bool) spec.fill);
    return buf;
}

// A kept model's facts file: its key line, then the figures write_model counts and the model's size.
bool read_kept_model(const std::string & facts, const std::string & key, model_file & f) {
    FILE * in = fopen(facts.c_str(), "r");
    if (in == nullptr) {
        return false;
    }
    char line[600] = {};
    unsigned long long b = 0, mp = 0, sp = 0, hp = 0, size = 0;
    const bool ok = fgets(line, sizeof line, in) != nullptr && std::string(line) == key + "\n" &&
                    fscanf(in, "%llu %llu %llu %llu %llu", &b, &mp, &sp, &hp, &size) == 5;
    fclose(in);
    std::error_code ec;
    if (!ok || std::filesystem::file_size(f.path, ec) != size || ec) {
        return false;
    }
    f.bytes_per_token = b;
    f.matmul_params   = mp;
    f.shaped_params   = sp;
    f.head_params     = hp;
    return true;
}

// Removes a model file unless it is kept for later runs.
void drop_model_file(const model_file & f) {
    if (!f.kept && !f.path.empty()) {
        std::filesystem::remove(f.path);
    }
}

model_file write_model(const tiny_model_spec & spec, const std::string & tag) {
    model_file f;
    const std::string key = model_key(spec, tag);
    std::string facts;
    if (!model_dir.empty()) {
        f.path  = (std::filesystem::path(model_dir) / ("vomba-bench-generate-" + spec.arch + "-" + tag + ".vorf")).string();
        facts   = f.path + ".facts";
        f.kept  = true;
        if (read_kept_model(facts, key, f)) {
            drop_cached_pages(f.path);
            return f;
        }
        std::filesystem::remove(facts); // stale until the model is whole again
    } else {
        f.path = (std::filesystem::temp_directory_path() /
                  ("vomba-bench-generate-" + std::to_string(getpid()) + "-" + tag + ".vorf"))
                     .string();
    }
    tiny_model m(spec);
    for (const std::string & name : m.tensor_names()) {
        const uint64_t n = m.data(name).size();
        if (name == "token_embd.weight") {
            f.bytes_per_token += n / spec.n_vocab; // one row
        } else if (name.find("_exps.") != std::string::npos) {
            f.bytes_per_token += n / spec.n_expert * spec.n_expert_used;
        } else {
            f.bytes_per_token += n;
        }
    }
    const uint64_t kv = (uint64_t) spec.n_embd / spec.n_head * spec.n_head_kv;
    // a routed layer multiplies its router and the chosen experts
    const uint64_t ffn = spec.n_expert > 0 ? 3ULL * spec.n_embd * spec.n_ff * spec.n_expert_used + (uint64_t) spec.n_embd * spec.n_expert
                                           : 3ULL * spec.n_embd * spec.n_ff;
    f.matmul_params = (uint64_t) spec.n_layer * ((uint64_t) spec.n_embd * (2 * spec.n_embd + 2 * kv) + ffn) +
                      (uint64_t) spec.n_embd * spec.n_vocab;
    // every multiplied weight by its shape, the routed experts for the chosen ones only
    for (const std::string & name : m.tensor_names()) {
        uint64_t n = 1;
        for (int64_t d : m.shape(name)) {
            n *= (uint64_t) d;
        }
        if (name == "token_embd.weight" || name.find("norm") != std::string::npos || m.shape(name).size() < 2) {
            continue;
        }
        f.shaped_params += name.find("_exps.") != std::string::npos ? n / spec.n_expert * spec.n_expert_used : n;
        if (name == "output.weight") {
            f.head_params = n;
        }
    }
    if (spec.opt.n_lora_kv > 0) {
        f.matmul_params = f.shaped_params; // latent shapes
    }
    if (!m.write(f.path)) {
        f.path.clear();
        return f;
    }
    if (f.kept) {
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(f.path, ec);
        FILE * out = ec ? nullptr : fopen(facts.c_str(), "w");
        if (out != nullptr) {
            fprintf(out, "%s\n%llu %llu %llu %llu %llu\n", key.c_str(), (unsigned long long) f.bytes_per_token,
                    (unsigned long long) f.matmul_params, (unsigned long long) f.shaped_params,
                    (unsigned long long) f.head_params, (unsigned long long) size);
            fclose(out);
        }
    }
    drop_cached_pages(f.path);
    return f;
}

// Seconds a token over n greedy tokens decoded after the cache is cut back to filled cells; ok turns
// false when the cut or a decode fails.
double time_tokens(vomba_context * ctx, vomba_sampler * smpl, vomba_memory_t mem, int filled, int n, bool & ok) {
    ok = vomba_memory_seq_rm(mem, 0, filled, -1);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n && ok; ++i) {
        vomba_token tok = vomba_sampler_sample(smpl, ctx, -1);
        ok = vomba_decode(ctx, vomba_batch_get_one(&tok, 1)) == 0;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

// One token decoded with the pool's steps recorded in trace: a worker late for the last graph may still
// look at the record, so the pool is waited for before it is set and before it is taken away.
bool decode_traced(vomba_context * ctx, vomba_sampler * smpl, zarn_threadpool * tp, zarn_step_trace & trace) {
    vomba_token t = vomba_sampler_sample(smpl, ctx, -1);
    zarn_threadpool_wait_left(tp);
    tp->trace = &trace;
    const bool ok = vomba_decode(ctx, vomba_batch_get_one(&t, 1)) == 0;
    zarn_threadpool_wait_left(tp);
    tp->trace = nullptr;
    return ok;
}

// Tokens on a pool made as the context makes its own, its steps ending once their tasks are done or at
// barriers, in alternating rounds: time per token of each (median of the rounds), the steps of the
// token's graph and the barriers passed per token (the steps' and those inside operators).
// The pool must outlive the context: the backend keeps the last pool it ran on until the next graph.
void compare_steps(vomba_context * ctx, zarn_threadpool * tp, vomba_sampler * smpl, vomba_memory_t mem, int filled, int n_threads,
                   int pool_threads, int rounds, const std::string & label, bool list) {
    vomba_attach_threadpool(ctx, tp, tp);
    vomba_set_n_threads(ctx, n_threads, pool_threads);
    const int n = 8;
    bool ok = true;
    std::vector<double> secs[2];
    double passes[2] = { 0, 0 };
    int    steps[2]  = { 0, 0 };
    for (int r = 0; r < rounds + 1 && ok; ++r) {
        for (int mode = 0; mode < 2 && ok; ++mode) {
            tp->sched_options.no_tasks = mode == 1;
            ok = vomba_memory_seq_rm(mem, 0, filled, -1);
            const int before = tp->barrier_passes.load();
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < n && ok; ++i) {
                vomba_token t = vomba_sampler_sample(smpl, ctx, -1);
                ok = vomba_decode(ctx, vomba_batch_get_one(&t, 1)) == 0;
            }
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
            // the first round warms up
            if (r > 0) {
                secs[mode].push_back(s);
                passes[mode] += (double) (tp->barrier_passes.load() - before) / n / rounds;
            }
            steps[mode] = tp->sched.n_steps();
        }
    }
    if (ok) {
        const double t_tasks = bench_median(secs[0]), t_barriers = bench_median(secs[1]);
        printf("generate %s ctx=%d threads=%d  steps end once their tasks are done: %.2f ms/token, %d steps, %.1f barrier passes;"
               " at barriers: %.2f ms/token, %d steps, %.1f barrier passes (medians of %d alternating rounds of %d tokens)"
               "  ratio %.3f\n",
               label.c_str(), filled, n_threads, t_tasks * 1e3, steps[0], passes[0], t_barriers * 1e3, steps[1], passes[1], rounds, n,
               t_barriers / t_tasks);
        if (list) {
            // one more token with the steps as tasks, whose schedule the list shows
            tp->sched_options.no_tasks = false;
            vomba_token t = vomba_sampler_sample(smpl, ctx, -1);
            ok = vomba_decode(ctx, vomba_batch_get_one(&t, 1)) == 0;
            zarn_threadpool_wait_left(tp);
        }
        const zarn_sched & s = tp->sched;
        for (int st = 0; ok && list && tp->cgraph != nullptr && st < s.n_steps(); st++) {
            // a step that every worker enters and leaves, or its tasks
            if (s.tasks && (size_t) st < s.steps.size()) {
                printf("  step %3d (%s):", st, s.steps[(size_t) st].gang ? "all workers" : (std::to_string(s.steps[(size_t) st].n_tasks) + " tasks").c_str());
            } else {
                printf("  step %3d:", st);
            }
            for (int it = s.step_begin[(size_t) st]; it < s.step_begin[(size_t) st + 1]; it++) {
                const zarn_sched_item & item = s.items[(size_t) it];
                if (item.kind == ZARN_SCHED_ROWS) {
                    for (int r = 0; r < item.n; r++) {
                        const zarn_row_product & rp = s.products[(size_t) (item.node + r)];
                        printf(" %s%s%s%s%s%s", r == 0 ? "rows[" : "", rp.node->name, rp.tail != nullptr ? "+scale" : "",
                               rp.sum != nullptr ? "+sum" : "", rp.lora_add != nullptr ? "+lora" : "", rp.glu != nullptr ? "+up+glu" : "");
                    }
                    printf("]");
                } else {
                    const zarn_tensor * node = zarn_graph_node(tp->cgraph, item.node);
                    printf(" %s(%s)%s", node->name, zarn_op_desc(node), item.kind == ZARN_SCHED_FUSED ? "+mul" : "");
                }
            }
            printf("\n");
        }
    }
    ok = vomba_memory_seq_rm(mem, 0, filled, -1) && ok;
    vomba_set_n_threads(ctx, pool_threads, pool_threads);
    vomba_detach_threadpool(ctx);
    if (!ok) {
        fprintf(stderr, "generate: decode failed while comparing steps (%s)\n", label.c_str());
    }
}

// A token's time in its attention steps (the key slices and their merge, each with the hand-off into
// it) and its graph's time, in ms: the means over n traced tokens on the pool, at the worker count the
// choice takes. Both come from the same tokens, so a load that moves between runs moves neither alone.
struct attention_trace {
    double attn_ms = 0, graph_ms = 0;
    int    workers = 0;
};

attention_trace trace_attention(vomba_context * ctx, zarn_threadpool * tp, vomba_sampler * smpl, vomba_memory_t mem, int filled,
                                int n_threads, int n) {
    vomba_attach_threadpool(ctx, tp, tp);
    vomba_set_n_threads(ctx, n_threads, n_threads);
    tp->sched_options.no_tasks = false;
    tp->forced_n = 0;
    attention_trace at;
    bool ok = vomba_memory_seq_rm(mem, 0, filled, -1);
    int traced = 0;
    for (int i = 0; i < n + 1 && ok; ++i) {
        zarn_step_trace tr;
        ok = decode_traced(ctx, smpl, tp, tr);
        const zarn_sched & sc = tp->sched;
        // the first token warms up; a graph computed without steps of tasks says nothing here
        if (!ok || i == 0 || !sc.tasks) {
            continue;
        }
        std::vector<int64_t> go((size_t) sc.n_steps(), INT64_MAX), end((size_t) sc.n_steps(), INT64_MIN);
        for (const auto & w : tr.workers) {
            for (const zarn_step_trace_entry & e : w) {
                if (e.tasks > 0 && e.step < sc.n_steps()) {
                    go[(size_t) e.step]  = std::min(go[(size_t) e.step], e.go);
                    end[(size_t) e.step] = std::max(end[(size_t) e.step], e.end);
                }
            }
        }
        int64_t prev = tr.kickoff, attn = 0;
        for (int k = 0; k < sc.n_steps(); k++) {
            if (go[(size_t) k] == INT64_MAX) {
                continue;
            }
            // the split halves, or a step that computes the attention node whole (a short cache)
            bool in_attn = false;
            for (int it = sc.step_begin[(size_t) k]; it < sc.step_begin[(size_t) k + 1]; it++) {
                const zarn_sched_item & item = sc.items[(size_t) it];
                in_attn = in_attn || item.kind == ZARN_SCHED_FA_KEYS || item.kind == ZARN_SCHED_FA_MERGE ||
                          (item.kind == ZARN_SCHED_NODE && zarn_graph_node(tp->cgraph, item.node)->op == ZARN_OP_FLASH_ATTN_EXT);
            }
            if (in_attn) {
                attn += end[(size_t) k] - prev;
            }
            prev = end[(size_t) k];
        }
        at.attn_ms += (double) attn * 1e-6;
        at.graph_ms += (double) (tr.done - tr.kickoff) * 1e-6;
        at.workers = (int) (tp->graph_counter.load() & 0xFFFF);
        traced++;
    }
    if (traced > 0) {
        at.attn_ms /= traced;
        at.graph_ms /= traced;
    }
    ok = vomba_memory_seq_rm(mem, 0, filled, -1) && ok;
    vomba_detach_threadpool(ctx);
    if (!ok) {
        fprintf(stderr, "generate: decode failed while tracing attention\n");
    }
    return at;
}

// Tokens with the decode attention's key half split as the default does against the split of the last
// version (or, with --attn-split T,P, against T tasks a worker in slices of P head parts), in alternating
// rounds of one context on all workers: time per token of each (median of the rounds), the median of the
// rounds' ratios, and from traced tokens the attention steps' span (from the step before's end to the
// merge's end, summed over the layers) against their work shared out (the workers' time in their tasks
// over the workers), the key steps' tasks and the workers that took any.
void compare_attn_split(vomba_context * ctx, zarn_threadpool * tp, vomba_sampler * smpl, vomba_memory_t mem, int filled, int n_threads,
                        int rounds, const std::string & label, int force_tasks, int force_parts) {
    vomba_attach_threadpool(ctx, tp, tp);
    vomba_set_n_threads(ctx, n_threads, n_threads);
    tp->sched_options.no_tasks = false;
    tp->forced_n = n_threads;
    const int n = 16;
    bool ok = true;
    std::vector<double> secs[2], ratios, span[2], work[2], takers[2], parts[2], merge_us[2], go_first[2], go_last[2], busy_most[2];
    zarn_step_trace trace;
    auto traced = [&](int mode) {
        const zarn_sched & sc = tp->sched;
        const int nth = (int) (tp->graph_counter.load() & 0xFFFF);
        std::vector<int64_t> go((size_t) sc.n_steps(), INT64_MAX), end((size_t) sc.n_steps(), INT64_MIN), busy((size_t) sc.n_steps(), 0);
        std::vector<int> take((size_t) sc.n_steps(), 0);
        std::vector<int64_t> last_go((size_t) sc.n_steps(), INT64_MIN), most_busy((size_t) sc.n_steps(), 0);
        for (const auto & w : trace.workers) {
            for (const zarn_step_trace_entry & e : w) {
                if (e.tasks > 0 && e.step < sc.n_steps()) {
                    last_go[(size_t) e.step] = std::max(last_go[(size_t) e.step], e.go);
                    most_busy[(size_t) e.step] = std::max(most_busy[(size_t) e.step], e.busy);
                    go[(size_t) e.step]  = std::min(go[(size_t) e.step], e.go);
                    end[(size_t) e.step] = std::max(end[(size_t) e.step], e.end);
                    busy[(size_t) e.step] += e.busy;
                    take[(size_t) e.step]++;
                }
            }
        }
        int64_t prev = trace.kickoff, sp = 0, wk = 0, mg = 0, late_go = 0, first_go = 0, longest = 0;
        double tk = 0, pt = 0;
        int n_keys = 0;
        for (int k = 0; k < sc.n_steps(); k++) {
            if (go[(size_t) k] == INT64_MAX) {
                continue;
            }
            const zarn_sched_item & item = sc.items[(size_t) sc.step_begin[(size_t) k]];
            if (item.kind == ZARN_SCHED_FA_KEYS || item.kind == ZARN_SCHED_FA_MERGE) {
                sp += end[(size_t) k] - prev;
                wk += busy[(size_t) k];
                if (item.kind == ZARN_SCHED_FA_KEYS) {
                    late_go += last_go[(size_t) k] - prev;
                    first_go += go[(size_t) k] - prev;
                    longest += most_busy[(size_t) k];
                    tk += take[(size_t) k];
                    pt += sc.steps[(size_t) k].n_parts;
                    n_keys++;
                } else {
                    mg += end[(size_t) k] - prev;
                }
            }
            prev = end[(size_t) k];
        }
        if (n_keys > 0) {
            span[mode].push_back((double) sp * 1e-6);
            work[mode].push_back((double) wk * 1e-6 / nth);
            merge_us[mode].push_back((double) mg * 1e-3 / n_keys);
            takers[mode].push_back(tk / n_keys);
            parts[mode].push_back(pt / n_keys);
            go_first[mode].push_back((double) first_go * 1e-3 / n_keys);
            go_last[mode].push_back((double) late_go * 1e-3 / n_keys);
            busy_most[mode].push_back((double) longest * 1e-3 / n_keys);
        }
    };
    for (int r = 0; r < rounds + 1 && ok; ++r) {
        double t[2] = { 0, 0 };
        for (int mode = 0; mode < 2 && ok; ++mode) {
            // mode 1 the last version's split; which goes first alternates
            const int m = (r % 2 == 0) ? mode : 1 - mode;
            zarn_cpu_fa_split_force(m == 1 ? -1 : force_tasks, force_parts);
            t[m] = time_tokens(ctx, smpl, mem, filled, n, ok);
            for (int i = 0; i < 2 && ok && r > 0; ++i) {
                ok = decode_traced(ctx, smpl, tp, trace);
                if (ok) {
                    traced(m);
                }
            }
        }
        if (r > 0) {
            secs[0].push_back(t[0]);
            secs[1].push_back(t[1]);
            ratios.push_back(t[1] / t[0]);
        }
    }
    zarn_cpu_fa_split_force(0, 0);
    tp->forced_n = 0;
    ok = vomba_memory_seq_rm(mem, 0, filled, -1) && ok;
    vomba_detach_threadpool(ctx);
    if (!ok) {
        fprintf(stderr, "generate: decode failed while comparing attention splits (%s)\n", label.c_str());
        return;
    }
    char what[64];
    if (force_tasks > 0) {
        snprintf(what, sizeof(what), "%d tasks a worker, %d head parts", force_tasks, force_parts);
    } else if (force_parts > 0) {
        snprintf(what, sizeof(what), "default slices, %d head parts", force_parts);
    } else {
        snprintf(what, sizeof(what), "default split");
    }
    printf("generate %s ctx=%d threads=%d  attention %s / last split: %.3f/%.3f ms/token (medians of %d alternating rounds of %d"
           " tokens) ratio %.3f; traced tokens (medians of %zu): attention steps' span %.3f/%.3f ms, their work shared out %.3f/%.3f ms,"
           " merge step %.1f/%.1f us a layer, key tasks %.0f/%.0f taken by %.1f/%.1f workers; a key step's first and last taker"
           " start %.1f/%.1f and %.1f/%.1f us after the step before ends, its busiest worker %.1f/%.1f us in tasks\n",
           label.c_str(), filled, n_threads, what, bench_median(secs[0]) * 1e3, bench_median(secs[1]) * 1e3, rounds, n,
           bench_median(ratios), span[0].size(), bench_median(span[0]), bench_median(span[1]), bench_median(work[0]),
           bench_median(work[1]), bench_median(merge_us[0]), bench_median(merge_us[1]), bench_median(parts[0]), bench_median(parts[1]),
           bench_median(takers[0]), bench_median(takers[1]), bench_median(go_first[0]), bench_median(go_first[1]),
           bench_median(go_last[0]), bench_median(go_last[1]), bench_median(busy_most[0]), bench_median(busy_most[1]));
}

// Tokens with the q8_0 single-row products' two streams walked as a whole range a call against the
// two-row kernel a pair at a time (planes: the head planes' prefetch against the last version's), in
// alternating rounds of one context (which goes first alternates):
// time per token of each (median of the rounds) and the median of the rounds' ratios.
void compare_range_walk(vomba_context * ctx, vomba_sampler * smpl, vomba_memory_t mem, int filled, int n_threads, int rounds,
                        const std::string & label, int kind) {
    // kind 0: the range walk, 1: the head planes' prefetch, 2: a repacked down product's slots walked
    // together, 3: a repacked routed gate and up pair's rows walked together
    const bool planes = kind == 1;
    void (*const force_old)(bool) = kind == 3 ? zarn_cpu_expert_glu_slots_force_off
                                  : kind == 2 ? zarn_cpu_expert_slots_avx2_force_off
                                  : planes    ? zarn_cpu_plane_ahead_force_old : zarn_cpu_range_walk_force_off;
    const int n = 16;
    bool ok = true;
    std::vector<double> secs[2], ratios;
    for (int r = 0; r < rounds + 1 && ok; ++r) {
        double t[2] = { 0, 0 };
        for (int k = 0; k < 2 && ok; ++k) {
            const int mode = (r + k) % 2; // mode 1 the old way
            force_old(mode == 1);
            t[mode] = time_tokens(ctx, smpl, mem, filled, n, ok);
        }
        // the first round warms up
        if (r > 0) {
            secs[0].push_back(t[0]);
            secs[1].push_back(t[1]);
            ratios.push_back(t[1] / t[0]);
        }
    }
    force_old(false);
    ok = vomba_memory_seq_rm(mem, 0, filled, -1) && ok;
    if (!ok) {
        fprintf(stderr, "generate: decode failed while comparing the %s\n",
                kind == 3 ? "expert gate and up walk" : kind == 2 ? "expert slots' walk" : planes ? "plane prefetch" : "range walk");
        return;
    }
    printf("generate %s ctx=%d threads=%d  %s: %.3f ms/token; %s: %.3f ms/token (medians of %d alternating "
           "rounds of %d tokens)  ratio %.3f\n", label.c_str(), filled, n_threads,
           kind == 3 ? "repacked gate and up walked together" : kind == 2 ? "repacked down slots walked together"
           : planes ? "head planes asked for ahead" : "range walk",
           bench_median(secs[0]) * 1e3,
           kind == 3 ? "one after the other" : kind == 2 ? "one after another" : planes ? "the next plane on one worker" : "two-row kernel",
           bench_median(secs[1]) * 1e3, rounds, n, bench_median(ratios));
}

// Tokens on a pool made as the context makes its own with each product's chunks cut for the products
// after it in its step, and cut as if each ended its step alone, in alternating rounds: time per token
// of each (median of the rounds) and the median of the rounds' ratios.
void compare_chunk_plans(vomba_context * ctx, zarn_threadpool * tp, vomba_sampler * smpl, vomba_memory_t mem, int filled,
                         int n_threads, int rounds, const std::string & label, int what) {
    // what 1: the activation rows converted once per step against by every worker for itself; 2: first
    // tasks taken (and their weights asked for) before the steps before are done against after; 3: idle
    // workers' waits that keep their cores against the waits as they were
    const bool convert = what != 0;
    const char * modes = what == 1 ? "converted once" : what == 2 ? "taken early" : what == 3 ? "waiters yield, then sleep"
                       : what == 4 ? "workers pinned" : what == 5 ? "attention as tasks" : what == 6 ? "short walk of this processor"
                       : what == 8 ? "solo steps taken early" : "cut for the step";
    const char * old_mode = what == 1 ? "each worker's own" : what == 2 ? "taken late" : what == 3 ? "waiters sleep"
                          : what == 4 ? "workers free" : what == 5 ? "attention a gang step" : what == 6 ? "short walk of four streams"
                          : what == 8 ? "solo steps taken late" : "alone";
    bool zarn_sched_options::* flag = what == 1 ? &zarn_sched_options::shared_convert : what == 2 ? &zarn_sched_options::late_take
                                    : what == 3 ? &zarn_sched_options::sleep_waits : what == 4 ? &zarn_sched_options::pin
                                    : what == 5 ? &zarn_sched_options::gang_attention : what == 8 ? &zarn_sched_options::solo_late
                                    : &zarn_sched_options::alone_chunks;
    vomba_attach_threadpool(ctx, tp, tp);
    vomba_set_n_threads(ctx, n_threads, n_threads);
    tp->sched_options.no_tasks = false;
    // every graph on all workers: the choice would move the count, and with it the chunks, with the load
    tp->forced_n = n_threads;
    const int n = 16;
    bool ok = true;
    std::vector<double> secs[2], ratios;
    int tasks[2] = { 0, 0 };
    // the read rate of each kind of product step (named by its first product) over the workers' time in
    // its tasks, against that of the token's feed-forward gate step, per traced token: the load moves both alike
    std::map<std::string, std::vector<double>> rel[2];
    zarn_step_trace trace;
    // each taking worker's conversion of the step's activation row: microseconds, and share of the tasks' time
    std::map<std::string, std::vector<double>> conv_us[2], conv_share[2];
    // each traced token's turnout: per step of as many tasks as workers or more, the workers that took
    // none and those that came after its tasks were all taken (a worker woken late misses many steps); waits that ended asleep; workers that joined the graph from a
    // sleep, and the mean time from the kick-off to a worker's first step
    struct turnout { double idle = 0, late = 0, sleeps = 0, idle_joins = 0, join_us = 0; int tokens = 0; };
    turnout turn[2];
    auto count_turnout = [&](int mode) {
        const zarn_sched & sc = tp->sched;
        std::vector<int> takers((size_t) sc.n_steps()), late((size_t) sc.n_steps()), tasks((size_t) sc.n_steps());
        double join = 0;
        int joined = 0;
        for (const auto & w : trace.workers) {
            for (size_t k = 0; k < w.size(); k++) {
                const zarn_step_trace_entry & e = w[k];
                takers[(size_t) e.step] += e.tasks > 0;
                late[(size_t) e.step] += e.tasks < 0;
                tasks[(size_t) e.step] += std::max(0, e.tasks);
                turn[mode].sleeps += (e.slept & ZARN_TRACE_SLEPT_STEP) != 0;
                if (k == 0) {
                    turn[mode].idle_joins += (e.slept & ZARN_TRACE_SLEPT_IDLE) != 0;
                    join += (double) (e.arrive - trace.kickoff) * 1e-3;
                    joined++;
                }
            }
        }
        for (int st = 0; st < sc.n_steps(); st++) {
            if (tasks[(size_t) st] >= n_threads) {
                turn[mode].idle += n_threads - takers[(size_t) st];
                turn[mode].late += late[(size_t) st];
            }
        }
        turn[mode].join_us += joined > 0 ? join / joined : 0.0;
        turn[mode].tokens++;
    };
    // the spans of the steps of one task (a norm between products), summed over each traced token, in us
    std::vector<double> solo_us[2];
    auto step_rates = [&](int mode) {
        count_turnout(mode);
        const zarn_sched & sc = tp->sched;
        double solo = 0;
        for (int st = 0; st < sc.n_steps() && sc.tasks; st++) {
            if (sc.steps[(size_t) st].n_tasks != 1) {
                continue;
            }
            for (const auto & w : trace.workers) {
                for (const zarn_step_trace_entry & e : w) {
                    if (e.step == st && e.tasks > 0) {
                        solo += (double) (e.end - e.go) * 1e-3;
                    }
                }
            }
        }
        solo_us[mode].push_back(solo);
        std::map<std::string, std::pair<double, double>> sum; // bytes, seconds
        for (int st = 0; st < sc.n_steps(); st++) {
            // the workers' time inside the step's tasks: what its chunks cost, whoever the load held back
            int64_t busy = 0, conv = 0, takers = 0;
            for (const auto & w : trace.workers) {
                for (const zarn_step_trace_entry & e : w) {
                    if (e.step == st && e.tasks > 0) {
                        busy += e.busy;
                        conv += e.convert;
                        takers++;
                    }
                }
            }
            for (int it = sc.step_begin[(size_t) st]; it < sc.step_begin[(size_t) st + 1] && busy > 0; it++) {
                const zarn_sched_item & item = sc.items[(size_t) it];
                if (item.kind != ZARN_SCHED_ROWS) {
                    continue;
                }
                double bytes = 0;
                for (int r = 0; r < item.n; r++) {
                    const zarn_row_product & rp = sc.products[(size_t) (item.node + r)];
                    bytes += (double) zarn_nbytes(rp.node->src[0]) + (rp.glu_up != nullptr ? (double) zarn_nbytes(rp.glu_up->src[0]) : 0.0);
                }
                std::string name = sc.products[(size_t) item.node].node->name;
                name = name.substr(0, name.find('-'));
                sum[name].first += bytes;
                sum[name].second += (double) busy * 1e-9;
                conv_us[mode][name].push_back((double) conv * 1e-3 / (double) std::max<int64_t>(1, takers));
                conv_share[mode][name].push_back((double) conv / (double) busy);
            }
        }
        const auto gate = sum.find("ffn_gate");
        if (gate == sum.end()) {
            return;
        }
        const double ref = gate->second.first / gate->second.second;
        for (const auto & [name, bs] : sum) {
            rel[mode][name].push_back(bs.first / bs.second / ref);
        }
        rel[mode]["(gate GB/s a worker)"].push_back(ref * 1e-9);
    };
    for (int r = 0; r < rounds + 1 && ok; ++r) {
        double t[2] = { 0, 0 };
        for (int mode = 0; mode < 2 && ok; ++mode) {
            // mode 1 the old way
            if (what == 6) {
                // the repacked single-row products' short ranges, not a scheduler option
                zarn_cpu_short_walk_force_streams(mode == 1 ? 4 : 0);
            } else {
                tp->sched_options.*flag = what == 1 || what == 4 ? mode == 0 : mode == 1;
            }
            t[mode] = time_tokens(ctx, smpl, mem, filled, n, ok);
            tasks[mode] = tp->sched.total_done;
            // then two traced tokens, outside the timed ones
            for (int i = 0; i < 2 && ok && r > 0; ++i) {
                ok = decode_traced(ctx, smpl, tp, trace);
                if (ok) {
                    step_rates(mode);
                }
            }
        }
        // the first round warms up
        if (r > 0) {
            secs[0].push_back(t[0]);
            secs[1].push_back(t[1]);
            ratios.push_back(t[1] / t[0]);
        }
    }
    tp->sched_options.alone_chunks = false;
    tp->sched_options.shared_convert = false;
    tp->sched_options.late_take = false;
    tp->sched_options.sleep_waits = false;
    tp->sched_options.pin = false;
    tp->sched_options.gang_attention = false;
    tp->sched_options.solo_late = false;
    zarn_cpu_short_walk_force_streams(0);
    tp->forced_n = 0;
    if (ok) {
        printf("generate %s ctx=%d threads=%d  turnout per traced token (means of %d), %s / %s: workers taking no task %.1f/%.1f and"
               " coming after the tasks were taken %.1f/%.1f (summed over the steps of as many tasks as workers or more), waits ending asleep %.1f/%.1f,"
               " workers joining from a sleep %.2f/%.2f, kick-off to a worker's first step %.1f/%.1f us\n", label.c_str(), filled,
               n_threads, turn[0].tokens, modes, old_mode, turn[0].idle / std::max(1, turn[0].tokens), turn[1].idle / std::max(1, turn[1].tokens),
               turn[0].late / std::max(1, turn[0].tokens), turn[1].late / std::max(1, turn[1].tokens),
               turn[0].sleeps / std::max(1, turn[0].tokens), turn[1].sleeps / std::max(1, turn[1].tokens),
               turn[0].idle_joins / std::max(1, turn[0].tokens), turn[1].idle_joins / std::max(1, turn[1].tokens),
               turn[0].join_us / std::max(1, turn[0].tokens), turn[1].join_us / std::max(1, turn[1].tokens));
        printf("generate %s ctx=%d threads=%d  steps of one task, their spans summed over a traced token (medians of %zu), %s / %s:"
               " %.1f/%.1f us\n", label.c_str(), filled, n_threads, solo_us[0].size(), modes, old_mode, bench_median(solo_us[0]),
               bench_median(solo_us[1]));
        printf("generate %s ctx=%d threads=%d  %s: %.3f ms/token, %d tasks; %s: %.3f ms/token, %d"
               " tasks (medians of %d alternating rounds of %d tokens)  ratio %.3f\n",
               label.c_str(), filled, n_threads, convert ? modes : "chunks cut for the step",
               bench_median(secs[0]) * 1e3, tasks[0], convert ? old_mode : "each product alone",
               bench_median(secs[1]) * 1e3, tasks[1], rounds, n, bench_median(ratios));
        printf("generate %s ctx=%d threads=%d  product steps' bytes per worker time in their tasks over the gate step's of the same"
               " token (medians of %zu traced tokens), %s / %s:", label.c_str(), filled, n_threads, rel[0]["ffn_gate"].size(), modes, old_mode);
        for (auto & [name, v] : rel[0]) {
            printf(" %s %.3f/%.3f", name.c_str(), bench_median(v), bench_median(rel[1][name]));
        }
        printf("\n");
        printf("generate %s ctx=%d threads=%d  each taking worker's conversion of the step's activation row (with its wait), %s / %s"
               " (medians over the layers' steps):", label.c_str(), filled, n_threads, modes, old_mode);
        for (auto & [name, v] : conv_us[0]) {
            printf(" %s %.2f/%.2f us (%.1f/%.1f %% of its tasks' time)", name.c_str(), bench_median(v), bench_median(conv_us[1][name]),
                   100.0 * bench_median(conv_share[0][name]), 100.0 * bench_median(conv_share[1][name]));
        }
        printf("\n");
    }
    ok = vomba_memory_seq_rm(mem, 0, filled, -1) && ok;
    vomba_detach_threadpool(ctx);
    if (!ok) {
        fprintf(stderr, "generate: decode failed while comparing chunk plans (%s)\n", label.c_str());
    }
}

// Where a token's time goes on the workers, from the pool's record of its steps (the means over n tokens):
// the graph's time is the hand-offs between steps (the last task of a step done to the first of the next
// taken) plus the steps' spans, and a span is the step's work shared out evenly plus what the workers
// that finished first waited for the last (the tail); steps of one task are worker 0's nodes alone.
struct step_costs {
    double graph_ms = 0, handoff_ms = 0, share_ms = 0, tail_ms = 0, serial_ms = 0, end_ms = 0;
    double before_ms = 0, after_ms = 0; // in the decode call before the graph's kick-off and after it was done
    double idle_per_step = 0;  // workers that took no task of a step of several tasks
    double loop_ns_per_task = 0; // a worker's time in a step's loop outside its tasks, per task taken
    int    workers = 0, steps = 0;
};

step_costs trace_costs(const zarn_step_trace & tr, int nth, bool list) {
    step_costs c;
    int n_steps = 0;
    for (const auto & w : tr.workers) {
        for (const zarn_step_trace_entry & e : w) {
            n_steps = std::max(n_steps, e.step + 1);
        }
    }
    struct step_sum { int64_t go = INT64_MAX, end = INT64_MIN, busy = 0, loop = 0; int tasks = 0, takers = 0; };
    std::vector<step_sum> st((size_t) n_steps);
    for (const auto & w : tr.workers) {
        for (const zarn_step_trace_entry & e : w) {
            step_sum & x = st[(size_t) e.step];
            if (e.tasks > 0) {
                x.go = std::min(x.go, e.go);
                x.end = std::max(x.end, e.end);
                x.busy += e.busy;
                x.loop += e.end - e.go - e.busy;
                x.tasks += e.tasks;
                x.takers++;
            }
        }
    }
    int64_t prev = tr.kickoff;
    int64_t loop = 0;
    int tasks = 0, several = 0;
    for (const step_sum & x : st) {
        if (x.tasks == 0) {
            continue;
        }
        c.handoff_ms += (double) (x.go - prev) * 1e-6;
        const double span  = (double) (x.end - x.go) * 1e-6;
        if (x.tasks == 1) {
            c.serial_ms += span;
        } else {
            const double share = (double) x.busy * 1e-6 / nth;
            c.share_ms += share;
            c.tail_ms += span - share;
            c.idle_per_step += nth - x.takers;
            several++;
        }
        loop += x.loop;
        tasks += x.tasks;
        prev = x.end;
    }
    if (list) {
        prev = tr.kickoff;
        for (size_t k = 0; k < st.size(); k++) {
            const step_sum & x = st[k];
            if (x.tasks == 0) {
                continue;
            }
            printf("  step %3zu: hand-off %5.1f us, span %6.1f us, in tasks %7.1f us, %3d tasks on %2d workers\n", k,
                   (double) (x.go - prev) * 1e-3, (double) (x.end - x.go) * 1e-3, (double) x.busy * 1e-3, x.tasks, x.takers);
            prev = x.end;
        }
    }
    c.end_ms = (double) (tr.done - prev) * 1e-6;
    c.graph_ms = (double) (tr.done - tr.kickoff) * 1e-6;
    c.idle_per_step /= std::max(1, several);
    c.loop_ns_per_task = (double) loop / std::max(1, tasks);
    c.workers = nth;
    c.steps = n_steps;
    return c;
}

// Tokens at each worker count from 2 to all, forced in place of the choice, and with the choice, in
// alternating rounds (medians of the rounds), then the costs of the steps at the choice's count and at all.
void worker_costs(vomba_context * ctx, zarn_threadpool * tp, vomba_sampler * smpl, vomba_memory_t mem, int filled, int n_threads,
                  int rounds, const std::string & label, bool list) {
    vomba_attach_threadpool(ctx, tp, tp);
    vomba_set_n_threads(ctx, n_threads, n_threads);
    tp->sched_options.no_tasks = false;
    const int n = 8;
    bool ok = true;
    // count 0: the choice
    std::vector<int> counts = { 0 };
    for (int m = 2; m <= n_threads; m++) {
        counts.push_back(m);
    }
    std::vector<std::vector<double>> secs(counts.size());
    int chosen = 0, chosen_steps = 0, chosen_default = 0;
    double chosen_k = 0.0;
    auto run = [&](int tokens, zarn_step_trace * trace, step_costs * sum) {
        ok = ok && vomba_memory_seq_rm(mem, 0, filled, -1);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < tokens && ok; ++i) {
            vomba_token t = vomba_sampler_sample(smpl, ctx, -1);
            // a worker late for the last graph may still look at the record
            zarn_threadpool_wait_left(tp);
            tp->trace = trace;
            const int64_t called = zarn_threadpool_now_ns();
            ok = vomba_decode(ctx, vomba_batch_get_one(&t, 1)) == 0;
            const int64_t returned = zarn_threadpool_now_ns();
            tp->trace = nullptr;
            if (ok && trace != nullptr && i > 0) {
                const step_costs c = trace_costs(*trace, (int) (tp->graph_counter.load() & 0xFFFF), list && i == tokens - 1);
                sum->before_ms += (double) (trace->kickoff - called) * 1e-6 / (tokens - 1);
                sum->after_ms += (double) (returned - trace->done) * 1e-6 / (tokens - 1);
                sum->graph_ms += c.graph_ms / (tokens - 1);
                sum->handoff_ms += c.handoff_ms / (tokens - 1);
                sum->share_ms += c.share_ms / (tokens - 1);
                sum->tail_ms += c.tail_ms / (tokens - 1);
                sum->serial_ms += c.serial_ms / (tokens - 1);
                sum->end_ms += c.end_ms / (tokens - 1);
                sum->idle_per_step += c.idle_per_step / (tokens - 1);
                sum->loop_ns_per_task += c.loop_ns_per_task / (tokens - 1);
                sum->workers = c.workers;
                sum->steps = c.steps;
            }
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / tokens;
    };
    for (int r = 0; r < rounds + 1 && ok; ++r) {
        for (size_t k = 0; k < counts.size() && ok; ++k) {
            tp->forced_n = counts[k];
            const double s = run(n, nullptr, nullptr);
            if (counts[k] == 0) {
                chosen = (int) (tp->graph_counter.load() & 0xFFFF);
                chosen_steps = tp->sched.n_steps();
                chosen_k = std::max(2000.0, (double) tp->step_ns[0].load());
                // with no pool's measured cost: what the graph's work and steps alone give
                chosen_default = zarn_graph_n_threads_for_work(tp->cgraph, n_threads, nullptr);
            }
            // the first round warms up
            if (r > 0) {
                secs[k].push_back(s);
            }
        }
    }
    if (ok) {
        size_t best = 1;
        for (size_t k = 1; k < counts.size(); k++) {
            best = bench_median(secs[k]) < bench_median(secs[best]) ? k : best;
        }
        printf("generate %s ctx=%d threads=%d  the choice takes %d workers (%d steps, a step reckoned at %.0f ns a worker; %d at"
               " the default cost): %.2f ms/token; fastest %d: %.2f ms/token, ratio %.3f; per count (ms/token):", label.c_str(), filled,
               n_threads, chosen, chosen_steps, chosen_k, chosen_default, bench_median(secs[0]) * 1e3, counts[best], bench_median(secs[best]) * 1e3,
               bench_median(secs[best]) / bench_median(secs[0]));
        for (size_t k = 1; k < counts.size(); k++) {
            printf(" %d:%.2f", counts[k], bench_median(secs[k]) * 1e3);
        }
        printf(" (medians of %d alternating rounds of %d tokens)\n", rounds, n);
    }
    for (int m : { 0, n_threads }) {
        if (!ok || (m == n_threads && chosen == n_threads)) {
            continue;
        }
        tp->forced_n = m;
        zarn_step_trace trace;
        step_costs c;
        const double token_s = run(2 * n, &trace, &c);
        printf("generate %s ctx=%d %d workers%s  a token %.2f ms (the decode call %.2f ms before its graph, %.2f ms after it), its graph"
               " %.2f ms, %d steps: hand-offs %.2f ms, work shared evenly %.2f ms, tails %.2f ms, steps of one task %.2f ms, last step"
               " to the end %.2f ms; %.1f of %d workers take no task of a step, %.0f ns per task taken outside it (means of %d traced"
               " tokens)\n",
               label.c_str(), filled, c.workers, m == 0 ? " (the choice)" : "", token_s * 1e3, c.before_ms, c.after_ms, c.graph_ms,
               c.steps, c.handoff_ms, c.share_ms, c.tail_ms, c.serial_ms, c.end_ms, c.idle_per_step, c.workers, c.loop_ns_per_task,
               2 * n - 1);
    }
    tp->forced_n = 0;
    ok = vomba_memory_seq_rm(mem, 0, filled, -1) && ok;
    vomba_detach_threadpool(ctx);
    if (!ok) {
        fprintf(stderr, "generate: decode failed while costing steps (%s)\n", label.c_str());
    }
}

// Prompt tokens/s of the model of spec over one batch of n_batch tokens (the best of reps after a warm-up),
// 0 when it cannot run; params gets the weights it multiplies per token.
double prompt_tps_of(const tiny_model_spec & spec, const std::string & tag, int n_batch, int n_threads, int reps,
                     uint64_t & params) {
    const model_file mf = write_model(spec, tag);
    params = mf.matmul_params;
    if (mf.path.empty()) {
        return 0.0;
    }
    vomba_model * model = vomba_model_load_from_file(mf.path.c_str(), vomba_model_default_params());
    drop_model_file(mf);
    if (model == nullptr) {
        return 0.0;
    }
    vomba_context_params cp = vomba_context_default_params();
    cp.n_ctx           = (uint32_t) n_batch + 64;
    cp.n_batch         = (uint32_t) n_batch;
    cp.n_ubatch        = (uint32_t) n_batch;
    cp.n_threads       = n_threads;
    cp.n_threads_batch = n_threads;
    vomba_context * ctx = vomba_init_from_model(model, cp);
    double best = 0.0;
    if (ctx != nullptr) {
        std::vector<vomba_token> prompt((size_t) n_batch);
        for (size_t i = 0; i < prompt.size(); ++i) {
            prompt[i] = (vomba_token) ((i * 7919) % spec.n_vocab);
        }
        vomba_memory_t mem = vomba_get_memory(ctx);
        bool ok = true;
        for (int r = 0; r < reps + 1 && ok; ++r) {
            ok = vomba_memory_seq_rm(mem, 0, 0, -1);
            const auto t0 = std::chrono::steady_clock::now();
            ok = ok && vomba_decode(ctx, vomba_batch_get_one(prompt.data(), n_batch)) == 0;
            const double tps = n_batch / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (r > 0 && ok) { // the first run warms up
                best = std::max(best, tps);
            }
        }
        vomba_free(ctx);
    }
    vomba_model_free(model);
    return best;
}

// The recurrent models: a token reads the weights and, per recurrent layer, its convolution and
// scan states and writes them back: the bound is those bytes over the read bandwidth (the better of
// the references read right before and right after the case). The prompt runs
// as one micro-batch of 512 tokens, whose recurrence goes through the tokens inside one operator; its
// rate must reach 10 times the decode rate on the same threads. A prompt token multiplies each weight
// once, the output head only for the last token (and state_madds in its recurrence): its line gives those multiply-adds per second against the
// rate they reach at the peaks on as many threads (f32 and f16 products at the faster of sgemm and the
// FMA loop, q8_0 and q4_K products, whose activations are quantized to bytes, at the byte dot-product
// peak, the recurrence at the FMA loop), and what that allows the 10x ratio to reach when decode runs
// at its bound. Each decode run starts from the state the prompt left, restored untimed.
void run_recurrent(const bench_options & opt, const std::string & only_types, const bench_bandwidth & bw_one,
                   const bench_bandwidth & bw_all, const std::string & arch, tiny_model_spec spec, uint64_t state_bytes,
                   double state_madds);

// --arch mamba2: a state-space model of about 0.7B parameters (24 Mamba-2 layers of width 2048, 64
// heads of 64, state 128, one group).
void run_mamba2(const bench_options & opt, const std::string & only_types, const bench_bandwidth & bw_one,
                const bench_bandwidth & bw_all) {
    tiny_model_spec spec = tiny_model_spec_mamba2();
    spec.name        = "bench-mamba2";
    spec.n_layer     = opt.quick ? 2 : 24;
    spec.n_embd      = opt.quick ? 256 : 2048;
    spec.n_vocab     = opt.quick ? 1024 : 32000;
    spec.n_ctx       = 8192;
    spec.opt.ssm_d_state = opt.quick ? 16 : 128;
    spec.opt.ssm_dt_rank = opt.quick ? 8 : 64;
    spec.opt.ssm_n_group = 1;
    const int64_t d_inner = 2 * (int64_t) spec.n_embd, d_state = spec.opt.ssm_d_state;
    const int64_t c = d_inner + 2 * spec.opt.ssm_n_group * d_state;
    // read and written once per layer and token, in f32
    const uint64_t state_bytes = (uint64_t) spec.n_layer * 2 * 4 *
                                 (uint64_t) ((spec.opt.ssm_d_conv - 1) * c + d_state * d_inner);
    // per layer and token: the convolution, and the scan's decay, input and read of each state element
    const double state_madds = (double) spec.n_layer * ((double) spec.opt.ssm_d_conv * c + 3.0 * d_state * d_inner);
    run_recurrent(opt, only_types, bw_one, bw_all, "mamba2", spec, state_bytes, state_madds);
}

// --arch qwen3next: three gated delta-rule layers per attention layer (24 layers of width 2048; 16
// value heads of 128 over 8 key heads), 16 of 64 experts of width 256 beside a shared one per layer.
void run_qwen3next(const bench_options & opt, const std::string & only_types, const bench_bandwidth & bw_one,
                   const bench_bandwidth & bw_all) {
    tiny_model_spec spec;
    spec.arch    = "qwen3next";
    spec.name    = "bench-qwen3next";
    spec.n_embd  = opt.quick ? 256 : 2048;
    spec.n_head  = opt.quick ? 4 : 16;
    spec.n_head_kv = 2;
    spec.n_ff    = 256;
    spec.n_vocab = opt.quick ? 1024 : 32000;
    spec.n_ctx   = 8192;
    const uint32_t n_v = opt.quick ? 4 : 16, n_k = opt.quick ? 2 : 8;
    tiny_model_spec_qwen35(spec, n_v, n_k);
    // after the kit's shape, which sets a layer count of its own
    spec.n_layer = opt.quick ? 4 : 24;
    spec.opt.ssm_d_state    = opt.quick ? 64 : 128;
    spec.opt.delta_fused_in = true;
    spec.opt.rope_type      = 2;
    for (int k = 0; k < 4; ++k) {
        spec.opt.rope_sections[k] = 0;
    }
    spec.opt.layer_heads_kv.assign(spec.n_layer, 0);
    for (uint32_t il = 3; il < spec.n_layer; il += 4) {
        spec.opt.layer_heads_kv[il] = spec.n_head_kv;
    }
    spec.n_expert        = opt.quick ? 8 : 64;
    spec.n_expert_used   = opt.quick ? 2 : 16;
    spec.opt.n_ff_shexp  = spec.n_ff;
    spec.opt.shexp_gated = true;
    const uint32_t n_ff = spec.n_ff;
    spec.extra_kv = [n_ff](vorf_context * c) {
        vorf_set_val_u32(c, "qwen3next.expert_feed_forward_length", n_ff);
        vorf_set_val_u32(c, "qwen3next.expert_shared_feed_forward_length", n_ff);
    };
    const uint64_t d = spec.opt.ssm_d_state, conv = (2 * n_k + n_v) * d;
    const uint64_t n_delta = spec.n_layer - spec.n_layer / 4;
    const uint64_t state_bytes = n_delta * 2 * 4 * ((spec.opt.ssm_d_conv - 1) * conv + d * d * n_v);
    // per delta layer and token: the convolution, and the state's decay, key product, correction and query product
    const double state_madds = (double) n_delta * ((double) spec.opt.ssm_d_conv * conv + 4.0 * d * d * n_v);
    run_recurrent(opt, only_types, bw_one, bw_all, "qwen3next", spec, state_bytes, state_madds);
}

// --arch rwkv7: RWKV-7 layers of about 0.5B parameters (12 layers of width 2048, heads of 64, low-rank
// paths of rank 64, a channel mix of width 4096).
void run_rwkv7(const bench_options & opt, const std::string & only_types, const bench_bandwidth & bw_one,
               const bench_bandwidth & bw_all) {
    tiny_model_spec spec;
    spec.arch    = "rwkv7";
    spec.name    = "bench-rwkv7";
    spec.n_embd  = opt.quick ? 256 : 2048;
    tiny_model_spec_rwkv(spec, 7);
    spec.n_layer = opt.quick ? 2 : 12;
    spec.n_ff    = 2 * spec.n_embd;
    spec.n_vocab = opt.quick ? 1024 : 32000;
    spec.n_ctx   = 8192;
    spec.opt.rwkv_head = 64;
    spec.opt.rwkv_rank = opt.quick ? 16 : 64;
    spec.n_head = spec.n_head_kv = spec.n_embd / 64;
    // per layer the WKV state and the two token-shift rows, read and written once per token, in f32
    const uint64_t state_bytes = (uint64_t) spec.n_layer * 2 * 4 * ((uint64_t) spec.n_embd * 64 + 2 * spec.n_embd);
    // per layer and token: the state's decay, removal, key product and read
    const double state_madds = (double) spec.n_layer * 4.0 * spec.n_embd * 64;
    run_recurrent(opt, only_types, bw_one, bw_all, "rwkv7", spec, state_bytes, state_madds);
}

// A polling pool of th workers attached to ctx, as the context makes its own (null if none could be made).
zarn_threadpool * attach_polling_pool(vomba_context * ctx, int th) {
    zarn_threadpool_params tpp = zarn_threadpool_params_default(th);
    tpp.poll = 1;
    zarn_threadpool * tp = zarn_threadpool_new(&tpp);
    if (tp != nullptr) {
        vomba_attach_threadpool(ctx, tp, tp);
        vomba_set_n_threads(ctx, th, th);
    }
    return tp;
}

// One token's steps and barrier passes on th workers of a pool made as the context makes its own (the
// mean of 8 tokens after the prompt's state), the step spans of traced tokens by kind of step, and the
// nodes of each step.
bool recurrent_steps(vomba_context * ctx, vomba_sampler * smpl, const std::vector<uint8_t> & state, int th, const std::string & label) {
    zarn_threadpool * tp = attach_polling_pool(ctx, th);
    if (tp == nullptr) {
        return false;
    }
    bool ok = vomba_state_seq_set_data(ctx, state.data(), state.size(), 0) == state.size();
    const int n = 8;
    int before = 0;
    for (int i = 0; i < n + 1 && ok; ++i) {
        // the first token warms up
        if (i == 1) {
            before = tp->barrier_passes.load();
        }
        vomba_token t = vomba_sampler_sample(smpl, ctx, -1);
        ok = vomba_decode(ctx, vomba_batch_get_one(&t, 1)) == 0;
    }
    // one more token traced: where its time goes, step by step
    zarn_step_trace trace;
    step_costs costs;
    if (ok) {
        ok = decode_traced(ctx, smpl, tp, trace);
    }
    const zarn_sched & s = tp->sched;
    if (ok) {
        costs = trace_costs(trace, (int) (tp->graph_counter.load() & 0xFFFF), true);
        printf("generate %s threads=%d  a traced token's graph %.2f ms on %d workers: hand-offs %.2f ms, work shared evenly %.2f ms,"
               " tails %.2f ms, steps of one task %.2f ms\n", label.c_str(), th, costs.graph_ms, costs.workers, costs.handoff_ms,
               costs.share_ms, costs.tail_ms, costs.serial_ms);
        int gang = 0;
        for (const zarn_sched_step & step : s.steps) {
            gang += step.gang;
        }
        printf("generate %s threads=%d  %d steps (%d on every worker at once), %.1f barrier passes per token\n", label.c_str(), th,
               s.n_steps(), gang, (double) (tp->barrier_passes.load() - before) / n);
        // the step spans of k_traced traced tokens (this one and more) summed by the kind of step (its nodes'
        // operators, a product by its weight's name without the layer; "(1)" a node worker 0 computes alone),
        // per token: what a token costs outside its products, whose bytes the bound counts
        constexpr int k_traced = 4;
        std::map<std::string, std::pair<double, int>> by_kind;
        double total = 0.0;
        zarn_step_trace more = trace;
        for (int k = 0; k < k_traced && ok && tp->cgraph != nullptr; k++) {
            if (k > 0) {
                more = zarn_step_trace();
                ok = decode_traced(ctx, smpl, tp, more);
            }
            std::vector<std::pair<int64_t, int64_t>> span((size_t) s.n_steps(), { INT64_MAX, INT64_MIN });
            for (const auto & w : more.workers) {
                for (const zarn_step_trace_entry & e : w) {
                    if (e.tasks > 0 && e.step >= 0 && e.step < s.n_steps()) {
                        span[(size_t) e.step].first  = std::min(span[(size_t) e.step].first, e.go);
                        span[(size_t) e.step].second = std::max(span[(size_t) e.step].second, e.end);
                    }
                }
            }
            for (int st = 0; st < s.n_steps(); st++) {
                if (span[(size_t) st].second < span[(size_t) st].first) {
                    continue;
                }
                std::string kind;
                for (int it = s.step_begin[(size_t) st]; it < s.step_begin[(size_t) st + 1]; it++) {
                    const zarn_sched_item & item = s.items[(size_t) it];
                    std::string one;
                    if (item.kind == ZARN_SCHED_ROWS) {
                        const zarn_tensor * w = s.products[(size_t) item.node].node->src[0];
                        std::string name = w->name;
                        if (name.rfind("blk.", 0) == 0 && name.find('.', 4) != std::string::npos) {
                            name = name.substr(name.find('.', 4) + 1);
                        }
                        one = "MUL_MAT " + name + " " + zarn_type_name(w->type);
                    } else {
                        one = std::string(zarn_op_desc(zarn_graph_node(tp->cgraph, item.node))) + (item.solo ? "(1)" : "");
                    }
                    kind += (kind.empty() ? "" : " ") + one;
                }
                const double us = (double) (span[(size_t) st].second - span[(size_t) st].first) * 1e-3 / k_traced;
                by_kind[kind].first += us;
                by_kind[kind].second += k == 0 ? 1 : 0;
                total += us;
            }
        }
        std::vector<std::pair<double, std::string>> kinds;
        for (const auto & [kind, v] : by_kind) {
            kinds.emplace_back(v.first, kind);
        }
        std::sort(kinds.rbegin(), kinds.rend());
        printf("generate %s threads=%d  %d traced tokens' step spans by kind of step, %.2f ms a token:\n", label.c_str(), th, k_traced,
               total * 1e-3);
        for (const auto & [us, kind] : kinds) {
            printf("  %9.1f us (%4.1f %%) in %3d steps, %7.1f us each: %s\n", us, 100.0 * us / std::max(total, 1e-9),
                   by_kind[kind].second, us / std::max(1, by_kind[kind].second), kind.c_str());
        }
    }
    // a step on every worker at once is marked "all:", a node worker 0 computes alone "(1)"
    for (int st = 0; ok && tp->cgraph != nullptr && st < s.n_steps(); st++) {
        printf("  step %3d:%s", st, (size_t) st < s.steps.size() && s.steps[(size_t) st].gang ? " all:" : "");
        for (int it = s.step_begin[(size_t) st]; it < s.step_begin[(size_t) st + 1]; it++) {
            const zarn_sched_item & item = s.items[(size_t) it];
            if (item.kind == ZARN_SCHED_ROWS) {
                for (int r = 0; r < item.n; r++) {
                    // the weights, their type and shape, and which road computes them
                    const zarn_row_product & pr = s.products[(size_t) (item.node + r)];
                    const zarn_tensor * w = pr.node->src[0];
                    printf(" %s%s{%s %s %lldx%lld %s}", r == 0 ? "rows[" : "", pr.node->name, w->name, zarn_type_name(w->type),
                           (long long) w->ne[0], (long long) w->ne[1], pr.layout != nullptr ? "repacked" : "plain");
                }
                printf("]");
            } else {
                const zarn_tensor * node = zarn_graph_node(tp->cgraph, item.node);
                printf(" %s(%s)%s%s", node->name, zarn_op_desc(node), item.kind == ZARN_SCHED_FUSED ? "+mul" : "",
                       item.solo ? "(1)" : "");
            }
        }
        printf("\n");
    }
    vomba_detach_threadpool(ctx);
    zarn_threadpool_free(tp);
    return ok;
}

// One traced prompt on th workers: its steps' spans summed by the operator of each step's first node
// (products by their weights' type), the largest first, and the twelve longest steps with their nodes.
bool recurrent_prompt_steps(vomba_context * ctx, vomba_memory_t mem, const std::vector<vomba_token> & prompt, int th,
                            const std::string & label) {
    zarn_threadpool * tp = attach_polling_pool(ctx, th);
    if (tp == nullptr) {
        return false;
    }
    std::vector<vomba_token> toks = prompt;
    auto run = [&] {
        return vomba_memory_seq_rm(mem, 0, -1, -1) && vomba_decode(ctx, vomba_batch_get_one(toks.data(), (int32_t) toks.size())) == 0;
    };
    bool ok = run(); // warm-up
    zarn_step_trace trace;
    if (ok) {
        zarn_threadpool_wait_left(tp);
        tp->trace = &trace;
        ok = run();
        tp->trace = nullptr;
        zarn_threadpool_wait_left(tp);
    }
    const zarn_sched & s = tp->sched;
    if (ok && tp->cgraph != nullptr) {
        struct span { int64_t go = INT64_MAX, end = INT64_MIN, busy = 0; int tasks = 0, takers = 0; };
        std::vector<span> st((size_t) s.n_steps());
        for (const auto & w : trace.workers) {
            for (const zarn_step_trace_entry & e : w) {
                if (e.tasks > 0 && e.step >= 0 && e.step < s.n_steps()) {
                    span & x = st[(size_t) e.step];
                    x.go = std::min(x.go, e.go);
                    x.end = std::max(x.end, e.end);
                    x.busy += e.busy;
                    x.tasks += e.tasks;
                    x.takers++;
                }
            }
        }
        auto step_name = [&](int k, bool all) {
            std::string n;
            for (int it = s.step_begin[(size_t) k]; it < s.step_begin[(size_t) k + 1]; it++) {
                const zarn_sched_item & item = s.items[(size_t) it];
                const zarn_tensor * node = item.kind == ZARN_SCHED_ROWS ? s.products[(size_t) item.node].node
                                                                        : zarn_graph_node(tp->cgraph, item.node);
                std::string one = zarn_op_desc(node);
                if (node->op == ZARN_OP_MUL_MAT || node->op == ZARN_OP_MUL_MAT_ID) {
                    one += std::string(" ") + zarn_type_name(node->src[0]->type);
                }
                if (!all) {
                    return one;
                }
                n += (n.empty() ? "" : " ") + std::string(node->name) + "(" + one + ")";
            }
            return n;
        };
        std::map<std::string, std::pair<double, double>> by_op;
        double total = 0.0;
        std::vector<std::pair<double, int>> longest;
        for (int k = 0; k < s.n_steps(); k++) {
            const span & x = st[(size_t) k];
            if (x.end < x.go) {
                continue;
            }
            const double ms = (double) (x.end - x.go) * 1e-6;
            auto & e = by_op[step_name(k, false)];
            e.first += ms;
            e.second += (double) x.busy * 1e-6;
            total += ms;
            longest.emplace_back(ms, k);
        }
        printf("generate %s prompt=%zu threads=%d  a traced prompt's graph %.1f ms, its steps' spans %.1f ms\n", label.c_str(), toks.size(),
               th, (double) (trace.done - trace.kickoff) * 1e-6, total);
        std::vector<std::pair<double, std::string>> ops;
        for (const auto & [name, v] : by_op) {
            ops.emplace_back(v.first, name);
        }
        std::sort(ops.rbegin(), ops.rend());
        for (const auto & [ms, name] : ops) {
            printf("  %-28s spans %8.2f ms (%4.1f %%), in tasks %8.2f ms\n", name.c_str(), ms, 100.0 * ms / std::max(total, 1e-9),
                   by_op[name].second);
        }
        // the longest steps of products, and of the rest
        std::sort(longest.rbegin(), longest.rend());
        for (bool products : { true, false }) {
            int shown = 0;
            for (size_t i = 0; i < longest.size() && shown < (products ? 8 : 24); i++) {
                if ((step_name(longest[i].second, false).rfind("MUL_MAT", 0) == 0) != products) {
                    continue;
                }
                shown++;
                const span & x = st[(size_t) longest[i].second];
                printf("  step %4d: span %7.3f ms, in tasks %7.3f ms, %3d tasks on %2d workers: %s\n", longest[i].second,
                       longest[i].first, (double) x.busy * 1e-6, x.tasks, x.takers, step_name(longest[i].second, true).c_str());
            }
        }
    }
    vomba_detach_threadpool(ctx);
    zarn_threadpool_free(tp);
    return ok;
}

void run_recurrent(const bench_options & opt, const std::string & only_types, const bench_bandwidth & bw_one,
                   const bench_bandwidth & bw_all, const std::string & arch, tiny_model_spec spec, uint64_t state_bytes,
                   double state_madds) {
    spec.fill = [](const std::string & name, std::vector<float> & v) {
        if (name.find("norm") == std::string::npos && name.find("ssm_a") == std::string::npos) {
            for (float & x : v) {
                x *= 0.05f;
            }
        }
    };
    const int n_prompt = opt.quick ? 64 : 512;
    const int n_gen    = opt.quick ? 8 : 32;
    const int reps     = opt.quick ? 2 : 3;

    struct type_case {
        zarn_type    type;
        const char * name;
        bool         bytes; // products on the byte dot products
    };
    const type_case types[] = { { ZARN_TYPE_F32, "f32", false }, { ZARN_TYPE_F16, "f16", false }, { ZARN_TYPE_Q8_0, "q8_0", true },
                                { ZARN_TYPE_Q4_K, "q4_K", true } };
    std::vector<int> thread_counts;
    if (!recurrent_all_threads_only || opt.n_threads == 1) {
        thread_counts.push_back(1);
    }
    if (opt.n_threads > 1) {
        thread_counts.push_back(opt.n_threads);
    }
    for (const auto & tc : types) {
        if (!only_types.empty() && only_types.find("," + std::string(tc.name) + ",") == std::string::npos) {
            continue;
        }
        spec.type = tc.type;
        const model_file mf = write_model(spec, arch + "-" + tc.name);
        vomba_model * model = mf.path.empty() ? nullptr : vomba_model_load_from_file(mf.path.c_str(), vomba_model_default_params());
        if (model == nullptr) {
            fprintf(stderr, "generate: cannot write or load the %s %s model\n", arch.c_str(), tc.name);
            drop_model_file(mf);
            continue;
        }
        vomba_context_params cp = vomba_context_default_params();
        cp.n_ctx           = (uint32_t) (n_prompt + n_gen * (reps + 2) + 64);
        cp.n_batch         = (uint32_t) n_prompt;
        cp.n_ubatch        = (uint32_t) n_prompt;
        cp.n_threads       = opt.n_threads;
        cp.n_threads_batch = opt.n_threads;
        vomba_context * ctx = vomba_init_from_model(model, cp);
        vomba_sampler * smpl = vomba_sampler_chain_init(vomba_sampler_chain_default_params());
        vomba_sampler_chain_add(smpl, vomba_sampler_init_greedy());
        bool ok = ctx != nullptr;

        std::mt19937 rng(7);
        std::vector<vomba_token> prompt((size_t) n_prompt);
        for (auto & t : prompt) {
            t = (vomba_token) (rng() % spec.n_vocab);
        }
        vomba_memory_t mem = ok ? vomba_get_memory(ctx) : nullptr;
        auto decode_prompt = [&] {
            ok = ok && vomba_memory_seq_rm(mem, 0, -1, -1);
            ok = ok && vomba_decode(ctx, vomba_batch_get_one(prompt.data(), n_prompt)) == 0;
        };
        // n_gen sampled tokens decoded one by one, their ids summed into check (kept, so the work stays)
        auto decode_gen = [&](uint64_t & check) {
            for (int i = 0; i < n_gen && ok; ++i) {
                vomba_token t = vomba_sampler_sample(smpl, ctx, -1);
                check += (uint64_t) t;
                ok = vomba_decode(ctx, vomba_batch_get_one(&t, 1)) == 0;
            }
        };
        std::vector<uint8_t> after_prompt;
        std::vector<double> t_prompt, t_gen;
        // the read bandwidth right before and right after each decode case on as many threads: the
        // machine is shared, and the reference taken at the start can be many minutes (and model
        // writes) away from a case
        std::vector<bench_bandwidth> ref_before, ref_after;
        for (int th : thread_counts) {
            if (!ok) {
                break;
            }
            vomba_set_n_threads(ctx, th, th);
            decode_prompt(); // warm-up
            if (ok && recurrent_decode_only) {
                vomba_synchronize(ctx);
                after_prompt.resize(vomba_state_seq_get_size(ctx, 0));
                ok = vomba_state_seq_get_data(ctx, after_prompt.data(), after_prompt.size(), 0) == after_prompt.size();
                printf("generate %s %s: decoding threads=%d\n", arch.c_str(), tc.name, th);
                fflush(stdout);
                double secs = 0.0;
                int n = 0;
                uint64_t check = 0;
                while (ok && secs < (opt.quick ? 0.5 : 20.0)) {
                    ok = vomba_state_seq_set_data(ctx, after_prompt.data(), after_prompt.size(), 0) == after_prompt.size();
                    const auto t1 = std::chrono::steady_clock::now();
                    decode_gen(check);
                    n += n_gen;
                    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
                }
                bench_keep(check);
                printf("generate %s %s: %d tokens threads=%d  %.2f tok/s\n", arch.c_str(), tc.name, n, th, n / secs);
                continue;
            }
            double best = 0.0;
            for (int r = 0; r < (opt.quick ? reps : recurrent_prompt_reps) && ok; ++r) {
                const double s = bench_time_median(decode_prompt, 0, 1);
                best = r == 0 ? s : std::min(best, s);
            }
            t_prompt.push_back(best / n_prompt);
            // the prompt with arm `a` set (the new way) against without, in alternating rounds on one context
            auto ab_prompt = [&](const char * what, const std::function<void(bool)> & set) {
                std::vector<double> ratios, t_old, t_new;
                for (int r = 0; r < 7 && ok; ++r) {
                    for (int arm = 0; arm < 2 && ok; ++arm) {
                        // the arms in turn, the first of each pair alternating
                        const bool on = (arm == 0) == (r % 2 == 0);
                        set(on);
                        decode_prompt(); // the graph split and its steps built anew
                        const double s = bench_time_median(decode_prompt, 0, 1);
                        (on ? t_new : t_old).push_back(s);
                    }
                    ratios.push_back(t_old.back() / t_new.back());
                }
                char label[200];
                snprintf(label, sizeof(label), "generate %s %-4s prompt=%d threads=%d  %s", arch.c_str(), tc.name, n_prompt, th, what);
                bench_print_line(label, n_prompt / bench_median(t_new), n_prompt / bench_median(t_old), "tok/s", bench_median(ratios), 0.0);
            };
            if (ok && recurrent_ab_lowrank) {
                ab_prompt("narrow products on the CPU vs on the BLAS backend", [](bool cpu) {
                    zarn_backend_blas_narrow_products(cpu ? ZARN_BLAS_NARROW_CPU : ZARN_BLAS_NARROW_BLAS);
                });
                zarn_backend_blas_narrow_products(ZARN_BLAS_NARROW_DEFAULT);
            }
            if (ok && recurrent_ab_split) {
                ab_prompt("BLAS products in whole rounds of tasks vs slices alone", [](bool rounds) {
                    zarn_backend_blas_split_force_old(!rounds);
                });
                zarn_backend_blas_split_force_old(false);
            }
            if (ok && recurrent_ab_scan_tasks && th > 1) {
                ab_prompt("scan head parts as tasks vs split by worker", [](bool on) { zarn_cpu_scan_tasks_force_off(!on); });
                zarn_cpu_scan_tasks_force_off(false);
            }
            if (ok && recurrent_ab_q8_packer) {
                ab_prompt("q8_0 activations packed in the AVX2 form vs the portable one", [](bool on) {
                    zarn_cpu_q8_0_packer_avx2_force_off(!on);
                });
                zarn_cpu_q8_0_packer_avx2_force_off(false);
            }
            if (ok && recurrent_ab_narrow_rows) {
                ab_prompt("low-rank products over the rows as they lie vs tiles and whole layouts", [](bool on) {
                    zarn_cpu_f32_narrow_rows_force_off(!on);
                    zarn_cpu_short_k_slices_force_off(!on);
                });
                zarn_cpu_f32_narrow_rows_force_off(false);
                zarn_cpu_short_k_slices_force_off(false);
            }
            if (ok && recurrent_ab_row_blocks) {
                ab_prompt("element-wise chains by blocks of rows vs a step a node", [](bool blocks) {
                    zarn_cpu_row_blocks_force_off(!blocks);
                });
                zarn_cpu_row_blocks_force_off(false);
            }
            after_prompt.resize(vomba_state_seq_get_size(ctx, 0));
            ok = ok && vomba_state_seq_get_data(ctx, after_prompt.data(), after_prompt.size(), 0) == after_prompt.size();
            uint64_t check = 0;
            double best_gen = 0.0;
            const bench_bandwidth start_ref = th == 1 ? bw_one : bw_all;
            for (int r = 0; r < reps + 1 && ok; ++r) {
                if (r == 1) { // after the warm-up
                    ref_before.push_back(recurrent_ref_buf != nullptr ? recurrent_ref_buf->best(th, recurrent_ref_passes) : start_ref);
                }
                ok = vomba_state_seq_set_data(ctx, after_prompt.data(), after_prompt.size(), 0) == after_prompt.size();
                const double s = bench_time_median([&] { decode_gen(check); }, 0, 1);
                // the first run warms up the one-token graph
                if (r > 0) {
                    best_gen = r == 1 ? s : std::min(best_gen, s);
                }
            }
            if (ok && recurrent_ab_force_old != nullptr && (th > 1 || recurrent_ab_one_thread)) {
                std::vector<double> ratios, t_old, t_new;
                for (int r = 0; r < 15 && ok; ++r) {
                    for (int arm = 0; arm < 2 && ok; ++arm) {
                        // the arms in turn, the first of each pair alternating; a warm-up run builds the
                        // steps anew, then the better of two
                        const bool on = (arm == 0) == (r % 2 == 0);
                        recurrent_ab_force_old(!on);
                        double s = 0.0;
                        for (int pass = 0; pass < 3 && ok; ++pass) {
                            ok = vomba_state_seq_set_data(ctx, after_prompt.data(), after_prompt.size(), 0) == after_prompt.size();
                            const double p = bench_time_median([&] { decode_gen(check); }, 0, 1);
                            s = pass == 1 ? p : std::min(s, p);
                        }
                        (on ? t_new : t_old).push_back(s / n_gen);
                    }
                    ratios.push_back(t_old.back() / t_new.back());
                }
                recurrent_ab_force_old(false);
                char label[200];
                snprintf(label, sizeof(label), "generate %s %-4s gen=%d threads=%d  %s", arch.c_str(), tc.name, n_gen, th,
                         recurrent_ab_what);
                bench_print_line(label, 1.0 / bench_median(t_new), 1.0 / bench_median(t_old), "tok/s", bench_median(ratios), 0.0);
            }
            bench_keep(check);
            ref_after.push_back(recurrent_ref_buf != nullptr ? recurrent_ref_buf->best(th, recurrent_ref_passes) : start_ref);
            t_gen.push_back(best_gen / n_gen);
            if (ok && recurrent_list_steps) {
                ok = recurrent_prompt_steps(ctx, mem, prompt, th, arch + " " + tc.name);
                ok = ok && recurrent_steps(ctx, smpl, after_prompt, th, arch + " " + tc.name);
            }
        }
        if (!ok) {
            fprintf(stderr, "generate: decode failed for the %s %s model\n", arch.c_str(), tc.name);
        } else if (!recurrent_decode_only) {
            const uint64_t bytes = mf.bytes_per_token + state_bytes;
            for (size_t i = 0; i < thread_counts.size(); ++i) {
                const int    th        = thread_counts[i];
                // the better of the references beside the case
                const bench_bandwidth & before = ref_before[i];
                const bench_bandwidth & after  = ref_after[i];
                const double bw_gbps   = std::max(before.gbps, after.gbps);
                const double bound_tps = bw_gbps * 1e9 / (double) bytes;
                char label[200];
                snprintf(label, sizeof(label), "generate %s %-4s gen=%d threads=%d  %.3f GB/token (state %.1f MB)", arch.c_str(), tc.name,
                         n_gen, th, (double) bytes / 1e9, (double) state_bytes / 1e6);
                char ref_note[200];
                snprintf(ref_note, sizeof(ref_note), "reference %.1f GB/s before (%s), %.1f after (%s), %.1f at the start", before.gbps,
                         before.kernel, after.gbps, after.kernel, (th == 1 ? bw_one : bw_all).gbps);
                bench_print_line(label, 1.0 / t_gen[i], bound_tps, "tok/s", (1.0 / t_gen[i]) / bound_tps, 0.80, ref_note);
                // a prompt token multiplies every weight it reads once: it cannot take less than its
                // products at their peak and its recurrence at the FMA peak, which bounds the ratio to
                // decode when decode runs at its bound
                // logits come from the prompt's last token only
                const double products   = (double) (mf.shaped_params - mf.head_params) + (double) mf.head_params / n_prompt;
                const double madds      = products + state_madds;
                const double fma_peak   = th == 1 ? fma_one : fma_all;
                const double f32_peak   = std::max(fma_peak, th == 1 ? sgemm_one_gmadds : sgemm_all_gmadds);
                const double byte_peak  = th == 1 ? vnni_one : vnni_all;
                const double prod_peak  = tc.bytes && byte_peak > 0 ? byte_peak : f32_peak;
                const double t_peak     = (products / prod_peak + state_madds / fma_peak) / 1e9;
                const double fma        = madds / t_peak / 1e9;
                const double prompt_cap = 1.0 / t_peak;
                const double gmadds     = madds / t_prompt[i] / 1e9;
                snprintf(label, sizeof(label), "generate %s %-4s prompt=%d threads=%d  %.3g G multiply-adds/token (recurrence %.3g M)",
                         arch.c_str(), tc.name, n_prompt, th, madds / 1e9, state_madds / 1e6);
                char note[200];
                snprintf(note, sizeof(note), "at the peak %.1f tok/s, %.2f x the decode bound; products at %s %.4g", prompt_cap,
                         prompt_cap / bound_tps, prod_peak == byte_peak ? "the byte dot-product peak" : "the f32 peak", prod_peak);
                printf("%s   %.4g G multiply-adds/s  ref peak %.4g  ratio %.3g  goal -  (%s)\n", label, gmadds, fma,
                       gmadds / fma, note);
                snprintf(label, sizeof(label), "generate %s %-4s prompt=%d (one micro-batch) vs decode threads=%d", arch.c_str(), tc.name,
                         n_prompt, th);
                snprintf(note, sizeof(note), "bound %.2f: the prompt at the peaks over decode at its bound", prompt_cap / bound_tps);
                bench_print_line(label, 1.0 / t_prompt[i], 1.0 / t_gen[i], "tok/s", t_gen[i] / t_prompt[i], 10.0, note);
            }
            fflush(stdout);
        }
        vomba_sampler_free(smpl);
        if (ctx != nullptr) {
            vomba_free(ctx);
        }
        vomba_model_free(model);
        drop_model_file(mf);
    }
}

// --threads-sweep: for each model, generation (32 tokens after a 128-token prompt) and a 256-token
// prompt at 1, 2, 4, ... threads and at all of them, on one context, the counts in turn in each of a
// few rounds. Each figure is the best of its runs; its reference is the best figure on fewer threads,
// which adding threads must not lose.
// ab_flag (or null): each count runs twice a round on a pool made as the context makes its own, once as the
// code runs (the flag off) and once with the flag on, and the two curves print side by side, named ab_names.
struct sweep_ab {
    bool zarn_sched_options::* flag = nullptr;
    const char * names[2] = { "", "" };
};
// only_model: the label of the one model to sweep (empty: both); rounds: the timed rounds (0: the default).
void run_threads_sweep(const bench_options & opt, const std::string & only_types, const std::string & arch, const sweep_ab & ab,
                       const std::string & only_model, int rounds) {
    struct type_name {
        zarn_type    type;
        const char * name;
    };
    const type_name known[] = { { ZARN_TYPE_Q8_0, "q8_0" }, { ZARN_TYPE_F32, "f32" }, { ZARN_TYPE_F16, "f16" },
                                { ZARN_TYPE_Q4_K, "q4_K" }, { ZARN_TYPE_Q6_K, "q6_K" } };
    type_name tn = known[0];
    size_t first = std::string::npos;
    for (const type_name & k : known) {
        const size_t at = only_types.find("," + std::string(k.name) + ",");
        if (at < first) {
            first = at;
            tn = k;
        }
    }
    struct sweep_model {
        const char * label;
        uint32_t n_layer, n_embd, n_head, n_head_kv, n_ff, n_vocab;
    };
    // about 25M parameters (4 layers of width 384, a vocabulary of 24000 in and out) and about 1.1B
    const sweep_model models[] = {
        { "25M", 4, 384, 6, 2, 1024, 24000 },
        { "1B", 22, 2048, 32, 4, 5632, 32000 },
    };
    const sweep_model quick_models[] = { { "25M", 2, 128, 4, 2, 256, 1024 }, { "1B", 2, 256, 4, 2, 512, 1024 } };
    std::vector<int> counts;
    for (int t = 1; t < opt.n_threads; t *= 2) {
        counts.push_back(t);
    }
    counts.push_back(opt.n_threads);
    const int n_prompt = opt.quick ? 64 : 256, n_fill = opt.quick ? 32 : 128, n_gen = opt.quick ? 8 : 32;
    const int reps = rounds > 0 ? rounds : opt.quick ? 2 : 4;

    for (const sweep_model & sm : opt.quick ? quick_models : models) {
        if (!only_model.empty() && only_model != sm.label) {
            continue;
        }
        tiny_model_spec spec;
        spec.name      = std::string("bench-sweep-") + sm.label;
        spec.arch      = arch;
        spec.n_layer   = sm.n_layer;
        spec.n_embd    = sm.n_embd;
        spec.n_head    = sm.n_head;
        spec.n_head_kv = sm.n_head_kv;
        spec.n_ff      = sm.n_ff;
        spec.n_vocab   = sm.n_vocab;
        spec.n_ctx     = 1024;
        spec.type      = tn.type;
        spec.rope_freq_base = 10000.0f;
        spec.fill = [](const std::string & name, std::vector<float> & v) {
            if (name.find("norm") == std::string::npos) {
                for (float & x : v) {
                    x *= 0.05f;
                }
            }
        };
        const model_file mf = write_model(spec, std::string("sweep-") + sm.label + "-" + tn.name);
        vomba_model * model = mf.path.empty() ? nullptr : vomba_model_load_from_file(mf.path.c_str(), vomba_model_default_params());
        if (!mf.path.empty()) {
            drop_model_file(mf);
        }
        if (model == nullptr) {
            fprintf(stderr, "generate: cannot write or load the %s sweep model\n", sm.label);
            continue;
        }
        vomba_context_params cp = vomba_context_default_params();
        cp.n_ctx           = 1024;
        cp.n_batch         = (uint32_t) n_prompt;
        cp.n_ubatch        = (uint32_t) n_prompt;
        cp.n_threads       = opt.n_threads;
        cp.n_threads_batch = opt.n_threads;
        vomba_context * ctx = vomba_init_from_model(model, cp);
        if (ctx == nullptr) {
            fprintf(stderr, "generate: cannot create a context for the %s sweep model\n", sm.label);
            vomba_model_free(model);
            continue;
        }
        vomba_memory_t mem = vomba_get_memory(ctx);
        vomba_sampler * smpl = vomba_sampler_chain_init(vomba_sampler_chain_default_params());
        vomba_sampler_chain_add(smpl, vomba_sampler_init_greedy());
        std::vector<vomba_token> prompt((size_t) n_prompt);
        for (size_t i = 0; i < prompt.size(); ++i) {
            prompt[i] = (vomba_token) ((i * 7919) % spec.n_vocab);
        }
        bool ok = true;
        // seconds of one run, and the processor time per wall second it used
        auto timed = [&](auto && run, double & cores) {
            const double c0 = process_cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            run();
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            cores = (process_cpu_seconds() - c0) / std::max(s, 1e-9);
            return s;
        };
        // The thread counts take turns within each round, so that a change of the machine's load in the
        // course of the sweep falls on all of them alike; each keeps its best run, the first round warms up.
        const size_t n_counts = counts.size();
        const bool ab_load = ab.flag != nullptr;
        const int n_modes = ab_load ? 2 : 1;
        zarn_threadpool * ab_pool = ab_load ? attach_polling_pool(ctx, opt.n_threads) : nullptr;
        if (ab_load && ab_pool == nullptr) {
            fprintf(stderr, "generate: cannot make the sweep's pool\n");
            ok = false;
        }
        std::vector<double> gen_s(n_counts * 2, 0.0), prompt_s(n_counts * 2, 0.0), gen_cores(n_counts * 2, 0.0),
            prompt_cores(n_counts * 2, 0.0);
        // each round's times of every count and way, for the ratios of a round's pair
        std::vector<std::vector<double>> gen_round(n_counts * 2), prompt_round(n_counts * 2);
        for (int r = 0; r < reps + 1 && ok; ++r) {
            for (size_t j = 0; j < n_counts * n_modes && ok; ++j) {
                const size_t i = j / n_modes + (j % n_modes) * n_counts;
                if (ab_pool != nullptr) {
                    ab_pool->sched_options.*ab.flag = j % n_modes == 1;
                }
                vomba_set_n_threads(ctx, counts[i % n_counts], counts[i % n_counts]);
                double cpr = 0.0, cg = 0.0;
                ok = vomba_memory_seq_rm(mem, 0, 0, -1);
                const double tp = timed([&] { ok = ok && vomba_decode(ctx, vomba_batch_get_one(prompt.data(), n_prompt)) == 0; }, cpr);
                ok = ok && vomba_memory_seq_rm(mem, 0, 0, -1) &&
                     vomba_decode(ctx, vomba_batch_get_one(prompt.data(), n_fill)) == 0;
                uint64_t check = 0;
                const double tg = timed([&] {
                    for (int k = 0; k < n_gen && ok; ++k) {
                        vomba_token t = vomba_sampler_sample(smpl, ctx, -1);
                        check += (uint64_t) t;
                        ok = vomba_decode(ctx, vomba_batch_get_one(&t, 1)) == 0;
                    }
                }, cg);
                bench_keep(check);
                if (r > 0) {
                    prompt_round[i].push_back(tp);
                    gen_round[i].push_back(tg);
                }
                if (r > 0 && (prompt_s[i] == 0.0 || tp < prompt_s[i])) {
                    prompt_s[i]     = tp;
                    prompt_cores[i] = cpr;
                }
                if (r > 0 && (gen_s[i] == 0.0 || tg < gen_s[i])) {
                    gen_s[i]     = tg;
                    gen_cores[i] = cg;
                }
            }
        }
        std::vector<double> gen_tps, prompt_tps;
        for (size_t i = 0; i < n_counts * n_modes; ++i) {
            prompt_tps.push_back(prompt_s[i] > 0 ? n_prompt / prompt_s[i] : 0.0);
            gen_tps.push_back(gen_s[i] > 0 ? n_gen / gen_s[i] : 0.0);
        }
        if (!ok) {
            fprintf(stderr, "generate: decode failed in the %s sweep\n", sm.label);
        } else {
            for (int mode = 0; mode < n_modes; ++mode) {
            for (int what = 0; what < 2; ++what) {
                const std::vector<double> & v = what == 0 ? gen_tps : prompt_tps;
                const std::vector<double> & cores = what == 0 ? gen_cores : prompt_cores;
                double best_fewer = 0.0;
                for (size_t c = 0; c < counts.size(); ++c) {
                    const size_t i = c + (size_t) mode * n_counts;
                    char label[200], note[96];
                    char how[64] = "";
                    if (ab_load) {
                        snprintf(how, sizeof(how), " %s", ab.names[mode]);
                    }
                    if (what == 0) {
                        snprintf(label, sizeof(label), "generate sweep %-3s %-4s gen=%d ctx=%d threads=%d%s", sm.label, tn.name, n_gen,
                                 n_fill, counts[c], how);
                    } else {
                        snprintf(label, sizeof(label), "generate sweep %-3s %-4s prompt=%d threads=%d%s", sm.label, tn.name, n_prompt,
                                 counts[c], how);
                    }
                    snprintf(note, sizeof(note), "ref: best on fewer threads; %.2f processor seconds per second", cores[i]);
                    if (c == 0) {
                        printf("%s   %.4g tok/s  (%.2f processor seconds per second)\n", label, v[i], cores[i]);
                    } else {
                        bench_print_line(label, v[i], best_fewer, "tok/s", best_fewer > 0 ? v[i] / best_fewer : 0.0, 0.95, note);
                    }
                    best_fewer = std::max(best_fewer, v[i]);
                }
            }
            }
            // the same count minding the load against not minding it: the best runs, and the median of the
            // rounds' pairs (the two ways run one after the other in each round)
            for (int what = 0; ab_load && what < 2; ++what) {
                const std::vector<double> & v = what == 0 ? gen_tps : prompt_tps;
                const std::vector<std::vector<double>> & per = what == 0 ? gen_round : prompt_round;
                for (size_t c = 1; c < counts.size(); ++c) {
                    char label[200], note[160];
                    snprintf(label, sizeof(label), "generate sweep %-3s %-4s %s threads=%d %s/%s", sm.label, tn.name,
                             what == 0 ? "gen" : "prompt", counts[c], ab.names[0], ab.names[1]);
                    std::vector<double> pairs;
                    for (size_t r = 0; r < per[c].size() && r < per[c + n_counts].size(); ++r) {
                        pairs.push_back(per[c][r] > 0 ? per[c + n_counts][r] / per[c][r] : 0.0);
                    }
                    std::sort(pairs.begin(), pairs.end());
                    snprintf(note, sizeof(note), "ref: %s; rounds' pairs median %.3f, range %.3f-%.3f", ab.names[1],
                             pairs.empty() ? 0.0 : pairs[pairs.size() / 2], pairs.empty() ? 0.0 : pairs.front(),
                             pairs.empty() ? 0.0 : pairs.back());
                    const double ref = v[c + n_counts];
                    bench_print_line(label, v[c], ref, "tok/s", ref > 0 ? v[c] / ref : 0.0, 1.0, note);
                }
            }
            if (FILE * la = fopen("/proc/loadavg", "r")) {
                char buf[128] = { 0 };
                if (fgets(buf, sizeof(buf), la) != nullptr) {
                    printf("load %s", buf);
                    if (ab_pool != nullptr) {
                        printf("CPUs the other work left free at the end: %d of %d\n", ab_pool->free_cpus, (int) ab_pool->home_cpus.size());
                    }
                }
                fclose(la);
            }
            fflush(stdout);
        }
        vomba_sampler_free(smpl);
        vomba_free(ctx);
        zarn_threadpool_free(ab_pool);
        vomba_model_free(model);
    }
}

} // namespace

int main(int argc, char ** argv) {
    // --arch and --types are this program's own options; the others go to the shared parser
    std::string arch = "vomba";
    std::string only_types;
    bool list_steps = false;
    bool ab_only    = false;
    bool with_lora  = false;
    bool lora_only  = false;
    bool sweep      = false;
    sweep_ab sweep_ab_what;
    std::string sweep_model;
    bool costs      = false;
    bool prompt_only = false;
    bool gen_only    = false;
    bool ab_chunks  = false;
    int  ab_what    = 0;
    bool ab_range   = false;
    int  ab_kind    = 0;
    bool ab_attn    = false;
    std::vector<std::pair<int, int>> attn_splits = { { 0, 0 } };
    int  ab_rounds  = 7;
    int  costs_ctx  = 0;
    int  decode_ctx = 0;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--arch" && i + 1 < argc) {
            arch = argv[++i];
        } else if (std::string(argv[i]) == "--types" && i + 1 < argc) {
            only_types = "," + std::string(argv[++i]) + ",";
        } else if (std::string(argv[i]) == "--steps") {
            list_steps = true;
        } else if (std::string(argv[i]) == "--lora") {
            with_lora = true;
        } else if (std::string(argv[i]) == "--lora-only") {
            with_lora = true;
            lora_only = true;
        } else if (std::string(argv[i]) == "--threads-sweep") {
            sweep = true;
        } else if (std::string(argv[i]) == "--sweep-model" && i + 1 < argc) {
            sweep       = true;
            sweep_model = argv[++i];
        } else if (std::string(argv[i]) == "--ab-load") {
            sweep         = true;
            sweep_ab_what = { &zarn_sched_options::ignore_load, { "load-minded", "load-ignored" } };

        } else if (std::string(argv[i]) == "--ab-only") {
            ab_only = true;
        } else if (std::string(argv[i]) == "--ab-chunks") {
            ab_only   = true;
            ab_chunks = true;
        } else if (std::string(argv[i]) == "--ab-convert") {
            ab_only    = true;
            ab_chunks  = true;
            ab_what    = 1;
        } else if (std::string(argv[i]) == "--ab-take") {
            ab_only   = true;
            ab_chunks = true;
            ab_what   = 2;
        } else if (std::string(argv[i]) == "--prompt-only") {
            prompt_only = true;
        } else if (std::string(argv[i]) == "--gen-only") {
            gen_only = true;
        } else if (std::string(argv[i]) == "--ab-wait") {
            ab_only   = true;
            ab_chunks = true;
            ab_what   = 3;
        } else if (std::string(argv[i]) == "--ab-pin") {
            ab_only   = true;
            ab_chunks = true;
            ab_what   = 4;
        } else if (std::string(argv[i]) == "--ab-gang") {
            ab_only   = true;
            ab_chunks = true;
            ab_what   = 5;
        } else if (std::string(argv[i]) == "--ab-short-walk") {
            ab_only   = true;
            ab_chunks = true;
            ab_what   = 6;
        } else if (std::string(argv[i]) == "--ab-range-walk") {
            ab_only  = true;
            ab_range = true;
        } else if (std::string(argv[i]) == "--ab-plane-ahead") {
            ab_only   = true;
            ab_range  = true;
            ab_kind   = 1;
        } else if (std::string(argv[i]) == "--ab-attn-split") {
            ab_only  = true;
            ab_attn  = true;
        } else if (std::string(argv[i]) == "--attn-split" && i + 1 < argc) {
            ab_only  = true;
            ab_attn  = true;
            // several splits: T,P/T,P/...
            attn_splits.clear();
            for (const char * c = argv[++i]; *c != 0;) {
                int t = 0, p = 1, used = 0;
                if (sscanf(c, "%d,%d%n", &t, &p, &used) != 2) {
                    break;
                }
                attn_splits.push_back({ t, p });
                c += used;
                c += *c == '/';
            }
        } else if (std::string(argv[i]) == "--ab-solo-take") {
            ab_only   = true;
            ab_chunks = true;
            ab_what   = 8;
        } else if (std::string(argv[i]) == "--step-costs") {
            costs = true;
        } else if (std::string(argv[i]) == "--ab-lowrank") {
            recurrent_ab_lowrank = true;
        } else if (std::string(argv[i]) == "--ab-narrow-rows") {
            recurrent_ab_narrow_rows = true;
        } else if (std::string(argv[i]) == "--ab-split") {
            recurrent_ab_split = true;
        } else if (std::string(argv[i]) == "--ab-scan-tasks") {
            recurrent_ab_scan_tasks = true;
        } else if (std::string(argv[i]) == "--ab-q8-packer") {
            recurrent_ab_q8_packer = true;
        } else if (std::string(argv[i]) == "--ab-row-blocks") {
            recurrent_ab_row_blocks = true;
            // a kept graph keeps its split: each prompt is built and split anew (read as contexts are made)
            setenv("VOMBA_GRAPH_REUSE_DISABLE", "1", 1);
        } else if (std::string(argv[i]) == "--ab-activation") {
            recurrent_ab_force_old = zarn_cpu_product_activation_force_off;
            recurrent_ab_what      = "activations in the products vs nodes of their own";
        } else if (std::string(argv[i]) == "--ab-expert-slots") {
            recurrent_ab_force_old  = zarn_cpu_expert_slots_avx2_force_off;
            recurrent_ab_what       = "repacked down slots walked together vs one after another";
            recurrent_ab_one_thread = true;
            ab_only   = true;
            ab_range  = true;
            ab_kind   = 2;
        } else if (std::string(argv[i]) == "--ab-expert-glu-slots") {
            recurrent_ab_force_old  = zarn_cpu_expert_glu_slots_force_off;
            recurrent_ab_what       = "repacked gate and up walked together vs one after the other";
            recurrent_ab_one_thread = true;
            ab_only   = true;
            ab_range  = true;
            ab_kind   = 3;

        } else if (std::string(argv[i]) == "--all-threads-only") {
            recurrent_all_threads_only = true;
        } else if (std::string(argv[i]) == "--costs-ctx" && i + 1 < argc) {
            costs = true;
            costs_ctx = std::max(0, atoi(argv[++i]));
        } else if (std::string(argv[i]) == "--prompt-reps" && i + 1 < argc) {
            recurrent_prompt_reps = std::max(1, atoi(argv[++i]));
        } else if (std::string(argv[i]) == "--ab-rounds" && i + 1 < argc) {
            ab_rounds = std::max(1, atoi(argv[++i]));
        } else if (std::string(argv[i]) == "--model-dir" && i + 1 < argc) {
            model_dir = argv[++i];
        } else if (std::string(argv[i]) == "--decode-only" && i + 1 < argc) {
            decode_ctx = std::max(1, atoi(argv[++i]));
            recurrent_decode_only = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    if (arch != "vomba" && arch != "qwen3" && arch != "gemma3" && arch != "qwen3moe" && arch != "mamba2" &&
        arch != "deepseek2" && arch != "qwen3next" && arch != "rwkv7") {
        fprintf(stderr, "generate: --arch takes vomba, qwen3, gemma3, qwen3moe, mamba2, deepseek2, qwen3next or rwkv7, got '%s'\n",
                arch.c_str());
        return 1;
    }
    const bool moe    = arch == "qwen3moe";
    const bool latent = arch == "deepseek2";
    const bench_options opt = bench_parse_args((int) args.size(), args.data(),
        "[--arch A] [--types T,..] [--steps] [--ab-lowrank] [--ab-narrow-rows] [--ab-split] [--ab-row-blocks] [--ab-scan-tasks] [--ab-q8-packer] [--lora | --lora-only] [--threads-sweep] [--ab-only] [--ab-rounds N]"
        " [--ab-load] [--sweep-model 25M|1B] [--ab-chunks] [--ab-convert] [--ab-take] [--ab-wait] [--ab-pin] [--ab-gang] [--ab-short-walk] [--ab-range-walk] [--ab-plane-ahead] [--ab-attn-split] [--attn-split T,P] [--ab-solo-take] [--step-costs] [--costs-ctx N] [--decode-only N] [--all-threads-only] [--prompt-reps N] [--prompt-only] [--gen-only] [--ab-activation] [--ab-expert-slots] [--ab-expert-glu-slots] [--model-dir DIR]");
    bench_print_header("generate", opt);
    zarn_log_set(quiet_log, nullptr);
    vomba_backend_init();
    if (sweep) {
        run_threads_sweep(opt, only_types, arch, sweep_ab_what, sweep_model, sweep_ab_what.flag != nullptr ? ab_rounds : 0);
        return 0;
    }

    const size_t bw_bytes     = opt.quick ? ((size_t) 64 << 20) : std::max((size_t) 2 << 30, 2 * bench_llc_bytes());
    const bench_bandwidth bw_all = bench_read_bandwidth(opt.n_threads, bw_bytes, opt.quick ? 3 : 5);
    const bench_bandwidth bw_one = opt.n_threads == 1 ? bw_all : bench_read_bandwidth(1, bw_bytes, opt.quick ? 3 : 5);
    // the references beside each decode case: a buffer far above the last-level cache, kept between them
    // (as large as the first reference: over 512 MiB on all threads, the best pass of a virtual machine
    // read 90-280 GB/s from caches it does not report)
    const bench_read_buffer ref_buf(bw_bytes);
    const int ref_passes = opt.quick ? 2 : 3;
    const int    sgemm_n      = opt.quick ? 256 : 2048;
    const double sgemm_gflops = bench_sgemm_gflops(opt.n_threads, sgemm_n, opt.quick ? 3 : 7);
    fma_all = bench_fma_peak_gmadds(opt.n_threads, opt.quick);
    fma_one = opt.n_threads == 1 ? fma_all : bench_fma_peak_gmadds(1, opt.quick);
    sgemm_all_gmadds = sgemm_gflops / 2;
    const bool recurrent = arch == "mamba2" || arch == "qwen3next" || arch == "rwkv7";
    sgemm_one_gmadds = opt.n_threads == 1 || !recurrent ? sgemm_all_gmadds : bench_sgemm_gflops(1, sgemm_n, opt.quick ? 3 : 7) / 2;
    if (recurrent) {
        vnni_all = bench_vnni_peak_gmadds(opt.n_threads, opt.quick);
        vnni_one = opt.n_threads == 1 ? vnni_all : bench_vnni_peak_gmadds(1, opt.quick);
        const char * chains = "512-bit vpdpbusd";
        if (vnni_all <= 0.0) {
            // no AVX-512 VNNI: the AVX2 tiles' byte step bounds the quantized products
            vnni_all = bench_maddubs_peak_gmadds(opt.n_threads, opt.quick);
            vnni_one = opt.n_threads == 1 ? vnni_all : bench_maddubs_peak_gmadds(1, opt.quick);
            chains = "two 256-bit vpmaddubsw summed, then vpmaddwd";
        }
        printf("byte dot-product peak (ten chains of %s) %.1f G multiply-adds/s on %d threads, %.1f on 1\n", chains, vnni_all,
               opt.n_threads, vnni_one);
    }
    printf("reference read bandwidth %.1f GB/s on %d threads (%s), %.1f GB/s on 1 thread (%s) over %zu MiB, sgemm %dx%dx%d "
           "%.1f GFLOP/s, FMA peak %.1f G multiply-adds/s on %d threads, %.1f on 1, threads=%d\n",
           bw_all.gbps, opt.n_threads, bw_all.kernel, bw_one.gbps, bw_one.kernel, bw_bytes >> 20, sgemm_n, sgemm_n, sgemm_n,
           sgemm_gflops, fma_all, opt.n_threads, fma_one, opt.n_threads);
    fflush(stdout);
    recurrent_list_steps = list_steps;
    recurrent_ref_buf    = &ref_buf;
    recurrent_ref_passes = ref_passes;
    if (arch == "mamba2") {
        run_mamba2(opt, only_types, bw_one, bw_all);
        return 0;
    }
    if (arch == "qwen3next") {
        run_qwen3next(opt, only_types, bw_one, bw_all);
        return 0;
    }
    if (arch == "rwkv7") {
        run_rwkv7(opt, only_types, bw_one, bw_all);
        return 0;
    }

    // about 1.1B parameters: 22 layers of width 2048, 32 heads over 4 KV heads, feed-forward 5632
    tiny_model_spec spec;
    spec.name      = "bench-1b";
    spec.arch      = arch;
    if (arch == "qwen3") {
        spec.opt.rope_type = 2;
        spec.opt.qk_norm   = true;
    } else if (arch == "gemma3") {
        // no window key: every layer attends the whole cache, as the other two
        spec.opt.rope_type  = 2;
        spec.opt.qk_norm    = true;
        spec.opt.post_norms = true;
        spec.opt.embd_scale = true;
        spec.opt.ffn_gelu   = true;
    }
    spec.n_layer   = opt.quick ? 2 : 22;
    spec.n_embd    = opt.quick ? 256 : 2048;
    spec.n_head    = opt.quick ? 4 : 32;
    spec.n_head_kv = opt.quick ? 2 : 4;
    spec.n_ff      = opt.quick ? 512 : 5632;
    if (moe) {
        // 8 of 64 experts of width 512 in 8 layers of width 1024: 0.8B expert weights, 0.1B read per token
        spec.n_layer   = opt.quick ? 2 : 8;
        spec.n_embd    = opt.quick ? 256 : 1024;
        spec.n_head    = opt.quick ? 4 : 16;
        spec.n_head_kv = opt.quick ? 2 : 4;
        spec.n_ff      = opt.quick ? 256 : 512;
        tiny_model_spec_qwen3moe(spec, opt.quick ? 16 : 64, opt.quick ? 4 : 8);
    }
    if (latent) {
        // the routed shape above with latent attention: heads of 64 of which 32 rotate, one dense lead layer
        spec.n_layer   = opt.quick ? 2 : 8;
        spec.n_embd    = opt.quick ? 256 : 1024;
        spec.n_head    = opt.quick ? 4 : 16;
        spec.n_head_kv = spec.n_head;
        spec.n_ff      = opt.quick ? 256 : 512;
        spec.n_expert      = opt.quick ? 16 : 64;
        spec.n_expert_used = opt.quick ? 4 : 8;
        spec.opt.n_lora_kv    = opt.quick ? 64 : 256;
        spec.opt.n_lora_q     = opt.quick ? 96 : 384;
        spec.opt.n_rot_latent = 32; // the unrotated key part 32 wide: rows of whole q8_0 blocks
        spec.opt.latent_split = true;
        spec.opt.n_dense_lead = 1;
        spec.opt.n_ff_shexp   = 2 * spec.n_ff;
        spec.extra_kv = [s = spec](vorf_context * c) {
            const std::string p = s.arch + ".";
            vorf_set_val_u32(c, (p + "expert_feed_forward_length").c_str(), s.n_ff);
            vorf_set_val_u32(c, (p + "expert_shared_count").c_str(), 2);
            vorf_set_val_u32(c, (p + "leading_dense_block_count").c_str(), 1);
            vorf_set_val_u32(c, (p + "attention.kv_lora_rank").c_str(), s.opt.n_lora_kv);
            vorf_set_val_u32(c, (p + "attention.q_lora_rank").c_str(), s.opt.n_lora_q);
            vorf_set_val_u32(c, (p + "rope.dimension_count").c_str(), s.opt.n_rot_latent);
        };
    }
    spec.n_vocab   = opt.quick ? 1024 : 32000;
    spec.n_ctx     = 8192;
    spec.rope_freq_base = 10000.0f;
    // small weights keep the activations of a deep random model finite
    spec.fill = [](const std::string & name, std::vector<float> & v) {
        if (name.find("norm") == std::string::npos) {
            for (float & x : v) {
                x *= 0.05f;
            }
        }
    };

    const int n_batch  = opt.quick ? 64 : 512;
    const int ctx_near = n_batch;                // the first context: the prompt
    const int ctx_far  = opt.quick ? 256 : 4096; // the second
    const int n_gen    = opt.quick ? 8 : 32;

    struct type_case {
        zarn_type    type;
        const char * name;
    };
    const type_case dense_types[] = {
        { ZARN_TYPE_F32, "f32" }, { ZARN_TYPE_F16, "f16" }, { ZARN_TYPE_Q8_0, "q8_0" }, { ZARN_TYPE_Q4_K, "q4_K" },
        { ZARN_TYPE_Q6_K, "q6_K" },
    };
    const type_case moe_types[] = { { ZARN_TYPE_F16, "f16" }, { ZARN_TYPE_Q8_0, "q8_0" }, { ZARN_TYPE_Q4_K, "q4_K" } };
    std::vector<type_case> types(std::begin(dense_types), std::end(dense_types));
    if (moe) {
        types.assign(std::begin(moe_types), std::end(moe_types));
    }
    if (latent) {
        // the per-head key up-projection rows (32 wide) take no super-block type
        types.assign(std::begin(moe_types), std::begin(moe_types) + 2);
    }
    std::vector<int> thread_counts;
    if (!recurrent_all_threads_only || opt.n_threads == 1) {
        thread_counts.push_back(1);
    }
    if (opt.n_threads > 1) {
        thread_counts.push_back(opt.n_threads);
    }

    for (const auto & tc : types) {
        if (!only_types.empty() && only_types.find("," + std::string(tc.name) + ",") == std::string::npos) {
            continue;
        }
        spec.type = tc.type;
        const model_file mf = write_model(spec, tc.name);
        if (mf.path.empty()) {
            fprintf(stderr, "generate: cannot write the %s model\n", tc.name);
            continue;
        }

        vomba_model * model = vomba_model_load_from_file(mf.path.c_str(), vomba_model_default_params());
        if (!model) {
            fprintf(stderr, "generate: cannot load the %s model\n", tc.name);
            drop_model_file(mf);
            continue;
        }
        vomba_context_params cp = vomba_context_default_params();
        cp.n_ctx           = (uint32_t) (ctx_far + n_gen + 64);
        cp.n_batch         = (uint32_t) n_batch;
        cp.n_ubatch        = (uint32_t) n_batch;
        cp.n_threads       = opt.n_threads;
        cp.n_threads_batch = opt.n_threads;
        vomba_context * ctx = vomba_init_from_model(model, cp);
        if (!ctx) {
            fprintf(stderr, "generate: cannot create a context for the %s model\n", tc.name);
            vomba_model_free(model);
            drop_model_file(mf);
            continue;
        }
        vomba_memory_t mem = vomba_get_memory(ctx);

        std::mt19937 rng(7);
        std::vector<vomba_token> prompt((size_t) ctx_far);
        for (auto & t : prompt) {
            t = (vomba_token) (rng() % spec.n_vocab);
        }

        vomba_sampler * smpl = vomba_sampler_chain_init(vomba_sampler_chain_default_params());
        vomba_sampler_chain_add(smpl, vomba_sampler_init_greedy());

        bool ok = true;
        // the context grows to `upto` prompt tokens, in batches of n_batch
        int filled = 0;
        auto fill_to = [&](int upto) {
            while (ok && filled < upto) {
                const int n = std::min(n_batch, upto - filled);
                ok = vomba_decode(ctx, vomba_batch_get_one(prompt.data() + filled, n)) == 0;
                filled += n;
            }
        };
        // the machine may be shared: each figure is the best of a few runs, each run prepared untimed
        const int reps = opt.quick ? 2 : 3;
        auto best_of = [&](auto && prepare, auto && run) {
            double best = 0.0;
            for (int r = 0; r < reps && ok; ++r) {
                prepare();
                const double s = bench_time_median(run, 0, 1);
                best = r == 0 ? s : std::min(best, s);
            }
            return best;
        };
        // n greedy tokens after the prompt, the context back to the prompt after each run; seconds per token
        auto generate = [&](int n_threads, int n) {
            vomba_set_n_threads(ctx, n_threads, opt.n_threads);
            uint64_t check = 0;
            const double s = best_of([&] { ok = ok && vomba_memory_seq_rm(mem, 0, filled, -1); }, [&] {
                for (int i = 0; i < n && ok; ++i) {
                    vomba_token t = vomba_sampler_sample(smpl, ctx, -1);
                    check += (uint64_t) t;
                    ok = vomba_decode(ctx, vomba_batch_get_one(&t, 1)) == 0;
                }
            });
            bench_keep(check);
            ok = ok && vomba_memory_seq_rm(mem, 0, filled, -1);
            vomba_set_n_threads(ctx, opt.n_threads, opt.n_threads);
            return s / n;
        };
        auto clear = [&] {
            ok = ok && vomba_memory_seq_rm(mem, 0, 0, -1);
            filled = 0;
        };

        // the first prompt warms up the mapped pages and compute buffers; the next ones are timed
        fill_to(ctx_near);
        if (decode_ctx > 0) {
            // tokens at one context for a while and nothing else, for a profiler attached after the line below
            clear();
            fill_to(std::min(decode_ctx, ctx_far));
            printf("generate %s %s: decoding at ctx=%d threads=%d\n", arch.c_str(), tc.name, filled, opt.n_threads);
            fflush(stdout);
            const auto t0 = std::chrono::steady_clock::now();
            double secs = 0.0;
            int n = 0;
            uint64_t check = 0;
            while (ok && secs < (opt.quick ? 0.5 : 20.0)) {
                for (int i = 0; i < 16 && ok; ++i, ++n) {
                    vomba_token t = vomba_sampler_sample(smpl, ctx, -1);
                    check += (uint64_t) t;
                    ok = vomba_decode(ctx, vomba_batch_get_one(&t, 1)) == 0;
                }
                ok = ok && vomba_memory_seq_rm(mem, 0, filled, -1);
                secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            }
            bench_keep(check);
            printf("generate %s %s: %d tokens at ctx=%d threads=%d  %.2f tok/s\n", arch.c_str(), tc.name, n, filled, opt.n_threads,
                   n / secs);
            vomba_sampler_free(smpl);
            vomba_free(ctx);
            vomba_model_free(model);
            drop_model_file(mf);
            continue;
        }
        // processor time per wall second over the prompt runs: at 1 thread, one
        const double prompt_cpu0 = process_cpu_seconds();
        const long   prompt_faults0 = process_major_faults();
        const auto   prompt_wall0 = std::chrono::steady_clock::now();
        const double t_prompt = ab_only || lora_only || gen_only ? 1.0 : best_of(clear, [&] { fill_to(ctx_near); });
        const double prompt_cores = (process_cpu_seconds() - prompt_cpu0) /
                                    std::max(1e-9, std::chrono::duration<double>(std::chrono::steady_clock::now() - prompt_wall0).count());
        const long prompt_faults = process_major_faults() - prompt_faults0;
        // f32 and f16 prompts (products through the BLAS backend) also against sgemm measured right before
        // each run: the reference of the header, minutes earlier, moves with the machine's load as much as
        // the prompt does (0.29-0.90 between runs of one binary on a shared machine)
        std::vector<double> paired;
        const bool through_blas_type = tc.type == ZARN_TYPE_F32 || tc.type == ZARN_TYPE_F16;
        for (int r = 0; r < (ab_only || lora_only || gen_only || !through_blas_type ? 0 : reps + 2) && ok; ++r) {
            const double g = bench_sgemm_gflops(opt.n_threads, sgemm_n, 1);
            bench_blas_end_workers();
            clear();
            const double s = bench_time_median([&] { fill_to(ctx_near); }, 0, 1);
            if (g > 0 && s > 0) {
                paired.push_back(2.0 * (double) mf.matmul_params * ctx_near / s / 1e9 / g);
            }
        }
        // a short prompt in one batch: per token, the long one must not be slower
        const int short_prompt = ctx_near / 4;
        const double t_short = ab_only || lora_only || gen_only ? 1.0 : best_of(clear, [&] { fill_to(short_prompt); });
        clear();
        fill_to(ctx_near);

        // the steps' two ways of ending, on all threads and on half of them, at the first context, on a
        // pool made as the context makes its own
        zarn_threadpool_params tpp = zarn_threadpool_params_default(opt.n_threads);
        tpp.poll = 1;
        zarn_threadpool * ab_pool = opt.n_threads > 1 ? zarn_threadpool_new(&tpp) : nullptr;
        for (int th : { opt.n_threads, opt.n_threads / 2 }) {
            if (ok && ab_pool != nullptr && !ab_chunks && !ab_attn && !prompt_only && !gen_only && th > 1 && (th == opt.n_threads || opt.n_threads >= 4) && (!lora_only || list_steps)) {
                compare_steps(ctx, ab_pool, smpl, mem, filled, th, opt.n_threads, opt.quick ? 2 : ab_rounds,
                              arch + " " + tc.name, list_steps && th == opt.n_threads);
            }
        }
        if (ok && ab_chunks && ab_pool != nullptr) {
            if (ab_what == 5) {
                // a cache short enough that the attention takes its query-row path
                clear();
                fill_to(ctx_near / 4);
            }
            compare_chunk_plans(ctx, ab_pool, smpl, mem, filled, opt.n_threads, opt.quick ? 2 : ab_rounds, arch + " " + tc.name, ab_what);
        }
        if (ok && ab_attn && ab_pool != nullptr) {
            for (int upto : { ctx_near, ctx_far }) {
                fill_to(upto);
                for (const auto & [t, p] : attn_splits) {
                    compare_attn_split(ctx, ab_pool, smpl, mem, filled, opt.n_threads, opt.quick ? 2 : ab_rounds, arch + " " + tc.name, t, p);
                }
            }
        }
        if (ok && ab_range) {
            compare_range_walk(ctx, smpl, mem, filled, opt.n_threads, opt.quick ? 2 : ab_rounds, arch + " " + tc.name, ab_kind);
        }
        if (ok && costs && ab_pool != nullptr) {
            if (costs_ctx > filled) {
                fill_to(costs_ctx);
            }
            worker_costs(ctx, ab_pool, smpl, mem, filled, opt.n_threads, opt.quick ? 2 : ab_rounds, arch + " " + tc.name, list_steps);
        }
        fflush(stdout);
        if (ab_only) {
            vomba_sampler_free(smpl);
            vomba_free(ctx);
            zarn_threadpool_free(ab_pool);
            vomba_model_free(model);
            drop_model_file(mf);
            continue;
        }

        // each decode figure with the read reference measured right before and right after it on as many
        // threads: the machine is shared, and a reference minutes away from its case can be far off
        std::vector<double> t_near, t_far;
        std::vector<bench_bandwidth> ref_near[2], ref_far[2];
        auto generate_between_refs = [&](int th, std::vector<double> & t, std::vector<bench_bandwidth> * refs) {
            generate(th, 4); // warm-up
            refs[0].push_back(ref_buf.best(th, ref_passes));
            t.push_back(generate(th, n_gen));
            refs[1].push_back(ref_buf.best(th, ref_passes));
        };
        for (int th : thread_counts) {
            if (!lora_only && !prompt_only) {
                generate_between_refs(th, t_near, ref_near);
            }
        }

        // a rank-16 adapter on every attention and feed-forward weight, switched on and off between
        // runs of one context so that both rates see the same machine
        // in f32 and in f16, the types adapters come in
        for (const zarn_type lora_type : { ZARN_TYPE_F32, ZARN_TYPE_F16 }) {
            if (!with_lora || !ok) {
                break;
            }
            const char * lt = zarn_type_name(lora_type);
            const int64_t kv = (int64_t) spec.n_embd / spec.n_head * spec.n_head_kv;
            const int64_t E = spec.n_embd, F = spec.n_ff;
            tiny_lora lora(arch);
            lora.type = lora_type;
            for (uint32_t il = 0; il < spec.n_layer; ++il) {
                const std::string b = "blk." + std::to_string(il) + ".";
                lora.pair_shaped(b + "attn_q.weight", E, E, 16, 1).pair_shaped(b + "attn_k.weight", E, kv, 16, 2);
                lora.pair_shaped(b + "attn_v.weight", E, kv, 16, 3).pair_shaped(b + "attn_output.weight", E, E, 16, 4);
                lora.pair_shaped(b + "ffn_gate.weight", E, F, 16, 5).pair_shaped(b + "ffn_up.weight", E, F, 16, 6);
                lora.pair_shaped(b + "ffn_down.weight", F, E, 16, 7);
            }
            const std::string lora_path = mf.path + ".lora";
            vomba_adapter_lora * adapter = lora.write(lora_path) ? vomba_adapter_lora_init(model, lora_path.c_str()) : nullptr;
            std::filesystem::remove(lora_path);
            if (adapter == nullptr) {
                fprintf(stderr, "generate: cannot load the %s adapter for the %s model\n", lt, tc.name);
                continue;
            }
            uint64_t adapter_bytes = 0;
            for (const tiny_lora::lora_pair & p : lora.pairs) {
                adapter_bytes += (p.a.size() + p.b.size()) * zarn_type_size(lora_type);
            }
            // a token that reads its bytes at one rate can be no faster than this against the plain one
            printf("generate %s %-4s  the %s adapter file holds %.1f MB of pairs, the model reads %.1f MB per token: bytes alone "
                   "allow a ratio of %.3f\n", arch.c_str(), tc.name, lt, (double) adapter_bytes / 1e6, (double) mf.bytes_per_token / 1e6,
                   (double) mf.bytes_per_token / (double) (mf.bytes_per_token + adapter_bytes));
            // none, scale 1 (its term needs no scaling) and scale 0.5, at each thread count; on a shared
            // machine the ratio is the median of each round's own (its runs are seconds apart), the rates
            // the best of the rounds
            float scales[3] = { 0.0f, 1.0f, 0.5f };
            const int lora_rounds = opt.quick ? 2 : 9;
            for (int th : thread_counts) {
                double best[3] = { 0.0, 0.0, 0.0 };
                std::vector<double> ratios[3], cpu_ratios[3];
                for (int r = 0; r < lora_rounds && ok; ++r) {
                    double t[3] = { 0.0, 0.0, 0.0 }, cpu[3] = { 0.0, 0.0, 0.0 };
                    for (int k = 0; k < 3 && ok; ++k) {
                        vomba_set_adapters_lora(ctx, &adapter, 1, &scales[k]);
                        generate(th, 4); // the new graph's reservation and warm-up
                        const double c0 = thread_cpu_seconds();
                        t[k] = generate(th, n_gen);
                        cpu[k] = thread_cpu_seconds() - c0;
                        best[k] = r == 0 ? t[k] : std::min(best[k], t[k]);
                    }
                    for (int k = 1; k < 3 && ok; ++k) {
                        ratios[k].push_back(t[0] / t[k]);
                        cpu_ratios[k].push_back(cpu[0] / cpu[k]);
                    }
                }
                for (int k = 1; k < 3 && ok; ++k) {
                    char label[240];
                    snprintf(label, sizeof(label), "generate %s %-4s gen=%d ctx=%d threads=%d  rank-16 %s adapter at scale %.1f on every "
                             "attention and feed-forward weight vs none (median of %d rounds' ratios, same context)", arch.c_str(),
                             tc.name, n_gen, ctx_near, th, lt, scales[k], lora_rounds);
                    bench_print_line(label, 1.0 / best[k], 1.0 / best[0], "tok/s", bench_median(ratios[k]), 0.90);
                    if (th == 1) {
                        // the caller's thread computes a one-thread token: its processor time, which a
                        // loaded machine's waits leave out
                        printf("generate %s %-4s gen=%d ctx=%d threads=1  rank-16 %s adapter at scale %.1f vs none, processor "
                               "time of the computing thread: ratio %.3f (median of %d rounds)\n", arch.c_str(), tc.name, n_gen,
                               ctx_near, lt, scales[k], bench_median(cpu_ratios[k]), lora_rounds);
                    }
                    fflush(stdout);
                }
            }
            // the adapted graphs' steps, on the pool the steps were listed on above
            for (int k = 1; k < 3 && ok && list_steps && ab_pool != nullptr && lora_type == ZARN_TYPE_F32; ++k) {
                vomba_set_adapters_lora(ctx, &adapter, 1, &scales[k]);
                char tag[64];
                snprintf(tag, sizeof(tag), " adapter scale %.1f", scales[k]);
                compare_steps(ctx, ab_pool, smpl, mem, filled, opt.n_threads, opt.n_threads, 1, arch + " " + tc.name + tag, true);
            }
            vomba_set_adapters_lora(ctx, &adapter, 1, &scales[0]);
            vomba_adapter_lora_free(adapter);
        }
        if (lora_only) {
            vomba_sampler_free(smpl);
            vomba_free(ctx);
            zarn_threadpool_free(ab_pool);
            vomba_model_free(model);
            drop_model_file(mf);
            continue;
        }
        if (!prompt_only) {
            fill_to(ctx_far);
            for (int th : thread_counts) {
                generate_between_refs(th, t_far, ref_far);
            }
        }
        // The attention share from the growth of a token's time between the two contexts, measured in
        // alternating rounds: a second context of the same model holds the first context's cache while
        // this one holds the second's. From the two best-of figures above, minutes apart, a load that
        // moved between them gave shares of 0 (the long context measured faster) or far too large.
        std::vector<double> share_near(thread_counts.size(), 0.0), share_far(thread_counts.size(), 0.0);
        // and the growth itself in ms a token, for the same reason from these rounds and not from the two
        // contexts' ms/token lines
        std::vector<double> growth_ms(thread_counts.size(), 0.0);
        const int share_rounds = opt.quick ? 2 : 7;
        const int share_tokens = opt.quick ? 4 : 8;
        vomba_context * near_ctx = ok && !prompt_only ? vomba_init_from_model(model, cp) : nullptr;
        if (ok && !prompt_only && near_ctx == nullptr) {
            fprintf(stderr, "generate: cannot create a second context for the %s model\n", tc.name);
        }
        if (near_ctx != nullptr) {
            vomba_memory_t near_mem = vomba_get_memory(near_ctx);
            for (int done = 0; ok && done < ctx_near;) {
                const int n = std::min(n_batch, ctx_near - done);
                ok = vomba_decode(near_ctx, vomba_batch_get_one(prompt.data() + done, n)) == 0;
                done += n;
            }
            // n greedy tokens after a context's prompt, the context back to it after; seconds per token
            auto run_on = [&](vomba_context * c, vomba_memory_t m, int at, int th, int n) {
                vomba_set_n_threads(c, th, opt.n_threads);
                uint64_t check = 0;
                const auto t0 = std::chrono::steady_clock::now();
                for (int i = 0; i < n && ok; ++i) {
                    vomba_token t = vomba_sampler_sample(smpl, c, -1);
                    check += (uint64_t) t;
                    ok = vomba_decode(c, vomba_batch_get_one(&t, 1)) == 0;
                }
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
                bench_keep(check);
                ok = ok && vomba_memory_seq_rm(m, 0, at, -1);
                return s;
            };
            for (size_t i = 0; i < thread_counts.size() && ok; ++i) {
                const int th = thread_counts[i];
                std::vector<double> sn, sf, sg;
                for (int r = 0; r < share_rounds + 1 && ok; ++r) {
                    // the rounds alternate which context goes first; the first round warms up
                    double tn = 0.0, tf = 0.0;
                    if (r % 2 == 0) {
                        tn = run_on(near_ctx, near_mem, ctx_near, th, share_tokens);
                        tf = run_on(ctx, mem, filled, th, share_tokens);
                    } else {
                        tf = run_on(ctx, mem, filled, th, share_tokens);
                        tn = run_on(near_ctx, near_mem, ctx_near, th, share_tokens);
                    }
                    if (r == 0) {
                        continue;
                    }
                    const double per_ctx = std::max(0.0, (tf - tn) / (double) (ctx_far - ctx_near));
                    sn.push_back(std::min(1.0, per_ctx * ctx_near / tn));
                    sf.push_back(std::min(1.0, per_ctx * ctx_far / tf));
                    sg.push_back((tf - tn) * 1e3);
                }
                if (ok) {
                    share_near[i] = bench_median(sn);
                    share_far[i]  = bench_median(sf);
                    growth_ms[i]  = bench_median(sg);
                }
            }
            vomba_set_n_threads(ctx, opt.n_threads, opt.n_threads);
            // on all threads also from traced tokens: the attention steps' own time in each token
            if (ok && ab_pool != nullptr) {
                for (int far = 0; far < 2; ++far) {
                    const attention_trace at = far ? trace_attention(ctx, ab_pool, smpl, mem, filled, opt.n_threads, 16)
                                                   : trace_attention(near_ctx, ab_pool, smpl, near_mem, ctx_near, opt.n_threads, 16);
                    printf("generate %s %-4s ctx=%d threads=%d  traced tokens: attention steps %.3f ms of a graph of %.3f ms on %d workers,"
                           " share %.3f  goal %s\n", arch.c_str(), tc.name, far ? ctx_far : ctx_near, opt.n_threads, at.attn_ms, at.graph_ms,
                           at.workers, at.graph_ms > 0 ? at.attn_ms / at.graph_ms : 0.0, far ? "<= 0.25" : "-");
                }
            }
            vomba_free(near_ctx);
        }

        if (!ok) {
            fprintf(stderr, "generate: decode failed for the %s model\n", tc.name);
        } else {
            const double prompt_tps    = ctx_near / t_prompt;
            const double prompt_gflops = 2.0 * (double) mf.matmul_params * prompt_tps / 1e9;
            char label[160];
            snprintf(label, sizeof(label), "generate %s %-4s prompt=%d threads=%d  %.1f tok/s  matmul", arch.c_str(), tc.name, ctx_near,
                     opt.n_threads, prompt_tps);
            // f32 and f16 products of a prompt go through the BLAS backend: they must keep up with sgemm itself
            const bool through_blas = tc.type == ZARN_TYPE_F32 || tc.type == ZARN_TYPE_F16;
            // faults there mean the weights came from the disk again: the processors waited, not the workers' fault
            // --gen-only: no prompt was timed
            if (!gen_only) {
                printf("%s   %.4g GFLOP/s  ref sgemm %.4g GFLOP/s  ratio %.3g  goal %s  (%.2f processor seconds per second; %ld page"
                       " faults reading the disk over the prompt runs)\n", label, prompt_gflops, sgemm_gflops, prompt_gflops / sgemm_gflops,
                       through_blas ? "0.90" : "-", prompt_cores, prompt_faults);
                if (!paired.empty()) {
                    printf("generate %s %-4s prompt=%d threads=%d  prompt vs sgemm %dx%dx%d measured right before it, in %zu rounds: ratio %.3f"
                           " (median; %.3f-%.3f)  goal 0.90\n", arch.c_str(), tc.name, ctx_near, opt.n_threads, sgemm_n, sgemm_n, sgemm_n,
                           paired.size(), bench_median(paired), *std::min_element(paired.begin(), paired.end()),
                           *std::max_element(paired.begin(), paired.end()));
                }
                if (moe) {
                    // the dense decoder of the same width whose feed-forward is as wide as the chosen experts together
                    tiny_model_spec dense = spec;
                    dense.arch          = "qwen3";
                    dense.n_ff          = spec.n_ff * spec.n_expert_used;
                    dense.n_expert      = 0;
                    dense.n_expert_used = 0;
                    dense.extra_kv      = nullptr;
                    uint64_t dense_params = 0;
                    const double dense_tps = prompt_tps_of(dense, std::string(tc.name) + "-dense", ctx_near, opt.n_threads, reps,
                                                           dense_params);
                    snprintf(label, sizeof(label), "generate %s %-4s prompt=%d threads=%d  per active weight vs dense qwen3 ff=%u",
                             arch.c_str(), tc.name, ctx_near, opt.n_threads, dense.n_ff);
                    const double moe_rate = prompt_tps * (double) mf.matmul_params, dense_rate = dense_tps * (double) dense_params;
                    bench_print_line(label, moe_rate / 1e9, dense_rate / 1e9, "Gweight/s", dense_rate > 0 ? moe_rate / dense_rate : 0.0,
                                     0.80);
                }
                const double short_tps = short_prompt / t_short;
                snprintf(label, sizeof(label), "generate %s %-4s prompt=%d vs prompt=%d threads=%d", arch.c_str(), tc.name, ctx_near,
                         short_prompt, opt.n_threads);
                bench_print_line(label, prompt_tps, short_tps, "tok/s", prompt_tps / short_tps, 0.90);
            }
            for (size_t i = 0; i < (prompt_only ? 0 : thread_counts.size()); ++i) {
                const int    th        = thread_counts[i];
                const double fma       = th == 1 ? fma_one : fma_all;
                for (int far = 0; far < 2; ++far) {
                    // a token reads the weights and the cache rows at the context: the latent model one f16
                    // row of its key-only cache per token and layer, the others an f16 key and value row
                    const uint64_t c = (uint64_t) (far ? ctx_far : ctx_near);
                    const uint64_t n_embd_kv = (uint64_t) spec.n_embd / spec.n_head * spec.n_head_kv;
                    const uint64_t cache = latent ? (uint64_t) spec.n_layer * c * (spec.opt.n_lora_kv + spec.opt.n_rot_latent) * 2
                                                  : (uint64_t) spec.n_layer * c * n_embd_kv * 2 * 2;
                    // and multiplies each head's query by every key and every value: the attention's multiply-adds
                    const double attn_madds = latent ? (double) spec.n_layer * spec.n_head * c *
                                                           (2.0 * spec.opt.n_lora_kv + spec.opt.n_rot_latent)
                                                     : 2.0 * spec.n_layer * spec.n_embd * (double) c;
                    const double bytes     = (double) (mf.bytes_per_token + cache);
                    const double tps = 1.0 / (far ? t_far[i] : t_near[i]);
                    // the bandwidth: the best of the references before and after the case, and of what the
                    // case itself read (a reference below that was not the best the machine could read)
                    const bench_bandwidth before = (far ? ref_far : ref_near)[0][i];
                    const bench_bandwidth after  = (far ? ref_far : ref_near)[1][i];
                    const double case_gbps = bytes * tps / 1e9;
                    const double bw        = std::max({ before.gbps, after.gbps, case_gbps });
                    // the roofline: the longer of reading the bytes at the bandwidth and the attention at the FMA peak
                    const double bound_s   = std::max(bytes / (bw * 1e9), fma > 0 ? attn_madds / (fma * 1e9) : 0.0);
                    const double bound_tps = 1.0 / bound_s;
                    const double moved = std::fabs(before.gbps - after.gbps) / std::max(1e-9, std::max(before.gbps, after.gbps));
                    char note[320];
                    snprintf(note, sizeof(note),
                             "roofline: %.3f ms reading, %.3f ms of attention at the FMA peak; reference %.1f GB/s before (%s), "
                             "%.1f after (%s), the case read %.1f%s%s",
                             bytes / (bw * 1e9) * 1e3, fma > 0 ? attn_madds / (fma * 1e9) * 1e3 : 0.0, before.gbps, before.kernel,
                             after.gbps, after.kernel, case_gbps, moved > 0.10 ? "; the reference moved during the case" : "",
                             case_gbps > std::max(before.gbps, after.gbps) ? "; the case read faster than the reference" : "");
                    snprintf(label, sizeof(label), "generate %s %-4s gen=%d ctx=%d threads=%d  %.3f GB/token", arch.c_str(), tc.name, n_gen,
                             (int) c, th, bytes / 1e9);
                    bench_print_line(label, tps, bound_tps, "tok/s", tps / bound_tps, 0.85, note);
                }
                // a token's attention grows with the context, the rest does not: the growth per context
                // token from the first context to the second, times the context, over the token's time
                for (int far = 0; far < 2; ++far) {
                    const int c = far ? ctx_far : ctx_near;
                    char growth[96] = "";
                    if (far) {
                        snprintf(growth, sizeof(growth), "; a token %.2f ms longer at %d than at %d, median of the rounds", growth_ms[i],
                                 ctx_far, ctx_near);
                    }
                    printf("generate %s %-4s ctx=%d threads=%d  attention share of a token %.3f  goal %s  (median of %d alternating"
                           " rounds of %d tokens at %d and %d%s)\n", arch.c_str(), tc.name, c, th, far ? share_far[i] : share_near[i],
                           far ? "<= 0.25" : "-", share_rounds, share_tokens, ctx_near, ctx_far, growth);
                }
            }
            fflush(stdout);
        }

        vomba_sampler_free(smpl);
        vomba_free(ctx);
        zarn_threadpool_free(ab_pool);
        vomba_model_free(model);
        drop_model_file(mf);
    }
    return 0;
}
