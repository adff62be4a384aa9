/*
 * Turns task results into the JSON bodies clients receive, prepares child tasks, and keeps prompt
 * states in a bounded cache. A completion result must pass through update() before to_json(),
 * which then takes the body writer for its response type from the dialect table; the other results
 * render directly from their fields. The cache holds its entries oldest first: alloc() adds at the
 * back, load() moves the best match out into a prompt, and update() drops from the front until the
 * limits hold. The cache methods take no lock of their own, so calls on one cache have to come one
 * at a time.
 */
#include "server-task.h"

#include "server-dialect.h"

#include "log.h"

#include <new>

// The function name is padded to and cut at 12 characters, so log columns line up. fmt has to be a
// string literal because it is joined to the prefix, and at least one argument must follow it,
// which is why a plain message is passed through "%s".
#define SRV_DET(fmt, ...) LOG_INFV(LOG_LEVEL_DETAIL, "srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_WRN(fmt, ...) LOG_WRN("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_ERR(fmt, ...) LOG_ERR("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

// Appends a child that shares this task's type, parameters and tokens but has its own ids.
// Anything not assigned here keeps what the constructor gives it, so a new field that children
// need must be copied here as well.
void server_task::add_child(int32_t id_parent, int32_t id_child) {
    server_task copy(type);
    copy.id        = id_child;
    copy.id_parent = id_parent;
    copy.params    = params;
    copy.tokens    = tokens.clone();
    // The child starts without a slot, whatever slot this task has.
    copy.id_slot   = -1;
    // Children with the same seed would sample the same text, so each gets its own, counted from
    // the children already added: with seed 42 the first child gets 43 and the second 44. The
    // value 0xFFFFFFFF is handed on unchanged.
    if (copy.params.sampling.seed != 0xFFFFFFFF) {
        copy.params.sampling.seed += (uint32_t) child_tasks.size() + 1;
    }
    child_tasks.push_back(std::move(copy));
}

// Collects the ids of the tasks and of their direct children. It goes one level deep, so children
// of children would not be found, and an id that occurs twice is kept once.
std::unordered_set<int32_t> server_task::get_list_id(const std::vector<server_task> & tasks) {
    std::unordered_set<int32_t> ids;
    for (const auto & t : tasks) {
        ids.insert(t.id);
        for (const auto & c : t.child_tasks) {
            ids.insert(c.id);
        }
    }
    return ids;
}

// The base version aborts the process, so a result type that is to be cloned has to bring its own.
std::unique_ptr<server_task_result> server_task_result::clone() const {
    ZARN_ABORT("not implemented for this task type");
}

json server_task_result_embd::to_json() {
    // The two shapes differ in nesting: this one carries the first row alone as a flat array, or
    // an empty array when there is no row, while the other carries all rows as an array of arrays.
    if (server_dialect_of(res_type).embd_oai) {
        return json{
            { "index", index },
            { "embedding", embedding.empty() ? std::vector<float>() : embedding[0] },
            { "tokens_evaluated", n_tokens },
        };
    }
    return json{ { "index", index }, { "embedding", embedding } };
}

json server_task_result_rerank::to_json() {
    return json{ { "index", index }, { "score", score }, { "tokens_evaluated", n_tokens } };
}

json server_task_result_error::to_json() {
    json res = format_error_response(err_msg, err_type);
    // The two counts are added for this error type only, so a client can see by how much the
    // prompt went over; other errors leave them out.
    if (err_type == ERROR_TYPE_EXCEED_CONTEXT_SIZE) {
        res["n_prompt_tokens"] = n_prompt_tokens;
        res["n_ctx"]           = n_ctx;
    }
    return res;
}

json server_task_result_metrics::to_json() {
    return json{
        { "idle", n_idle_slots },
        { "processing", n_processing_slots },
        { "deferred", n_tasks_deferred },
        { "t_start", t_start },
        { "n_prompt_tokens_processed_total", n_prompt_tokens_processed_total },
        { "t_tokens_generation_total", t_tokens_generation_total },
        { "n_tokens_predicted_total", n_tokens_predicted_total },
        { "t_prompt_processing_total", t_prompt_processing_total },
        { "n_tokens_max", n_tokens_max },
        { "n_prompt_tokens_processed", n_prompt_tokens_processed },
        { "t_prompt_processing", t_prompt_processing },
        { "n_tokens_predicted", n_tokens_predicted },
        { "t_tokens_generation", t_tokens_generation },
        { "n_decode_total", n_decode_total },
        { "n_busy_slots_total", n_busy_slots_total },
        { "slots", slots_data },
    };
}

