/*
 * Turns HTTP requests into tasks on the server's queue and their results into one JSON answer or a
 * server-sent-event stream. A handler first creates its response, which may wait for a sleeping
 * server, then parses the body and hands both to the shared completion path. That path tokenizes
 * the prompts, builds one task per prompt with child tasks for further choices, and posts them
 * through the response's reader. It then blocks until all results are in, or installs a callback
 * that produces the stream piece by piece. Bad input found before that point is thrown as
 * std::invalid_argument, while later errors become stream events.
 */
#include "server-routes.h"

#include "server-chat.h"
#include "server-dialect.h"
#include "server-schema.h"

#include "json-body.h"
#include "log.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <unordered_set>

// The function name is padded and cut to 12 characters. The format needs at least one argument
// after it, so a fixed text is passed through "%s".
#define SRV_DBG(fmt, ...) LOG_DBG("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

server_res_generator::server_res_generator(server_queue & queue_tasks, server_response & queue_results,
                                           int sleep_idle_seconds, bool bypass_sleep) :
    rd(queue_tasks, queue_results, 1), queue_tasks(queue_tasks) {
    // A negative idle time means no hold is taken; zero still takes one.
    if (!bypass_sleep && sleep_idle_seconds >= 0) {
        queue_tasks.wait_and_hold_sleep();
        // Set after the wait has returned, so that the destructor releases just what was really
        // acquired.
        holds_sleep = true;
    }
}

// The reader is stopped while the hold is still in place, so the hold covers the whole life of the
// request's tasks.
server_res_generator::~server_res_generator() {
    rd.stop();
    if (holds_sleep) {
        queue_tasks.release_sleep();
    }
}

// Only the object form of logit_bias is checked; an absent member or another form passes through
// untouched.
void server_check_logit_bias_ids(const json & body, const vomba_vocab * vocab) {
    if (!body.is_object() || !body.contains("logit_bias") || !body.at("logit_bias").is_object()) {
        return;
    }
    for (const auto & [key, val] : body.at("logit_bias").items()) {
        (void) val;
        char *          end = nullptr;
        // The end pointer tells a whole number from a prefix: "12a" stops at the 'a' and is
        // refused. With a vocabulary of 32000 tokens, "31999" passes, while "32000" and "-1" do
        // not.
        const long long id  = std::strtoll(key.c_str(), &end, 10);
        // strtoll saturates past 64 bits, which still lands outside
        if (key.empty() || end == nullptr || *end != '\0' || id < 0 || id >= vomba_vocab_n_tokens(vocab)) {
            throw std::invalid_argument("logit_bias key '" + key + "' is not a token id of the vocabulary (0 to " +
                                        std::to_string(vomba_vocab_n_tokens(vocab) - 1) + ")");
        }
    }
}

namespace {

// Several choices of one request share one usage: each choice's own is taken out and the total (every
// choice's tokens, each prompt once) is answered once, after the last choice.
struct usage_total {
    bool                        merge = false; // several choices of a dialect that merges them
    bool                        seen  = false; // a choice carried usage
    std::unordered_set<int32_t> prompt_ids;    // the first choice of each prompt
    int64_t                     n_completion = 0;
    int64_t                     n_prompt     = 0;
    int64_t                     n_cached     = 0;
    json                        chunk_head;    // created, id, model, fingerprint and object of the last usage

    // Two prompts of 10 and 20 tokens with two choices each, all decoding 5 tokens, give 20
    // completion and 30 prompt tokens. The second choices have ids outside prompt_ids, so their
    // prompt is not counted again.
    void add(const server_task_result & r) {
        // Partial results pass through here as well and add nothing; the counts come from final
        // results.
        const auto * f = dynamic_cast<const server_task_result_cmpl_final *>(&r);
        if (f == nullptr) {
            return;
        }
        n_completion += f->n_decoded;
        if (prompt_ids.count(f->id) > 0) {
            n_prompt += f->n_prompt_tokens;
            n_cached += f->n_prompt_tokens_cache;
        }
    }

    // Cached tokens are a detail of the prompt count and are not added to the total.
    json usage() const {
        return json{
            { "completion_tokens", n_completion },
            { "prompt_tokens", n_prompt },
            { "total_tokens", n_completion + n_prompt },
            { "prompt_tokens_details", { { "cached_tokens", n_cached } } },
        };
    }

