// A prompt product's step without a barrier: its workers take packing items and then chunks from the
// node's fresh chunk counter, a chunk waiting only for the packing to be done.
#pragma once

#include "zarn-cpu-impl.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace zarn::cpu {

// Claims count in the counter's low bits (from nth on, as a fresh counter holds), packed items in
// units of this.
constexpr int k_claim_done = 1 << 16;

// Set by zarn_cpu_prompt_step_force_barrier.
extern std::atomic<bool> g_prompt_step_barrier;

// Whether the nth workers of params can take n_pack items and n_chunks chunks so from a counter that
// holds nth: several workers, and counts that fit its halves.
inline bool claims_fit_counter(const struct zarn_compute_params * params, int64_t n_pack, int64_t n_chunks) {
    return params->nth > 1 && !g_prompt_step_barrier.load(std::memory_order_relaxed) && n_pack < k_claim_done / 4 &&
           n_pack + n_chunks + params->nth < k_claim_done / 2;
}

// The same from the node's fresh counter.
inline bool claims_fit(const struct zarn_compute_params * params, int64_t n_pack, int64_t n_chunks) {
    return params->chunks_fresh && claims_fit_counter(params, n_pack, n_chunks);
}

inline void claim_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// pack(i) for each item i this worker takes, chunk(c) for each chunk c, the first only once all items
// are packed. A worker the system holds back holds up only what it took; at a barrier after the
// packing every step waited for the latest worker, and the others came back late from their sleep
// (15 threads under load: 20-40 % of the workers' time between the packing and the chunks).
template <typename PACK, typename CHUNK>
void claims_run(const struct zarn_compute_params * params, int64_t n_pack, int64_t n_chunks, PACK && pack, CHUNK && chunk) {
    struct zarn_threadpool * tp = params->threadpool;
    bool packed = false;
    for (;;) {
        const int64_t q = (int64_t) (zarn_threadpool_chunk_add(tp, 1) & (k_claim_done - 1)) - params->nth;
        if (q < n_pack) {
            pack(q);
            zarn_threadpool_chunk_add(tp, k_claim_done); // releases the packed item
            continue;
        }
        if (q - n_pack >= n_chunks) {
            return;
        }
        if (!packed) {
            for (int spins = 0; zarn_threadpool_chunk_get(tp) / k_claim_done < n_pack; spins++) {
                if (spins >= 4096) {
                    std::this_thread::yield();
                } else {
                    claim_pause();
                }
            }
            packed = true; // the acquiring read saw every item's release
        }
        chunk(q - n_pack);
    }
}

} // namespace zarn::cpu