// One type serves both directions: is_save decides whether the same token count, byte count and
// time appear as saved and written or as restored and read.
json server_task_result_slot_save_load::to_json() {
    if (is_save) {
        return json{
            { "id_slot", id_slot },   { "filename", filename },
            { "n_saved", n_tokens },  { "n_written", n_bytes },
            { "timings", { { "save_ms", t_ms } } },
        };
    }
    return json{
        { "id_slot", id_slot },     { "filename", filename },
        { "n_restored", n_tokens }, { "n_read", n_bytes },
        { "timings", { { "restore_ms", t_ms } } },
    };
}

json server_task_result_slot_erase::to_json() {
    return json{ { "id_slot", id_slot }, { "n_erased", n_erased } };
}

json server_task_result_get_lora::to_json() {
    json arr = json::array();
    for (size_t i = 0; i < loras.size(); ++i) {
        const auto & l     = loras[i];
        // The id is the adapter's position in the list, so it changes when the order of loras
        // does.
        json         entry = {
            { "id", (uint64_t) i },
            { "path", l.info.path },
            { "scale", l.info.scale },
            { "task_name", l.info.task_name },
            { "prompt_prefix", l.info.prompt_prefix },
        };
        // The invocation string is sent together with its tokens, and both are left out for an
        // adapter that has no such tokens.
        if (!l.alora_invocation_tokens.empty()) {
            entry["alora_invocation_string"] = l.alora_invocation_string;
            entry["alora_invocation_tokens"] = l.alora_invocation_tokens;
        }
        arr.push_back(std::move(entry));
    }
    return arr;
}

// ---------------------------------------------------------------------------------------------
// Prompt cache

static double bytes_to_mib(size_t n) {
    return (double) n / (1024.0 * 1024.0);
}

// Counts the bytes of the main state, the draft state and the checkpoints. The token list is not
// included, so the real memory use is somewhat higher than what the limits are compared with.
size_t server_prompt_cache_state::size() const {
    size_t res = data.size() + data_dft.size();
    for (const auto & c : checkpoints) {
        res += c.size();
    }
    return res;
}

// Adds up the entries on each call instead of keeping a running total, so code that adds, empties
// or removes an entry has no counter to maintain. The price is a walk over the whole cache per
// call, also inside the eviction loops.
size_t server_prompt_cache::size() const {
    size_t res = 0;
    for (const auto & e : entries) {
        res += e.size();
    }
    return res;
}

size_t server_prompt_cache::n_tokens() const {
    size_t res = 0;
    for (const auto & e : entries) {
        res += e.tokens.size();
    }
    return res;
}