    // Takes the usage out of one streamed result: a chunk of its own goes, a usage member is erased.
    void strip(json & j) {
        // Each call starts a new head, so the last usage seen wins. Members the chunk lacks are
        // left out rather than set to null.
        auto take = [this](const json & c) {
            seen       = true;
            chunk_head = json::object();
            for (const char * k : { "created", "id", "model", "system_fingerprint", "object", "timings" }) {
                if (c.contains(k)) chunk_head[k] = c.at(k);
            }
        };
        if (j.is_array()) {
            json kept = json::array();
            for (auto & c : j) {
                // A missing choices member counts as empty. An element whose usage sits beside
                // non-empty choices is kept as it is.
                if (c.is_object() && c.contains("usage") && c.value("choices", json::array()).empty()) {
                    take(c);
                    continue;
                }
                kept.push_back(std::move(c));
            }
            // This can leave an empty array, for which the caller writes no frame.
            j = std::move(kept);
        } else if (j.is_object() && j.contains("usage")) {
            take(j);
            j.erase("usage");
        }
    }

    // Timings are skipped in the loop and set last, so they are inserted after usage.
    json final_chunk() const {
        json c = { { "choices", json::array() } };
        for (const auto & [k, v] : chunk_head.items()) {
            if (k != "timings") c[k] = v;
        }
        c["usage"] = usage();
        if (chunk_head.contains("timings")) c["timings"] = chunk_head.at("timings");
        return c;
    }
};

} // namespace

json server_parse_body(const std::string & body) {
    try {
        return common_json_parse_client(body);
    } catch (const std::invalid_argument & e) {
        // Rethrown as the same type, so callers treat it like other bad input while the message
        // says which step failed.
        throw std::invalid_argument(std::string("Failed to parse JSON: ") + e.what());
    }
}

