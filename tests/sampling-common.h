/*
 * Builds candidate arrays from logits or probabilities and reads back the ids and probabilities
 * that arr holds. arr is a view into data of the same object, so reset_array has to follow any
 * change to data.
 */
#pragma once

// Candidate arrays and sampler ownership for the sampler tests.

#include "vomba.h"

#include <cmath>
#include <memory>
#include <vector>

namespace {

const float k_inf = INFINITY;

// Candidates with ids 0..n-1 in that order.
struct cands {
    std::vector<vomba_token_data> data;
    vomba_token_data_array        arr{};

    static cands from_logits(const std::vector<float> & logits) {
        cands c;
        for (size_t i = 0; i < logits.size(); ++i) {
            c.data.push_back({ (vomba_token) i, logits[i], 0.0f });
        }
        c.reset_array();
        return c;
    }

    // logits ln p, so a soft-max gives back p
    static cands from_probs(const std::vector<float> & probs) {
        std::vector<float> logits;
        for (float p : probs) {
            // A probability of 0 becomes a logit of minus infinity.
            logits.push_back(logf(p));
        }
        return from_logits(logits);
    }

    // Moving a cands keeps the vector's buffer and so arr; a copy's arr points into the source
    // until this is called.
    void reset_array() { arr = { data.data(), data.size(), -1, false }; }

    std::vector<vomba_token> ids() const {
        std::vector<vomba_token> out;
        // Counts by arr.size, not data.size(), so it follows a shrunken view.
        for (size_t i = 0; i < arr.size; ++i) {
            out.push_back(arr.data[i].id);
        }
        return out;
    }
    std::vector<float> probs() const {
        std::vector<float> out;
        for (size_t i = 0; i < arr.size; ++i) {
            out.push_back(arr.data[i].p);
        }
        return out;
    }
};

struct sampler_deleter {
    void operator()(vomba_sampler * s) const { vomba_sampler_free(s); }
};
using sampler_ptr = std::unique_ptr<vomba_sampler, sampler_deleter>;

} // namespace