// Reserves an entry for the prompt and returns it with zero-filled buffers of the requested sizes;
// copying the states into them is left to the caller. It returns null when the prompt is covered
// already, too large, or memory runs out. The cache owns the entry, so the pointer must not be
// used after a later alloc(), load() or update() may have removed it. The token limit is not
// looked at here; update() applies it.
server_prompt_cache_state * server_prompt_cache::alloc(const server_prompt & prompt, size_t state_size,
                                                       size_t state_size_dft) {
    for (const auto & e : entries) {
        // The prompt is covered when an entry begins with all of it: for prompt [1,2,3] an entry
        // [1,2,3,4] shares 3 tokens, the prompt's full length. An empty prompt therefore counts as
        // covered as soon as the cache holds one entry.
        if (e.tokens.get_common_prefix(prompt.tokens) == prompt.tokens.size()) {
            SRV_DET("%s", " - prompt is already in the cache, skipping\n");
            return nullptr;
        }
    }

    // Counted the same way as server_prompt_cache_state::size(), so that it can be added to size()
    // below.
    size_t size_new = state_size + state_size_dft;
    for (const auto & c : prompt.checkpoints) {
        size_new += c.size();
    }

    // This must come before anything is removed: a prompt larger than the whole limit would
    // otherwise empty the cache and still not fit. It also guarantees that the eviction loop below
    // can reach its goal.
    if (limit_size > 0 && size_new > limit_size) {
        SRV_WRN(" - prompt state size %.3f MiB exceeds cache size limit %.3f MiB, skipping\n", bytes_to_mib(size_new),
                bytes_to_mib(limit_size));
        return nullptr;
    }

    for (auto it = entries.begin(); it != entries.end();) {
        const size_t lcp = it->tokens.get_common_prefix(prompt.tokens);
        // An entry that is a full prefix of the new prompt adds nothing once the new one is
        // stored: entry [1,2] goes when [1,2,3] comes in. Removing these first may also spare
        // unrelated entries from the eviction below.
        if (lcp == it->tokens.size()) {
            SRV_DET(" - removing obsolete cached prompt with length %d\n", (int) lcp);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }

    // A limit_size of 0 means no byte limit. Otherwise the oldest entries go until the new one
    // fits beside the rest, before its buffers are allocated, so old and new need not be in memory
    // together.
    if (limit_size > 0) {
        while (!entries.empty() && size() + size_new > limit_size) {
            SRV_WRN(" - making room for prompt cache entry, removing oldest entry (size = %.3f MiB)\n",
                    bytes_to_mib(entries.front().size()));
            entries.pop_front();
        }
    }

    std::vector<uint8_t> data;
    std::vector<uint8_t> data_dft;
    // Both buffers are allocated before an entry exists, so a failure leaves no half-built entry
    // in the list.
    try {
        data.resize(state_size);
        data_dft.resize(state_size_dft);
    } catch (const std::bad_alloc & e) {
        SRV_ERR("failed to allocate memory for prompt cache state: %s\n", e.what());
        // Memory ran out below the configured limit, so the limit drops to 40 % of what the cache
        // holds now: with 1000 MiB stored it becomes 400 MiB. It is kept at 1 or more because 0
        // would switch the limit off. The lower limit stays in force for later calls.
        limit_size = std::max<uint64_t>(1, (uint64_t) (0.4 * (double) size()));
        SRV_WRN(" - cache size limit reduced to %.3f MiB\n", bytes_to_mib(limit_size));
        // Applies the reduced limit at once, which frees entries now instead of at the next call.
        update();
        return nullptr;
    }

    server_prompt_cache_state entry;
    entry.tokens      = prompt.tokens.clone();
    entry.checkpoints = prompt.checkpoints;
    entry.data        = std::move(data);
    entry.data_dft    = std::move(data_dft);
    entries.push_back(std::move(entry));
    return &entries.back();
}

// Looks for an entry that suits tokens_new better than the prompt the slot already holds and
// restores it into the contexts. True means either that an entry was restored or that none was
// better; false means a restore failed, and prompt then still has its old tokens and checkpoints.
bool server_prompt_cache::load(server_prompt & prompt, const server_tokens & tokens_new, vomba_context * ctx,
                               vomba_context * ctx_dft, int32_t id_slot) {
    const size_t lcp_base  = prompt.tokens.get_common_prefix(tokens_new);
    // f_keep is the share of the held tokens that stays useful, f_sim the share of the new request
    // that is already covered. An empty prompt starts at -1, so it never stands in the way of an
    // entry.
    float        f_keep_best = prompt.tokens.empty() ? -1.0f : (float) lcp_base / (float) prompt.tokens.size();
    float        f_sim_best  = tokens_new.empty() ? 0.0f : (float) lcp_base / (float) tokens_new.size();

    SRV_DET(" - looking for better prompt, base f_keep = %.3f, f_sim = %.3f\n", f_keep_best, f_sim_best);

    auto it_best = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const size_t lcp    = it->tokens.get_common_prefix(tokens_new);
        const float  f_keep = it->tokens.empty() ? 0.0f : (float) lcp / (float) it->tokens.size();
        const float  f_sim  = tokens_new.empty() ? 0.0f : (float) lcp / (float) tokens_new.size();
        SRV_DET("   - prompt with length %7zu, lcp = %7d, f_keep = %.3f, f_sim = %.3f\n", it->tokens.size(), (int) lcp,
                f_keep, f_sim);
        // An entry must win on both shares. For a request of 200 tokens, a held prompt of 100
        // sharing 50 scores 0.5 and 0.25; an entry of 120 sharing 90 scores 0.75 and 0.45 and is
        // taken. One of 1000 sharing 150 scores 0.15 and is refused by the 0.25 floor: loading
        // takes the entry out of the cache, so most of a long prompt would be given up for a short
        // prefix. With empty tokens_new no f_sim exceeds 0 and nothing is chosen.
        if (f_keep >= 0.25f && f_keep > f_keep_best && f_sim > f_sim_best) {
            f_keep_best = f_keep;
            f_sim_best  = f_sim;
            it_best     = it;
        }
    }

    // Nothing better is not an error: the slot goes on with the prompt and state it has.
    if (it_best == entries.end()) {
        return true;
    }

    SRV_DET(" - found better prompt with f_keep = %.3f, f_sim = %.3f\n", f_keep_best, f_sim_best);

    const size_t n_read = vomba_state_seq_set_data_ext(ctx, it_best->data.data(), it_best->data.size(), id_slot, 0);
    // A byte count other than the stored size means the state was not taken in whole. The entry
    // has not been touched yet and stays in the cache.
    if (n_read != it_best->data.size()) {
        SRV_ERR("failed to restore state with size %zu\n", it_best->data.size());
        return false;
    }
    // The context now has the main state, so the stored copy is released before the draft state is
    // restored; clear() alone would keep the memory. From here on the entry is incomplete and must
    // leave the cache on every path.
    it_best->data.clear();
    it_best->data.shrink_to_fit();

    if (!it_best->data_dft.empty()) {
        // An entry saved with a draft state can only be restored where there is a draft context.
        // Without draft data ctx_dft is not used and may be null.
        ZARN_ASSERT(ctx_dft);
        const size_t n_read_dft =
            vomba_state_seq_set_data_ext(ctx_dft, it_best->data_dft.data(), it_best->data_dft.size(), id_slot, 0);
        if (n_read_dft != it_best->data_dft.size()) {
            SRV_WRN("failed to restore state with size %zu\n", it_best->data_dft.size());
            // the main state is gone from the entry: it can no longer stand for its tokens
            entries.erase(it_best);
            return false;
        }
    }

    // The tokens and checkpoints are moved out before erase() makes it_best invalid. They replace
    // what the prompt held, so a caller that wants to keep the old state has to store it in the
    // cache before calling load().
    prompt.tokens      = std::move(it_best->tokens);
    prompt.checkpoints = std::move(it_best->checkpoints);
    entries.erase(it_best);
    return true;
}