// Takes ownership of the response and gives it back on each return. If something throws, the
// response is destroyed on the way out, which stops its reader and releases its hold on sleep.
server_http_res_ptr server_routes::handle_completions_impl(std::unique_ptr<server_res_generator> res, const json & data,
                                                           task_response_type res_type, const server_http_req & req,
                                                           const server_media_files & files) {
    const server_error_shape shape = server_dialect_of(res_type).error_shape;
    if (params.embedding) {
        server_set_error(*res,
                         format_error_response("This server only computes embeddings (it was started with `--embeddings`)",
                                               ERROR_TYPE_NOT_SUPPORTED),
                         shape);
        return res;
    }
    if (!data.is_object() || !data.contains("prompt")) {
        throw std::invalid_argument("\"prompt\" is required");
    }
    res->set_req(req);
    const vomba_vocab * vocab   = ctx_server.get_vocab();
    // One id for the whole request: all its prompts and choices carry it.
    const std::string   cmpl_id = server_dialect_of(res_type).cmpl_id_prefix + random_string();
    std::vector<server_tokens> prompts;
    if (!files.empty()) {
        // Files go with one text prompt that holds their markers, so an array of prompts is
        // refused here.
        if (ctx_server.get_mtmd() == nullptr || !data.at("prompt").is_string()) {
            throw std::invalid_argument("media input needs a multimodal projector (--mmproj)");
        }
        prompts.push_back(server_tokenize_mtmd(ctx_server.get_mtmd(), data.at("prompt").get<std::string>(), files));
    } else {
        prompts = server_tokenize_prompts(vocab, ctx_server.get_mtmd(), data.at("prompt"), true, true);
    }
    common_chat_msg_delimiters delimiters = common_chat_msg_delimiters_parse(json_value(data, "message_delimiters", json::array()));
    // Done once before the loop, since the same delimiters are searched in each prompt.
    delimiters.tokenize(vocab);

    std::vector<server_task> tasks;
    int32_t                  ping_interval_s = params.sse_ping_interval;
    for (auto & prompt : prompts) {
        task_params p = server_schema::eval_vomba_cmpl_schema(vocab, params, meta->slot_n_ctx, meta->logit_bias_eog, data);
        p.res_type          = res_type;
        p.oaicompat_cmpl_id = cmpl_id;
        p.oaicompat_model   = json_value(data, "model", meta->model_name);
        // The same body is evaluated for each prompt; the server-wide interval remains if there
        // are no prompts.
        ping_interval_s     = p.sse_ping_interval;
        const int32_t id_slot = json_value(data, "id_slot", -1);
        server_task task(SERVER_TASK_TYPE_COMPLETION);
        task.id      = ctx_server.queue_tasks().get_new_id();
        task.tokens  = std::move(prompt);
        task.params  = p;
        // The spans are searched in task.tokens because prompt has been moved from, and stored in
        // task.params because p was already copied.
        task.params.message_spans = task.tokens.find_message_spans(delimiters).spans;
        task.id_slot = id_slot;
        // further choices share the prompt the first one decodes
        for (int32_t k = 1; k < p.n_cmpl; ++k) {
            task.add_child(task.id, ctx_server.queue_tasks().get_new_id());
        }
        tasks.push_back(std::move(task));
    }
    // Counted here because the tasks are moved away when they are posted.
    const size_t n_tasks = server_task::get_list_id(tasks).size();
    const bool   stream  = json_value(data, "stream", false);
    // Shared ownership, because the stream callback goes on using the totals after this function
    // has returned.
    auto         total   = std::make_shared<usage_total>();
    total->merge         = n_tasks > 1 && server_dialect_of(res_type).merges_choices;
    for (const auto & t : tasks) {
        // Just the parents' ids go in, which is how a prompt is counted once however many choices
        // it has.
        total->prompt_ids.insert(t.id);
    }
    res->rd.post_tasks(std::move(tasks));

    const std::function<bool()> & should_stop = req.should_stop;

    if (!stream) {
        auto all = res->rd.wait_for_all(should_stop);
        // The client is gone or the server is stopping, so the response goes back without a body.
        if (all.is_terminated) {
            return res;
        }
        // One failed task replaces the whole answer; results of the others are not sent.
        if (all.error) {
            server_set_error(*res, all.error->to_json(), shape);
            return res;
        }
        json out;
        if (n_tasks == 1) {
            out = all.results[0]->to_json();
        } else if (server_dialect_of(res_type).merges_choices) {
            // The first result serves as the envelope: its id, model and the like stay, while
            // choices and usage are replaced by those of all results.
            out            = all.results[0]->to_json();
            json choices   = json::array();
            for (auto & r : all.results) {
                choices.push_back(r->to_json()["choices"][0]);
                total->add(*r);
            }
            out["choices"] = choices;
            out["usage"]   = total->usage();
        } else {
            // Without merging, several results are answered as a plain array of complete objects.
            out = json::array();
            for (auto & r : all.results) {
                out.push_back(r->to_json());
            }
        }
        res->data = safe_json_to_str(out);
        return res;
    }

    // the stream starts at once, without waiting for a first result: a task queued behind busy slots
    // would otherwise leave the client without even headers; an error from then on is a stream event
    res->content_type = "text/event-stream";
    // the frames of one result, with its usage held back when several choices share one
    // appended to out; a plain native token is written straight, without the tree
    auto frame = [res_type, total](server_task_result & r, std::string & out) {
        // The shortcut is closed to merged choices, whose JSON must be built so that usage can be
        // taken out. If it declines, the result takes the general path below.
        if (!total->merge) {
            const auto * p = dynamic_cast<const server_task_result_cmpl_partial *>(&r);
            if (p != nullptr && p->append_native_frame(out)) {
                return;
            }
        }
        json j = r.to_json();
        if (total->merge) {
            total->add(r);
            total->strip(j);
        }
        // A result that held nothing but usage is empty by now and writes no frame; the stream
        // simply goes on.
        if (!j.is_null() && !(j.is_array() && j.empty())) {
            out += server_stream_frame(res_type, j);
        }
    };
    // A raw pointer, since the callback is stored in the very object it points to and ownership
    // leaves with the return.
    server_res_generator * gen = res.get();
    // Each call fills out with the next piece. True asks for another call; false ends the stream,
    // though out may still hold a last piece.
    gen->set_next([gen, res_type, ping_interval_s, frame, total](std::string & out) -> bool {
        try {
            if (gen->should_stop()) {
                return false;
            }
            if (!gen->data.empty()) {
                out.swap(gen->data);
                // After the swap, data holds the former content of out, which would be sent on the
                // next call if it stayed.
                gen->data.clear();
                return true;
            }
            if (!gen->rd.has_next()) {
                // The merged usage comes after the last choice and before the end marker, and only
                // if a choice carried usage to begin with.
                out = total->merge && total->seen ? server_stream_frame(res_type, total->final_chunk()) : std::string();
                out += server_stream_end(res_type);
                return false;
            }
            // a silent stream gets a comment now and then, so that proxies and clients keep it open
            struct wait_state {
                server_res_generator * gen;
                // Taken anew on each call, so the interval measures silence since the last piece,
                // pings included.
                int64_t                t_start;
                int32_t                ping_interval_s;
                bool                   ping_due;
            } w{ gen, zarn_time_ms(), ping_interval_s, false };
            // one captured pointer: the check is made without an allocation every event
            server_task_result_ptr r = gen->rd.next([ws = &w] {
                if (ws->gen->should_stop()) return true;
                // With an interval of 30, a ping is due after more than 30000 ms; zero or less
                // turns pings off. The cast comes before the multiplication, which could overflow
                // 32 bits for large intervals.
                if (ws->ping_interval_s <= 0 || zarn_time_ms() - ws->t_start <= (int64_t) ws->ping_interval_s * 1000) {
                    return false;
                }
                // Stopping the wait for a ping and for a cancelled request looks the same to the
                // reader; this flag tells them apart afterwards.
                ws->ping_due = true;
                return true;
            });
            if (w.ping_due) {
                SRV_DBG("%s", "sending SSE ping\n");
                // A line that starts with a colon is a comment in server-sent events, which
                // clients ignore.
                out = ":\n\n";
                return true;
            }
            // No result and no ping due means that the wait was stopped, so the stream ends
            // without an end marker.
            if (r == nullptr) {
                return false;
            }
            if (r->is_error()) {
                out = server_stream_error(res_type, r->to_json());
                return false;
            }
            // The frame is appended, so whatever the caller left in out must go first.
            out.clear();
            frame(*r, out);
            return true;
        } catch (const std::exception & e) {
            // for example output that does not parse as the chat format expects
            out = server_stream_error(res_type, format_error_response(e.what(), ERROR_TYPE_SERVER));
            return false;
        }
    });
    return res;
}

