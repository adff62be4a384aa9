// Route handlers that are not chat: embeddings, rerank, infill, tokenize and detokenize, slot files,
// adapter scales, metrics and properties.

#include "server-dialect.h"
#include "server-outputs.h"
#include "server-chat.h"
#include "server-routes.h"
#include "server-schema.h"

#include "log.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// Answers the non-chat requests of the server. Most handlers check the server's switches first,
// then the body, and then post one or more tasks to the loop and wait for the results on the
// response's own reader. The helpers write the error or leave the response empty when the client
// is gone, so a handler that gets null or false just returns its response. Infill builds a token
// prompt and joins the common completion path, while tokenizing, detokenizing and the properties
// need no task at all. Metrics and slots read the same snapshot of the loop.
#define SRV_DBG(fmt, ...) LOG_DBG("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

namespace {

void answer_error(server_http_res & res, const std::string & msg, error_type type) {
    server_set_error(res, format_error_response(msg, type));
}

// Sets the success status together with the body. Failures go through answer_error or
// server_set_error instead.
void answer(server_http_res & res, const json & body) {
    res.status = 200;
    res.data   = safe_json_to_str(body);
}

// One task through the response's reader: the result, or null after answering (client gone, error).
server_task_result_ptr post_and_wait(server_res_generator & res, server_task && task, bool front,
                                     const server_http_req & req) {
    // With front set, the task goes ahead of those already queued; the metrics snapshot uses this
    // so that it need not wait behind them.
    res.rd.post_task(std::move(task), front);
    server_task_result_ptr r = res.rd.next(req.should_stop);
    // An error result is written to the response here and turned into null. Callers therefore have
    // one case to test and must not write an answer of their own after it.
    if (r != nullptr && r->is_error()) {
        server_set_error(res, r->to_json());
        return nullptr;
    }
    return r;
}

// Every task through the response's reader, each result (of type R) as JSON in out, in task order;
// false after answering (client gone, error).
template <typename R>
bool post_and_collect(server_res_generator & res, std::vector<server_task> && tasks, const server_http_req & req,
                      json & out) {
    res.rd.post_tasks(std::move(tasks));
    auto all = res.rd.wait_for_all(req.should_stop);
    // Termination is tested first: if the wait was cut short there is no full set of results to
    // convert, and nobody is left to read an error.
    if (all.is_terminated) {
        return false;
    }
    if (all.error) {
        server_set_error(res, all.error->to_json());
        return false;
    }
    out = json::array();
    for (auto & r : all.results) {
        // The assertion ties the task type to the result type the caller named. A mismatch is a
        // programming error, not something a request can be answered with.
        ZARN_ASSERT(dynamic_cast<R *>(r.get()) != nullptr);
        out.push_back(r->to_json());
    }
    return true;
}

// A snapshot of the loop's counters and slots, taken ahead of queued work; null after answering.
std::unique_ptr<server_task_result_metrics> metrics_snapshot(server_res_generator & res, server_queue & queue,
                                                             const server_http_req & req) {
    server_task task(SERVER_TASK_TYPE_METRICS);
    task.id                  = queue.get_new_id();
    server_task_result_ptr r = post_and_wait(res, std::move(task), true, req);
    if (r == nullptr) {
        return nullptr;
    }
    // Ownership changes hands in steps: cast, check the cast, release the base pointer, wrap the
    // derived one. Releasing before the check would lose the only owner if the cast gave null.
    auto * m = dynamic_cast<server_task_result_metrics *>(r.get());
    ZARN_ASSERT(m != nullptr);
    r.release();
    return std::unique_ptr<server_task_result_metrics>(m);
}

// %g with its default precision, as a Prometheus scraper reads it; what is not finite is 0.
std::string metric_number(double v) {
    // Covers NaN and both infinities, which would otherwise be printed as words.
    if (!std::isfinite(v)) {
        v = 0.0;
    }
    char buf[64];
    // %g keeps six significant digits, so 1234567 is written as 1.23457e+06 and large counters are
    // rounded in the output.
    snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

// Decimal digits after optional space and sign, the rest ignored; false without digits or out of range.
bool parse_slot_id(const std::string & text, int32_t & out) {
    const char * s   = text.c_str();
    char *       end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look out of range.
    errno            = 0;
    const long v     = std::strtol(s, &end, 10);
    // "12abc" gives 12 and " -3" gives -3, while "abc" leaves end at s and fails. The explicit
    // bounds matter where long is 64 bits wide: 3000000000 fits there but not in int32_t. On
    // failure out keeps its value.
    if (end == s || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    out = (int32_t) v;
    return true;
}

} // namespace

server_http_res_ptr server_routes::handle_embeddings_impl(const server_http_req & req, task_response_type res_type) {
    auto res = create_response();
    if (!params.embedding) {
        answer_error(*res, "This server does not support embeddings. Start it with `--embeddings`",
                     ERROR_TYPE_NOT_SUPPORTED);
        return res;
    }
    // This looks at the response type the route passed in, before the body is read. The OpenAI
    // route thus refuses pooling type none even for a body that uses "content".
    if (server_dialect_of(res_type).embd_oai && meta->pooling_type == VOMBA_POOLING_TYPE_NONE) {
        answer_error(*res, "Pooling type 'none' is not OAI compatible. Please use a different pooling type",
                     ERROR_TYPE_INVALID_REQUEST);
        return res;
    }
    const json body = server_parse_body(req.body);
    json       prompt;
    // "input" wins when both fields are present, and then the response type of the route stands.
    if (body.is_object() && body.contains("input")) {
        prompt = body.at("input");
    } else if (body.is_object() && body.contains("content")) {
        prompt   = body.at("content");
        res_type = TASK_RESPONSE_TYPE_NONE; // the native field asks for the native answer
    } else {
        answer_error(*res, "\"input\" or \"content\" must be provided", ERROR_TYPE_INVALID_REQUEST);
        return res;
    }
    bool use_base64 = false;
    if (body.contains("encoding_format")) {
        const json & f = body.at("encoding_format");
        // Comparing JSON values works for any type, so a number or null matches neither name and
        // is refused like an unknown string.
        if (f == "base64") {
            use_base64 = true;
        } else if (f != "float") {
            answer_error(*res, "The format to return the embeddings in. Can be either float or base64",
                         ERROR_TYPE_INVALID_REQUEST);
            return res;
        }
    }
    std::vector<server_tokens> inputs = server_tokenize_prompts(ctx_server.get_vocab(), ctx_server.get_mtmd(), prompt, true, true);
    // All inputs are checked before the first task is posted, so one bad input rejects the request
    // without leaving work for the others in the queue.
    for (const auto & t : inputs) {
        if (t.empty()) {
            answer_error(*res, "Input content cannot be empty", ERROR_TYPE_INVALID_REQUEST);
            return res;
        }
        if (t.has_media() && !meta->embd_can_split) {
            answer_error(*res, "image input to embeddings needs last-token pooling (--pooling last) over a model with a cache",
                         ERROR_TYPE_INVALID_REQUEST);
            return res;
        }
    }
    int32_t embd_normalize = params.embd_normalize;
    // The request may override the server's normalization setting; without the field each task
    // gets the server's value.
    if (body.contains("embd_normalize")) {
        embd_normalize = json_value(body, "embd_normalize", embd_normalize);
        if (meta->pooling_type == VOMBA_POOLING_TYPE_NONE) {
            SRV_DBG("embd_normalize is not supported by pooling type %d, ignoring it\n", meta->pooling_type);
        }
    }

    std::vector<server_task> tasks;
    // Each input becomes a task with an id of its own. Its tokens are moved into the task, so
    // inputs must not be read after this loop.
    for (auto & t : inputs) {
        server_task task(SERVER_TASK_TYPE_EMBEDDING);
        task.id                    = ctx_server.queue_tasks().get_new_id();
        task.tokens                = std::move(t);
        // Uses the type as it stands now, which a body with "content" has switched to the native
        // one.
        task.params.res_type       = res_type;
        task.params.embd_normalize = embd_normalize;
        tasks.push_back(std::move(task));
    }
    json out;
    if (!post_and_collect<server_task_result_embd>(*res, std::move(tasks), req, out)) {
        return res;
    }
    // The native answer is the collected array as it is. The OpenAI form wraps it with the model
    // name, and use_base64 has an effect there alone.
    if (server_dialect_of(res_type).embd_oai) {
        out = format_embeddings_response_oaicompat(body, meta->model_name, out, use_base64);
    }
    answer(*res, out);
    return res;
}

server_http_res_ptr server_routes::handle_slots_action(const server_http_req & req, int32_t id_slot,
                                                       server_task_type type) {
    auto        res = create_response();
    server_task task(type);
    task.id                  = ctx_server.queue_tasks().get_new_id();
    task.id_slot             = id_slot; // a deferred action comes back when this slot is released
    task.slot_action.slot_id = id_slot;
    // Erasing touches no file, so its body is not even parsed. Saving and restoring need a file
    // name, and at() throws when it is missing.
    if (type != SERVER_TASK_TYPE_SLOT_ERASE) {
        const json        body     = server_parse_body(req.body);
        const std::string filename = body.at("filename").get<std::string>();
        // a name from the client is a path: only a plain file name stays inside the slot folder
        if (!common_fs_validate_filename(filename, false)) {
            answer_error(*res, "Invalid filename", ERROR_TYPE_INVALID_REQUEST);
            return res;
        }
        // The folder and the name are joined as plain strings, so the configured path has to end
        // with its separator: "slots/" and "a.bin" give "slots/a.bin".
        task.slot_action.filename = filename;
        task.slot_action.filepath = params.slot_save_path + filename;
    }
    server_task_result_ptr r = post_and_wait(*res, std::move(task), false, req);
    if (r != nullptr) {
        answer(*res, r->to_json());
    }
    return res;
}

server_http_res_ptr server_routes::post_embeddings(const server_http_req & req) {
    return handle_embeddings_impl(req, TASK_RESPONSE_TYPE_NONE);
}
server_http_res_ptr server_routes::post_embeddings_oai(const server_http_req & req) {
    return handle_embeddings_impl(req, TASK_RESPONSE_TYPE_OAI_EMBD);
}

server_http_res_ptr server_routes::post_rerank(const server_http_req & req) {
    auto res = create_response();
    // Both settings are needed: embedding mode alone is not enough, since the score comes from
    // rank pooling.
    if (!params.embedding || params.pooling != VOMBA_POOLING_TYPE_RANK) {
        answer_error(*res, "This server does not support reranking. Start it with `--reranking`",
                     ERROR_TYPE_NOT_SUPPORTED);
        return res;
    }
    const json body   = server_parse_body(req.body);
    // The presence of "texts" decides the answer format, even when the documents themselves are
    // read from "documents".
    const bool is_tei = body.is_object() && body.contains("texts");
    if (!body.is_object() || !body.contains("query")) {
        answer_error(*res, "\"query\" must be provided", ERROR_TYPE_INVALID_REQUEST);
        return res;
    }
    if (!body.at("query").is_string()) {
        answer_error(*res, "\"query\" must be a string", ERROR_TYPE_INVALID_REQUEST);
        return res;
    }
    const std::string        query = body.at("query").get<std::string>();
    std::vector<std::string> documents;
    // Reads a whole string array or nothing. For ["a", 5] the "a" already stored is cleared again,
    // so a failed first key leaves no entries behind for the second.
    auto read_list = [&body](const char * key, std::vector<std::string> & out) {
        if (!body.contains(key) || !body.at(key).is_array()) {
            return false;
        }
        for (const auto & d : body.at(key)) {
            if (!d.is_string()) {
                out.clear();
                return false;
            }
            out.push_back(d.get<std::string>());
        }
        return true;
    };
    // "texts" is tried when "documents" is missing or malformed. Its own result can be ignored,
    // because a failure leaves the list empty for the next check. An empty "documents" array
    // counts as read, so "texts" is then not consulted.
    if (!read_list("documents", documents)) {
        read_list("texts", documents);
    }
    if (documents.empty()) {
        answer_error(*res, "\"documents\" must be a non-empty string array", ERROR_TYPE_INVALID_REQUEST);
        return res;
    }
    // By default every document is returned. Zero passes the check below; a negative count does
    // not.
    const int32_t top_n = json_value(body, "top_n", (int) documents.size());
    if (top_n < 0) {
        answer_error(*res, "\"top_n\" must not be negative", ERROR_TYPE_INVALID_REQUEST);
        return res;
    }

    const vomba_context * ctx = ctx_server.get_vomba_context();
    std::vector<server_task> tasks;
    // Each query and document pair is scored by its own task. Results come back in task order, so
    // the rank at position i belongs to documents[i], which the formatter receives alongside.
    for (const auto & doc : documents) {
        server_task task(SERVER_TASK_TYPE_RERANK);
        task.id     = ctx_server.queue_tasks().get_new_id();
        task.tokens = format_prompt_rerank(vomba_get_model(ctx), ctx_server.get_vocab(), nullptr, query, doc);
        tasks.push_back(std::move(task));
    }
    json ranks;
    if (!post_and_collect<server_task_result_rerank>(*res, std::move(tasks), req, ranks)) {
        return res;
    }
    answer(*res, format_response_rerank(body, meta->model_name, ranks, is_tei, documents, top_n));
    return res;
}

server_http_res_ptr server_routes::post_infill(const server_http_req & req) {
    auto res = create_response();
    std::string missing;
    // A token value of -1 means the vocabulary lacks it. All three are checked before answering,
    // so the error lists everything that is missing at once.
    if (meta->fim_pre_token == -1) {
        missing += "prefix token is missing. ";
    }
    if (meta->fim_suf_token == -1) {
        missing += "suffix token is missing. ";
    }
    if (meta->fim_mid_token == -1) {
        missing += "middle token is missing. ";
    }
    if (!missing.empty()) {
        answer_error(*res, "Infill is not supported by this model: " + missing, ERROR_TYPE_NOT_SUPPORTED);
        return res;
    }
    json data = server_parse_body(req.body);
    // Must come before the field checks: a later assignment by key on an array or a number would
    // throw.
    if (!data.is_object()) {
        answer_error(*res, "\"input_prefix\" is required", ERROR_TYPE_INVALID_REQUEST);
        return res;
    }
    if (data.contains("prompt") && !data.at("prompt").is_string()) {
        answer_error(*res, "\"prompt\" must be a string", ERROR_TYPE_INVALID_REQUEST);
        return res;
    }
    if (!data.contains("input_prefix")) {
        answer_error(*res, "\"input_prefix\" is required", ERROR_TYPE_INVALID_REQUEST);
        return res;
    }
    if (!data.contains("input_suffix")) {
        answer_error(*res, "\"input_suffix\" is required", ERROR_TYPE_INVALID_REQUEST);
        return res;
    }
    json input_extra = json::array();
    if (data.contains("input_extra")) {
        if (!data.at("input_extra").is_array()) {
            answer_error(*res, "\"input_extra\" must be an array of {\"filename\": string, \"text\": string}",
                         ERROR_TYPE_INVALID_REQUEST);
            return res;
        }
        for (const auto & chunk : data.at("input_extra")) {
            // Each chunk needs its text, while the file name is optional and is checked below for
            // its type when given.
            if (!chunk.is_object() || !chunk.contains("text") || !chunk.at("text").is_string()) {
                answer_error(*res, "extra_context chunk must contain a \"text\" field with a string value",
                             ERROR_TYPE_INVALID_REQUEST);
                return res;
            }
            if (chunk.contains("filename") && !chunk.at("filename").is_string()) {
                answer_error(*res, "extra_context chunk's \"filename\" field must be a string",
                             ERROR_TYPE_INVALID_REQUEST);
                return res;
            }
        }
        input_extra = data.at("input_extra");
    }
    // After this the field exists as an array in every case, empty when the client sent none.
    data["input_extra"] = input_extra;

    const vomba_vocab * vocab   = ctx_server.get_vocab();
    const std::string   prompt  = json_value(data, "prompt", std::string());
    // The prompt is one string, empty if it was absent, and is wrapped as one JSON value. The call
    // therefore gives one token list, which is read as prompts[0] below.
    std::vector<server_tokens> prompts = tokenize_input_prompts(vocab, json(prompt), false, true);
    SRV_DBG("creating infill tasks, n_prompts = %d\n", (int32_t) prompts.size());
    const std::vector<vomba_token> tokens =
        format_prompt_infill(vocab, data.at("input_prefix"), data.at("input_suffix"), input_extra,
                             params.batch_size, params.n_predict, meta->slot_n_ctx, params.spm_infill,
                             prompts[0].get_tokens());
    // Replaces the text prompt with the assembled token ids, so the completion path receives the
    // infill layout ready made instead of the client's string.
    data["prompt"] = tokens;
    return handle_completions_impl(std::move(res), data, TASK_RESPONSE_TYPE_NONE, req);
}

server_http_res_ptr server_routes::post_tokenize(const server_http_req & req) {
    auto       res    = create_response();
    const json body   = server_parse_body(req.body);
    json       tokens = json::array();
    // A body without "content" is not an error; it gives an empty token list.
    if (body.is_object() && body.contains("content")) {
        // By default no special tokens are added around the text, but special tokens written in
        // the text are recognized.
        const bool add_special   = json_value(body, "add_special", false);
        const bool parse_special = json_value(body, "parse_special", true);
        const bool with_pieces   = json_value(body, "with_pieces", false);
        const vomba_vocab * vocab = ctx_server.get_vocab();
        const std::vector<vomba_token> ids = tokenize_mixed(vocab, body.at("content"), add_special, parse_special);
        for (vomba_token id : ids) {
            // The plain form is a list of ids such as [5, 9]. With pieces, each entry becomes an
            // object that holds the id and its text.
            if (!with_pieces) {
                tokens.push_back(id);
                continue;
            }
            const std::string piece = common_token_to_piece(vocab, server_token_id(json(id), vocab), true);
            json              p;
            // A token may end in the middle of a multi-byte character. If it holds just the first
            // two bytes of the euro sign, E2 82 AC, the piece is sent as [226, 130].
            if (is_valid_utf8(piece)) {
                p = piece;
            } else {
                // part of a character: its bytes, which a JSON string cannot carry
                p = json::array();
                // The unsigned type matters: where char is signed, byte E2 would be sent as -30
                // instead of 226.
                for (unsigned char c : piece) {
                    p.push_back((int) c);
                }
            }
            tokens.push_back(json{ { "id", id }, { "piece", p } });
        }
    }
    answer(*res, json{ { "tokens", tokens } });
    return res;
}

server_http_res_ptr server_routes::post_detokenize(const server_http_req & req) {
    auto        res  = create_response();
    const json  body = server_parse_body(req.body);
    std::string content;
    // A missing "tokens" field gives an empty string, while a value that is not a list is refused
    // with an exception.
    if (body.is_object() && body.contains("tokens")) {
        const json & list = body.at("tokens");
        if (!list.is_array()) {
            throw std::invalid_argument(std::string("\"tokens\" must be a list of token ids, got ") + list.type_name());
        }
        std::vector<vomba_token> ids;
        // Each element goes through server_token_id together with the vocabulary, so the decoder
        // below works on converted ids and not on raw JSON values.
        for (const json & t : list) {
            ids.push_back(server_token_id(t, ctx_server.get_vocab()));
        }
        // the vocabulary's own decoding: a SentencePiece vocabulary drops the space it added before the
        // first word, which a plain join of the pieces would keep
        content = common_detokenize(ctx_server.get_vocab(), ids, true);
    }
    answer(*res, json{ { "content", content } });
    return res;
}

server_http_res_ptr server_routes::get_metrics(const server_http_req & req) {
    auto res = create_response();
    // The switch is tested before the snapshot is asked for, so a disabled endpoint puts no task
    // into the queue.
    if (!params.endpoint_metrics) {
        answer_error(*res, "This server does not support metrics endpoint. Start it with `--metrics`",
                     ERROR_TYPE_NOT_SUPPORTED);
        return res;
    }
    const auto m = metrics_snapshot(*res, ctx_server.queue_tasks(), req);
    if (m == nullptr) {
        return res;
    }

    // a rate over an interval that took no whole millisecond is 0, not infinite
    auto rate = [](uint64_t n, uint64_t t_ms) { return n == 0 || t_ms == 0 ? 0.0 : 1e3 / (double) t_ms * (double) n; };
    struct metric {
        const char * name;
        const char * help;
        double       value;
    };
    // These are the running totals. The loop keeps times in milliseconds and the metrics are in
    // seconds, so 2500 becomes 2.5.
    const metric counters[] = {
        { "prompt_tokens_total", "Number of prompt tokens processed.", (double) m->n_prompt_tokens_processed_total },
        { "prompt_seconds_total", "Prompt process time", (double) m->t_prompt_processing_total / 1e3 },
        { "tokens_predicted_total", "Number of generation tokens processed.", (double) m->n_tokens_predicted_total },
        { "tokens_predicted_seconds_total", "Predict process time", (double) m->t_tokens_generation_total / 1e3 },
        { "n_decode_total", "Total number of vomba_decode() calls", (double) m->n_decode_total },
        { "n_tokens_max", "Largest observed n_tokens.", (double) m->n_tokens_max },
    };
    // The throughput gauges use the interval figures, not the totals above: 300 tokens in 1500 ms
    // give 200 tokens per second. Busy slots are divided by at least 1, so the value is 0 and not
    // NaN before the first decode; 30 busy slots over 12 decodes give 2.5.
    const metric gauges[] = {
        { "prompt_tokens_seconds", "Average prompt throughput in tokens/s.",
          rate(m->n_prompt_tokens_processed, m->t_prompt_processing) },
        { "predicted_tokens_seconds", "Average generation throughput in tokens/s.",
          rate(m->n_tokens_predicted, m->t_tokens_generation) },
        { "requests_processing", "Number of requests processing.", (double) m->n_processing_slots },
        { "requests_deferred", "Number of requests deferred.", (double) m->n_tasks_deferred },
        { "n_busy_slots_per_decode", "Average number of busy slots per vomba_decode() call",
          (double) ((float) m->n_busy_slots_total / (float) std::max<uint64_t>(m->n_decode_total, 1)) },
    };
    std::string text;
    // Each metric takes three lines: help, type and value, all with the same prefixed name. The
    // format ties them together by that name.
    auto        write = [&text](const char * type, const metric & e) {
        text += std::string("# HELP vombakit:") + e.name + " " + e.help + "\n";
        text += std::string("# TYPE vombakit:") + e.name + " " + type + "\n";
        text += std::string("vombakit:") + e.name + " " + metric_number(e.value) + "\n";
    };
    for (const auto & e : counters) {
        write("counter", e);
    }
    for (const auto & e : gauges) {
        write("gauge", e);
    }
    // the start as wall-clock seconds: the loop keeps it on the monotonic clock
    const int64_t up_s = (zarn_time_us() - m->t_start) / 1000000;
    // Subtracts the uptime from the current wall clock: at second 5000 with 60 seconds of uptime,
    // the start is 4940. The result can shift by a second between calls, as both parts are cut to
    // whole seconds.
    res->headers["Process-Start-Time-Unix"] = std::to_string((int64_t) std::time(nullptr) - up_s);
    // The fields are set by hand because answer() would write the body as JSON, while scrapers
    // expect this text format.
    res->content_type                       = "text/plain; version=0.0.4";
    res->status                             = 200;
    res->data                               = text;
    return res;
}

server_http_res_ptr server_routes::get_slots(const server_http_req & req) {
    auto res = create_response();
    if (!params.endpoint_slots) {
        answer_error(*res, "This server does not support slots endpoint. Start it with `--slots`",
                     ERROR_TYPE_NOT_SUPPORTED);
        return res;
    }
    const auto m = metrics_snapshot(*res, ctx_server.queue_tasks(), req);
    if (m == nullptr) {
        return res;
    }
    // Any non-empty value turns the check on, even "0". The request then fails when no slot is
    // idle, which lets a caller use this route as a load probe.
    if (!req.get_param("fail_on_no_slot").empty() && m->n_idle_slots == 0) {
        answer_error(*res, "no slot available", ERROR_TYPE_UNAVAILABLE);
        return res;
    }
    answer(*res, m->slots_data);
    return res;
}

server_http_res_ptr server_routes::post_slots(const server_http_req & req) {
    auto res = create_response();
    // Applies to all three actions, so erasing also needs the save path to be configured although
    // it uses no file.
    if (params.slot_save_path.empty()) {
        answer_error(*res, "This server does not support slots action. Start it with `--slot-save-path`",
                     ERROR_TYPE_NOT_SUPPORTED);
        return res;
    }
    int32_t id_slot = 0;
    // The id is checked for form and range of the integer here, not against the number of slots.
    if (!parse_slot_id(req.get_param("id_slot"), id_slot)) {
        answer_error(*res, "Invalid slot ID", ERROR_TYPE_INVALID_REQUEST);
        return res;
    }
    const std::string action = req.get_param("action");
    // handle_slots_action creates a response of its own; the one made above serves the error
    // answers in this method.
    if (action == "save") {
        return handle_slots_action(req, id_slot, SERVER_TASK_TYPE_SLOT_SAVE);
    }
    if (action == "restore") {
        return handle_slots_action(req, id_slot, SERVER_TASK_TYPE_SLOT_RESTORE);
    }
    if (action == "erase") {
        return handle_slots_action(req, id_slot, SERVER_TASK_TYPE_SLOT_ERASE);
    }
    answer_error(*res, "Invalid action", ERROR_TYPE_INVALID_REQUEST);
    return res;
}

server_http_res_ptr server_routes::get_lora_adapters(const server_http_req & req) {
    auto        res = create_response();
    server_task task(SERVER_TASK_TYPE_GET_LORA);
    task.id                  = ctx_server.queue_tasks().get_new_id();
    // Goes to the back of the queue, unlike the metrics snapshot, so it is answered after the
    // tasks posted before it.
    server_task_result_ptr r = post_and_wait(*res, std::move(task), false, req);
    if (r != nullptr) {
        answer(*res, r->to_json());
    }
    return res;
}

server_http_res_ptr server_routes::post_lora_adapters(const server_http_req & req) {
    auto       res  = create_response();
    const json body = server_parse_body(req.body);
    if (!body.is_array()) {
        answer_error(*res, "Request body must be an array", ERROR_TYPE_INVALID_REQUEST);
        return res;
    }
    server_task task(SERVER_TASK_TYPE_SET_LORA);
    task.id = ctx_server.queue_tasks().get_new_id();
    // An element without a scale sets it to 0. For example, id 0 with scale 0.5 followed by id 0
    // with scale 1 leaves one entry, 0 with scale 1.
    for (const auto & e : body) {
        // a malformed element names no adapter; a later element for the same id wins
        const int   id    = e.is_object() ? json_value(e, "id", -1) : -1;
        const float scale = e.is_object() ? (float) json_value(e, "scale", 0.0) : 0.0f;
        task.set_lora[id] = scale;
    }
    server_task_result_ptr r = post_and_wait(*res, std::move(task), false, req);
    if (r != nullptr) {
        answer(*res, r->to_json());
    }
    return res;
}

server_http_res_ptr server_routes::get_props(const server_http_req &) {
    auto        res = create_response(true); // answers from the snapshot: a sleeping server stays asleep
    // Shows what a request gets when it sets nothing: the server's sampling settings over the
    // built-in defaults of the other parameters.
    task_params defaults;
    defaults.sampling = params.sampling;
    // Starts as an object so that a template without capabilities yields {} rather than null.
    json caps         = json::object();
    for (const auto & [name, value] : meta->chat_template_caps) {
        caps[name] = value;
    }
    // No task is posted for these values. Nearly all come from the stored model data and the start
    // parameters; is_sleeping is asked from the queue at the time of the call.
    json props = {
        { "default_generation_settings", { { "params", defaults.to_json(true) }, { "n_ctx", meta->slot_n_ctx } } },
        { "total_slots", params.n_parallel },
        { "model_alias", meta->model_name },
        { "model_ftype", meta->model_ftype },
        { "model_path", meta->model_path },
        { "modalities", { { "vision", meta->allow_image }, { "video", meta->allow_video }, { "audio", meta->allow_audio } } },
        { "media_marker", get_media_marker() }, // the marker chat rendering and the tokenizer use
        { "endpoint_slots", params.endpoint_slots },
        { "endpoint_props", params.endpoint_props },
        { "endpoint_metrics", params.endpoint_metrics },
        { "ui", params.ui },
        { "ui_settings", meta->ui_settings },
        { "chat_template", meta->chat_template },
        { "chat_template_caps", caps },
        { "bos_token", meta->bos_token_str },
        { "eos_token", meta->eos_token_str },
        { "build_info", meta->build_info },
        { "is_sleeping", ctx_server.queue_tasks().is_sleeping() },
        { "cors_proxy_enabled", params.cors_proxy_enabled },
    };
    // The key is left out when Jinja is off or the model has no separate tool template, so clients
    // have to test for its presence.
    if (params.jinja && !meta->chat_template_tool_use.empty()) {
        props["chat_template_tool_use"] = meta->chat_template_tool_use;
    }
    answer(*res, props);
    return res;
}

server_http_res_ptr server_routes::post_props(const server_http_req &) {
    auto res = create_response();
    // The answer depends on this switch alone; the request is not read, which is why its parameter
    // has no name.
    if (!params.endpoint_props) {
        answer_error(*res, "This server does not support changing global properties. Start it with `--props`",
                     ERROR_TYPE_NOT_SUPPORTED);
        return res;
    }
    answer(*res, json{ { "success", true } });
    return res;
}