// Brings the cache back under its limits, first by bytes and then by tokens, dropping the oldest
// entries. Either loop may empty the cache if even the newest entry is over the limit.
void server_prompt_cache::update() {
    if (limit_size > 0) {
        while (!entries.empty() && size() > limit_size) {
            SRV_WRN(" - cache size limit reached, removing oldest entry (size = %.3f MiB)\n",
                    bytes_to_mib(entries.front().size()));
            entries.pop_front();
        }
    }

    // Estimates how many tokens fit into the byte limit at the present average size. With
    // 8,000,000 bytes for 2,000 tokens, a token takes 4,000 bytes, so a limit of 40,000,000 gives
    // 10,000 tokens. The larger of this and limit_tokens is used, so limit_tokens acts as a floor:
    // 6,000 would still allow 10,000 here.
    auto estimate = [&]() -> size_t {
        if (limit_size == 0) {
            return limit_tokens;
        }
        const double S   = entries.empty() ? 0.0 : (double) size();
        size_t       T   = entries.empty() ? 1 : n_tokens();
        // Entries may hold no tokens at all, and the average below divides by T. The average
        // itself is kept at 1 byte or more, so the second division cannot be by zero either.
        if (T == 0) T = 1;
        const float  per = std::max((float) (S / (double) T), 1.0f);
        const size_t est = (size_t) ((float) limit_size / per);
        return std::max<size_t>(est, limit_tokens);
    };

    const size_t est = estimate();
    // A limit_tokens of 0 switches this loop off, and est then only shows up in the log. est is
    // computed once, before the loop, and is not adjusted as entries go.
    if (limit_tokens > 0) {
        while (!entries.empty() && n_tokens() > est) {
            SRV_WRN(" - cache token limit (%zu, est: %zu) reached, removing oldest entry (size = %.3f MiB)\n",
                    (size_t) limit_tokens, est, bytes_to_mib(entries.front().size()));
            entries.pop_front();
        }
    }

    SRV_DET(" - cache state: %zu prompts, %.3f MiB (limits: %.3f MiB, %zu tokens, %zu est)\n", entries.size(),
            bytes_to_mib(size()), bytes_to_mib(limit_size), (size_t) limit_tokens, est);
    for (const auto & e : entries) {
        SRV_DET("   - prompt %p: %7d tokens, checkpoints: %2zu, %9.3f MiB\n", (const void *) &e, (int) e.tokens.size(),
                e.checkpoints.size(), bytes_to_mib(e.size()));
    }
}

// ---------------------------------------------------------------------------------------------
// Task parameters as JSON