std::unique_ptr<server_res_generator> server_routes::create_response(bool bypass_sleep) {
    return std::make_unique<server_res_generator>(ctx_server.queue_tasks(), ctx_server.queue_results(),
                                                  params.sleep_idle_seconds, bypass_sleep);
}

// "created" is the time of this call, not of the model, and n_ctx is the context of one slot.
json server_routes::get_model_info() const {
    return json{
        { "id", meta->model_name },
        { "aliases", meta->aliases },
        { "tags", meta->tags },
        { "object", "model" },
        { "created", (int64_t) std::time(nullptr) },
        { "owned_by", "vombakit" },
        { "meta",
          {
              { "vocab_type", (uint32_t) meta->vocab_type },
              { "n_vocab", meta->n_vocab },
              { "n_ctx", meta->slot_n_ctx },
              { "n_ctx_train", meta->n_ctx_train },
              { "n_embd", meta->n_embd },
              { "n_params", meta->n_params },
              { "size", meta->model_size },
              { "ftype", meta->model_ftype },
          } },
    };
}

// Both references must outlive this object. meta stays null here and must be set before a handler
// that reads it is called.
server_routes::server_routes(const common_params & params, server_context & ctx_server) :
    params(params), ctx_server(ctx_server) {}


// Bypasses the wait, so a health check neither blocks on a sleeping server nor keeps it awake.
server_http_res_ptr server_routes::get_health(const server_http_req &) {
    auto res  = create_response(true);
    res->data = safe_json_to_str(json{ { "status", "ok" } });
    return res;
}

server_http_res_ptr server_routes::post_completions(const server_http_req & req) {
    // Created before parsing, so even a malformed body first waits for a sleeping server.
    auto res = create_response();
    return handle_completions_impl(std::move(res), server_parse_body(req.body), TASK_RESPONSE_TYPE_NONE, req);
}

server_http_res_ptr server_routes::post_completions_oai(const server_http_req & req) {
    auto       res  = create_response();
    const json body = server_parse_body(req.body);
    // Needs the vocabulary, hence the response, with its wait for the model, is created first.
    server_check_logit_bias_ids(body, ctx_server.get_vocab());
    return handle_completions_impl(std::move(res), body, TASK_RESPONSE_TYPE_OAI_CMPL, req);
}

server_http_res_ptr server_routes::post_chat_completions(const server_http_req & req) {
    auto res  = create_response();
    json body = server_parse_body(req.body);
    server_check_logit_bias_ids(body, ctx_server.get_vocab());
    server_media_files files;
    // Rendering also fills files, which must be passed on with the prompt that holds their
    // markers.
    const json         data = render_chat(body, files);
    return handle_completions_impl(std::move(res), data, TASK_RESPONSE_TYPE_OAI_CHAT, req, files);
}

// Answers from meta alone and so bypasses the wait. The one model is listed twice, under "models"
// and under "data", for clients that expect either shape.
server_http_res_ptr server_routes::get_models(const server_http_req &) {
    auto res = create_response(true);
    json caps = meta->has_mtmd ? json::array({ "completion", "multimodal" }) : json::array({ "completion" });
    json body = {
        { "models", json::array({ {
                        { "name", meta->model_name },
                        { "model", meta->model_name },
                        { "modified_at", "" },
                        { "size", "" },
                        { "digest", "" },
                        { "type", "model" },
                        { "description", "" },
                        { "tags", json::array({ "" }) },
                        { "capabilities", caps },
                        { "parameters", "" },
                        { "details",
                          {
                              { "parent_model", "" },
                              { "format", "vorf" },
                              { "family", "" },
                              { "families", json::array({ "" }) },
                              { "parameter_size", "" },
                              { "quantization_level", "" },
                          } },
                    } }) },
        { "object", "list" },
        { "data", json::array({ get_model_info() }) },
    };
    res->data = safe_json_to_str(body);
    return res;
}