json server_grammar_triggers_to_json(const std::vector<common_grammar_trigger> & triggers) {
    json out = json::array();
    for (const auto & t : triggers) {
        json tj = { { "type", (int32_t) t.type }, { "value", t.value } };
        // The token id is sent only for triggers of the token type; for the others the value alone
        // describes the trigger.
        if (t.type == COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN) {
            tj["token"] = t.token;
        }
        out.push_back(std::move(tj));
    }
    return out;
}

json task_params::format_logit_bias(const std::vector<vomba_logit_bias> & logit_bias) {
    json arr = json::array();
    for (const auto & lb : logit_bias) {
        arr.push_back(json{ { "bias", (double) lb.bias }, { "token", lb.token } });
    }
    return arr;
}

// Lists the settings a task runs with. only_metrics leaves out the stop strings, the DRY breakers,
// the logit biases, the grammar fields and the preserved tokens; a new field that can grow large
// belongs behind the same test.
json task_params::to_json(bool only_metrics) const {
    json samplers = json::array();
    for (const auto & s : sampling.samplers) {
        samplers.push_back(common_sampler_type_to_str(s));
    }
    json lora_arr = json::array();
    for (const auto & [id, scale] : lora) {
        lora_arr.push_back(json{ { "id", id }, { "scale", (double) scale } });
    }
    // The speculative types become one comma-separated string, empty when there are none, whereas
    // the samplers are sent as an array.
    std::string spec_types;
    for (size_t i = 0; i < speculative.types.size(); ++i) {
        if (i > 0) spec_types += ",";
        spec_types += common_speculative_type_to_str(speculative.types[i]);
    }

    json j;
    j["seed"]              = (uint64_t) sampling.seed;
    j["temperature"]       = (double) sampling.temperature;
    j["dynatemp_range"]    = (double) sampling.dynatemp_range;
    j["dynatemp_exponent"] = (double) sampling.dynatemp_exponent;
    j["top_k"]             = sampling.top_k;
    j["top_p"]             = (double) sampling.top_p;
    j["min_p"]             = (double) sampling.min_p;
    j["top_n_sigma"]       = (double) sampling.top_n_sigma;
    j["xtc_probability"]   = (double) sampling.xtc_probability;
    j["xtc_threshold"]     = (double) sampling.xtc_threshold;
    j["typical_p"]         = (double) sampling.typical_p;
    j["repeat_last_n"]     = sampling.repeat_last_n;
    j["repeat_penalty"]    = (double) sampling.repeat_penalty;
    j["presence_penalty"]  = (double) sampling.presence_penalty;
    j["frequency_penalty"] = (double) sampling.frequency_penalty;
    j["dry_multiplier"]    = (double) sampling.dry_multiplier;
    j["dry_base"]          = (double) sampling.dry_base;
    j["dry_allowed_length"] = sampling.dry_allowed_length;
    j["dry_penalty_last_n"] = sampling.dry_penalty_last_n;
    if (!only_metrics) j["dry_sequence_breakers"] = sampling.dry_sequence_breakers;
    j["mirostat"]        = sampling.mirostat;
    j["mirostat_tau"]    = (double) sampling.mirostat_tau;
    j["mirostat_eta"]    = (double) sampling.mirostat_eta;
    j["adaptive_target"] = (double) sampling.adaptive_target;
    j["adaptive_decay"]  = (double) sampling.adaptive_decay;
    if (!only_metrics) j["stop"] = stop_strings;
    // The same number goes out under two names, so a client may read either one.
    j["max_tokens"] = n_predict;
    j["n_predict"]  = n_predict;
    j["n_keep"]     = n_keep;
    j["n_discard"]  = n_discard;
    j["ignore_eos"] = sampling.ignore_eos;
    j["stream"]     = stream;
    if (!only_metrics) j["logit_bias"] = format_logit_bias(sampling.logit_bias);
    j["n_probs"]  = sampling.n_probs;
    j["min_keep"] = sampling.min_keep;
    if (!only_metrics) {
        j["grammar"]      = sampling.grammar;
        j["grammar_lazy"] = sampling.grammar_lazy;
        j["grammar_triggers"] = server_grammar_triggers_to_json(sampling.grammar_triggers);
        j["preserved_tokens"] = sampling.preserved_tokens;
    }
    j["chat_format"]          = common_chat_format_name(chat_parser_params.format);
    j["reasoning_format"]     = common_reasoning_format_name(chat_parser_params.reasoning_format);
    j["reasoning_in_content"] = chat_parser_params.reasoning_in_content;
    j["generation_prompt"]    = chat_parser_params.generation_prompt;
    j["samplers"]             = samplers;
    j["speculative.types"]    = spec_types;
    j["timings_per_token"]    = timings_per_token;
    j["post_sampling_probs"]  = post_sampling_probs;
    j["backend_sampling"]     = sampling.backend_sampling;
    j["lora"]                 = lora_arr;
    return j;
}

// ---------------------------------------------------------------------------------------------
// Token records, timings and completion bodies

#include <cfloat>
#include <cmath>
#include <ctime>
#include <string_view>

float completion_token_output::logarithm(float p) {
    // log(0) is minus infinity, which JSON cannot carry
    return p == 0.0f ? -FLT_MAX : std::log(p);
}

// Writes one token with its candidates. The flag changes the key names as well as the values:
// plain probabilities go under prob and top_probs, logarithms under logprob and top_logprobs.
json completion_token_output::to_json(bool post_sampling_probs) const {
    json probs_arr = json::array();
    for (const auto & p : probs) {
        // The raw bytes go along because a token can end inside a UTF-8 character, and its text
        // alone could then not be joined correctly by a client. The unsigned type keeps them in 0
        // to 255: "é" gives 195 and 169.
        json e = { { "id", p.tok }, { "token", p.txt }, { "bytes", std::vector<unsigned char>(p.txt.begin(), p.txt.end()) } };
        if (post_sampling_probs) {
            e["prob"] = (double) p.prob;
        } else {
            e["logprob"] = (double) logarithm(p.prob);
        }
        probs_arr.push_back(std::move(e));
    }
    json j = { { "id", tok }, { "token", text_to_send },
               { "bytes", std::vector<unsigned char>(text_to_send.begin(), text_to_send.end()) } };
    if (post_sampling_probs) {
        j["prob"]             = (double) prob;
        j["top_probs"]        = probs_arr;
    } else {
        j["logprob"]          = (double) logarithm(prob);
        j["top_logprobs"]     = probs_arr;
    }
    return j;
}

json completion_token_output::probs_vector_to_json(const std::vector<completion_token_output> & probs,
                                                   bool post_sampling_probs) {
    json arr = json::array();
    for (const auto & p : probs) {
        arr.push_back(p.to_json(post_sampling_probs));
    }
    return arr;
}

// Builds the Completions form: four arrays in which position i describes the same token.
// text_offset0 is where the first token starts in the whole answer.
json completion_token_output::probs_to_json_completions(const std::vector<completion_token_output> & probs,
                                                        size_t text_offset0) {
    json   tokens  = json::array();
    json   logps   = json::array();
    json   tops    = json::array();
    json   offsets = json::array();
    size_t offset  = text_offset0;
    for (const auto & p : probs) {
        tokens.push_back(p.text_to_send);
        logps.push_back((double) logarithm(p.prob));
        json top = json::object();
        for (const auto & c : p.probs) {
            // Candidates are keyed by their text, so when two tokens have the same text the later
            // one replaces the earlier.
            top[c.txt] = (double) logarithm(c.prob);
        }
        tops.push_back(std::move(top));
        offsets.push_back(offset);
        // Offsets count bytes, not characters: starting at 10, the tokens "He" and "llo" get 10
        // and 12.
        offset += p.text_to_send.size();
    }
    return json{ { "tokens", tokens }, { "token_logprobs", logps }, { "top_logprobs", tops }, { "text_offset", offsets } };
}

json result_timings::to_json() const {
    json j = {
        { "cache_n", cache_n },
        { "prompt_n", prompt_n },
        { "prompt_ms", prompt_ms },
        { "prompt_per_token_ms", prompt_per_token_ms },
        { "prompt_per_second", prompt_per_second },
        { "predicted_n", predicted_n },
        { "predicted_ms", predicted_ms },
        { "predicted_per_token_ms", predicted_per_token_ms },
        { "predicted_per_second", predicted_per_second },
    };
    // The draft counts appear only when tokens were drafted, so their absence means that none
    // were.
    if (draft_n > 0) {
        j["draft_n"]          = draft_n;
        j["draft_n_accepted"] = draft_n_accepted;
    }
    return j;
}

static const char * stop_type_name(stop_type s) {
    switch (s) {
        case STOP_TYPE_EOS:   return "eos";
        case STOP_TYPE_WORD:  return "word";
        case STOP_TYPE_LIMIT: return "limit";
        default:              return "none";
    }
}

// Picks the values at slash-separated paths out of obj. The result is flat, with the whole path as
// key: "timings/prompt_n" yields one member of that name, not a nested object. A path that is
// missing, or that leads through anything but an object, is left out without an error.
static json json_get_nested_values(const std::vector<std::string> & paths, const json & obj) {
    json res = json::object();
    for (const auto & path : paths) {
        const json * cur = &obj;
        bool         ok  = true;
        for (const auto & key : common_string_split(path, "/")) {
            if (cur->is_object() && cur->contains(key)) {
                cur = &cur->at(key);
            } else {
                ok = false;
                break;
            }
        }
        if (ok) {
            res[path] = *cur;
        }
    }
    return res;
}


// Chooses the body writer through a member pointer from the dialect, with separate entries for
// streamed and whole answers. The assertion on is_updated guards the order of calls, since
// update() fills in the message and differences that some writers read.
json server_task_result_cmpl_final::to_json() {
    ZARN_ASSERT(is_updated && "update() must be called before to_json()");
    const server_dialect & d    = server_dialect_of(res_type);
    const auto             body = stream ? d.final_stream_body : d.final_body;
    ZARN_ASSERT(body != nullptr && "the response type has no completion body");
    return (this->*body)();
}

// The native body of a finished completion, also embedded as __verbose in the OpenAI bodies. Its
// stop member is true, while native partial chunks carry false, which is how a reader recognises
// the end.
json server_task_result_cmpl_final::to_json_non_oaicompat() {
    json res = {
        { "index", index },
        { "content", content },
        { "tokens", tokens },
        { "id_slot", id_slot },
        { "stop", true },
        { "model", oaicompat_model },
        { "tokens_predicted", n_decoded },
        { "tokens_evaluated", n_prompt_tokens },
        { "generation_settings", generation_params.to_json() },
        { "prompt", prompt },
        { "has_new_line", has_new_line },
        { "truncated", truncated },
        { "stop_type", stop_type_name(stop) },
        { "stopping_word", stopping_word },
        { "tokens_cached", n_tokens_cached },
        { "timings", timings.to_json() },
    };
    // In a stream the probabilities go out with the partial chunks, so the final one does not
    // repeat them.
    if (!stream && !probs_output.empty()) {
        res["completion_probabilities"] = completion_token_output::probs_vector_to_json(probs_output, post_sampling_probs);
    }
    // Without requested fields the full body is returned. The selection also applies when this
    // body is embedded as __verbose.
    return response_fields.empty() ? res : json_get_nested_values(response_fields, res);
}

json server_task_result_cmpl_final::usage_json_oaicompat() const {
    return json{
        { "completion_tokens", n_decoded },
        { "prompt_tokens", n_prompt_tokens },
        { "total_tokens", (int64_t) n_decoded + (int64_t) n_prompt_tokens },
        { "prompt_tokens_details", { { "cached_tokens", n_prompt_tokens_cache } } },
    };
}

json server_task_result_cmpl_final::to_json_oaicompat() {
    const std::time_t t        = std::time(nullptr);
    json              logprobs = nullptr;
    if (!stream && !probs_output.empty()) {
        // This body carries the whole text, so the offsets start at 0.
        logprobs = completion_token_output::probs_to_json_completions(probs_output, 0);
    }
    // Only an end token or a stop word counts as a normal end; any other stop type, including
    // none, is reported as length.
    const char * finish = stop == STOP_TYPE_WORD || stop == STOP_TYPE_EOS ? "stop" : "length";
    return oaicompat_body(
        json::array({ { { "text", content }, { "index", index }, { "logprobs", logprobs }, { "finish_reason", finish } } }),
        "text_completion", t);
}

// The envelope shared by the whole-answer Completions and Chat Completions bodies; callers supply
// the choices, the object name and the time.
json server_task_result_cmpl_final::oaicompat_body(json choices, const char * object, std::time_t created) {
    json res = {
        { "choices", std::move(choices) },
        { "created", (int64_t) created },
        { "model", oaicompat_model },
        { "system_fingerprint", vomba_build_info() },
        { "object", object },
        { "usage", usage_json_oaicompat() },
        { "id", oaicompat_cmpl_id },
    };
    if (verbose) {
        res["__verbose"] = to_json_non_oaicompat();
    }
    // A negative prompt_n means there are no timings to send. Zero still passes, as in the other
    // OpenAI bodies.
    if (timings.prompt_n >= 0) {
        res["timings"] = timings.to_json();
    }
    return res;
}


json server_task_result_cmpl_partial::to_json() {
    ZARN_ASSERT(is_updated && "update() must be called before to_json()");
    // An empty result renders as JSON null, so a caller has to check for that before treating the
    // value as a chunk.
    if (is_empty) {
        return nullptr;
    }
    const auto body = server_dialect_of(res_type).partial_body;
    ZARN_ASSERT(body != nullptr && "the response type has no completion body");
    return (this->*body)();
}

json server_task_result_cmpl_partial::to_json_non_oaicompat() {
    json res = {
        { "index", index },
        { "content", content },
        { "tokens", tokens },
        { "stop", false },
        { "id_slot", id_slot },
        { "tokens_predicted", n_decoded },
        { "tokens_evaluated", n_prompt_tokens },
    };
    // Here the count must be above zero, unlike in the OpenAI bodies. append_native_frame() relies
    // on the same condition, so the two have to change together.
    if (timings.prompt_n > 0) {
        res["timings"] = timings.to_json();
    }
    if (is_progress) {
        res["prompt_progress"] = { { "total", progress.total }, { "cache", progress.cache },
                                   { "processed", progress.processed }, { "time_ms", progress.time_ms } };
    }
    if (!prob_output.probs.empty()) {
        res["completion_probabilities"] = completion_token_output::probs_vector_to_json({ prob_output }, post_sampling_probs);
    }
    return res;
}

// Writes a plain native chunk straight into out as a complete server-sent event, without building
// a JSON object first. It handles only chunks with no progress, timings or probabilities; for the
// rest it returns false with out untouched, and the chunk has to be rendered through to_json().
// Its members mirror to_json_non_oaicompat(), so a field added there must be added here too.
bool server_task_result_cmpl_partial::append_native_frame(std::string & out) const {
    using namespace std::string_view_literals;
    ZARN_ASSERT(is_updated && "update() must be called before to_json()");
    if (res_type != TASK_RESPONSE_TYPE_NONE || is_empty || is_progress || timings.prompt_n > 0 ||
        !prob_output.probs.empty()) {
        return false;
    }
    out += "data: {\"index\":"sv;
    server_json_append_int(out, (int64_t) index);
    out += ",\"content\":"sv;
    // No quotes are written around this call, so the helper has to supply them along with the
    // escaping.
    server_json_append_string(out, content);
    out += ",\"tokens\":["sv;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        server_json_append_int(out, tokens[i]);
    }
    out += "],\"stop\":false,\"id_slot\":"sv;
    server_json_append_int(out, id_slot);
    out += ",\"tokens_predicted\":"sv;
    server_json_append_int(out, n_decoded);
    out += ",\"tokens_evaluated\":"sv;
    server_json_append_int(out, n_prompt_tokens);
    // The blank line ends the event. A chunk with content "Hi", token 5, slot 1 and counts 2 and 7
    // reads data:
    // {"index":0,"content":"Hi","tokens":[5],"stop":false,"id_slot":1,"tokens_predicted":2,"tokens_evaluated":7}.
    out += "}\n\n"sv;
    return true;
}

json server_task_result_cmpl_partial::to_json_oaicompat() {
    const std::time_t t        = std::time(nullptr);
    json              logprobs = nullptr;
    if (!prob_output.probs.empty()) {
        // A chunk holds only its own piece of text, so text_offset places it within the whole
        // answer; starting at 0 would give each chunk the offsets of the first.
        logprobs = completion_token_output::probs_to_json_completions({ prob_output }, text_offset);
    }
    json res = {
        { "choices", json::array({ { { "text", content }, { "index", index }, { "logprobs", logprobs }, { "finish_reason", nullptr } } }) },
        { "created", (int64_t) t },
        { "model", oaicompat_model },
        { "system_fingerprint", vomba_build_info() },
        { "object", "text_completion" },
        { "id", oaicompat_cmpl_id },
    };
    if (verbose) {
        res["__verbose"] = to_json_non_oaicompat();
    }
    if (timings.prompt_n >= 0) {
        res["timings"] = timings.to_json();
    }
    if (is_progress) {
        res["prompt_progress"] = { { "total", progress.total }, { "cache", progress.cache },
                                   { "processed", progress.processed }, { "time_ms", progress.time_ms } };
    }
    return res;
}
