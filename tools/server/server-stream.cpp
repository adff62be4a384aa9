/*
 * Records generated response streams by conversation, so a client that loses its connection can
 * come back and read on from a byte offset. server_res_spipe copies each chunk into a
 * stream_session as it is sent, and keeps generating into it after the client has left. The GET
 * handler reads from that session, waiting for new bytes until it is finalized. Sessions live in
 * one global manager, keyed by owner and conversation, which bounds their number and size and
 * drops old finished ones from a background thread. A session's own lock may be taken under the
 * map lock, never the other way round, and sessions are cancelled and finalized only after the map
 * lock is released.
 */
#include "server-stream.h"

#include "json-body.h"
#include "log.h"
#include "server-common.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#define SRV_DET(fmt, ...) LOG_INFV(LOG_LEVEL_DETAIL, "srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_WRN(fmt, ...) LOG_WRN("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

stream_session_manager g_stream_sessions;

namespace {

// Wall-clock time, as these values are also reported to clients. A completion time of 0 stands for
// a session that is still running.
int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sessions of different keys never meet: the map key carries the owner.
std::string map_key(const std::string & owner, const std::string & conv_id) {
    // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" +
    // "c" and "a" + "bc".
    return owner + '\0' + conv_id;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// session

stream_session::stream_session(std::string conv_id, std::string owner, size_t max_bytes) :
    conv_id(std::move(conv_id)), owner(std::move(owner)), started_at(now_seconds()), max_bytes(max_bytes) {
    // Reserves capacity only. The size stays 0, which is what ring_write() takes as the start of
    // its growing phase.
    ring.reserve(std::min<size_t>(65536, max_bytes));
}

// The caller holds the mutex. Kept bytes start at head and run for len bytes, wrapping at
// max_bytes, and dropped counts the stream bytes before them. So the byte at head has stream
// offset dropped, and dropped + len is the total written.
void stream_session::ring_write(const char * data, size_t n) {
    // appends without moving kept bytes: the buffer grows until max_bytes, then overwrites the oldest
    while (n > 0) {
        if (ring.size() < max_bytes && head == 0 && len == ring.size()) {
            const size_t take = std::min(n, max_bytes - ring.size());
            ring.insert(ring.end(), data, data + take);
            len += take;
            data += take;
            n -= take;
            continue;
        }
        if (ring.size() < max_bytes) {
            ring.resize(max_bytes);
        }
        // With max_bytes 10, a full buffer, head 8 and 4 new bytes, the first pass writes 2 at
        // index 8 and moves head to 0. The second writes 2 at index 0 and moves head to 2. dropped
        // has then grown by 4 while len stays 10.
        const size_t tail = (head + len) % max_bytes;
        size_t       take = std::min(n, max_bytes - tail);
        if (len < max_bytes) {
            take = std::min(take, max_bytes - len);
        }
        memcpy(ring.data() + tail, data, take);
        const size_t grow = std::min(take, max_bytes - len);
        len += grow;
        const size_t over = take - grow; // oldest bytes overwritten
        head              = (head + over) % max_bytes;
        dropped += over;
        data += take;
        n -= take;
    }
}

// False means the session was already finalized and the bytes were not stored. An empty chunk
// counts as success even then.
bool stream_session::append(const char * data, size_t n) {
    if (n == 0) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (done) {
            return false;
        }
        // Only the last max_bytes of such a chunk can survive, so the buffer is replaced. With
        // max_bytes 10, 6 bytes held and 15 arriving, dropped grows by 6 + 15 - 10 = 11, and the
        // total still rises by 15.
        if (n >= max_bytes) {
            dropped += len + n - max_bytes;
            ring.assign(data + (n - max_bytes), data + n);
            head = 0;
            len  = max_bytes;
        } else {
            ring_write(data, n);
        }
    }
    // Notified after the lock is released, so that a woken reader does not at once block on it.
    cv.notify_all();
    return true;
}

// May be called repeatedly by the producer, the manager and the destructor. Only the first call
// sets the completion time, so later ones do not postpone expiry. The kept bytes stay readable.
void stream_session::finalize() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!done) {
            done        = true;
            t_completed = now_seconds();
        }
    }
    cv.notify_all();
}

// Returns true only when the bytes at offset have been overwritten. A stop request, a sink that
// wants no more and the end of the stream all return false. An offset beyond the current total
// waits until the stream reaches it or is finalized.
bool stream_session::read_from(size_t offset, const std::function<bool(const char *, size_t)> & sink,
                               const std::function<bool()> & should_stop) {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        if (should_stop && should_stop()) {
            return false;
        }
        // Checked on each pass, because the writer can overtake the reader while the lock is
        // released for the sink.
        if (offset < dropped) {
            return true;
        }
        const size_t total = dropped + len;
        if (offset < total) {
            const size_t      n     = total - offset;
            // Turns the stream offset into a buffer index. With size 10, head 2, dropped 4 and
            // offset 6, start is 4 and 8 bytes are due: 6 up to the end of the buffer, then 2 from
            // its front.
            const size_t      start = (head + (offset - dropped)) % std::max<size_t>(ring.size(), 1);
            std::vector<char> copy(n);
            const size_t      first = std::min(n, ring.size() - start);
            memcpy(copy.data(), ring.data() + start, first);
            memcpy(copy.data() + first, ring.data(), n - first);
            // The sink gets a private copy and runs without the lock, so a slow client does not
            // hold up append().
            lock.unlock();
            const bool more = sink(copy.data(), n);
            if (!more) {
                return false;
            }
            lock.lock();
            offset = total;
            continue;
        }
        // Tested only once no bytes are left, so a finalized session still delivers its tail
        // before the end is reported.
        if (done) {
            return false;
        }
        // The timeout makes the loop look at should_stop again even when no bytes arrive, as
        // nothing here signals the condition variable when that changes.
        cv.wait_for(lock, std::chrono::milliseconds(200));
    }
}

bool stream_session::is_done() const {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
}

size_t stream_session::total_size() const {
    std::lock_guard<std::mutex> lock(mutex);
    // Counts overwritten bytes too, so this is the offset at which a reader would wait for new
    // data.
    return dropped + len;
}

size_t stream_session::dropped_prefix() const {
    std::lock_guard<std::mutex> lock(mutex);
    return dropped;
}

size_t stream_session::buffered() const {
    std::lock_guard<std::mutex> lock(mutex);
    return len;
}

int64_t stream_session::completed_at() const {
    std::lock_guard<std::mutex> lock(mutex);
    return t_completed;
}

// ---------------------------------------------------------------------------------------------
// store

stream_session_manager::~stream_session_manager() {
    // The thread uses this object's members and must be joined before they are destroyed.
    // Destroying a std::thread that is still joinable would terminate the process.
    stop_gc();
}

// The caller holds map_mutex exclusively. Victims are only moved into removed, and the caller must
// cancel and finalize them after unlocking.
void stream_session_manager::make_room(std::vector<stream_session_ptr> & removed) {
    auto over = [&] {
        size_t bytes = 0;
        for (const auto & [k, s] : sessions) {
            bytes += s->buffered();
        }
        // Tests for room for one more session, counted at its full size although it starts empty,
        // so its later growth is already covered.
        return sessions.size() >= STREAM_SESSIONS_MAX || bytes + STREAM_SESSION_MAX_BYTES > STREAM_SESSIONS_MAX_BYTES;
    };
    while (!sessions.empty() && over()) {
        // the oldest finished session goes first; only when none has finished, the oldest running one
        auto pick = sessions.end();
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            const bool d = it->second->completed_at() != 0;
            if (pick == sessions.end()) {
                pick = it;
                continue;
            }
            const bool pd = pick->second->completed_at() != 0;
            // A finished session beats a running one whatever their times. Within the same state
            // the smaller time wins: with one running since 100 and two finished at 400 and 500,
            // the one finished at 400 is picked.
            if (d != pd) {
                if (d) pick = it;
                continue;
            }
            const int64_t t  = d ? it->second->completed_at() : it->second->started_at;
            const int64_t pt = pd ? pick->second->completed_at() : pick->second->started_at;
            if (t < pt) {
                pick = it;
            }
        }
        removed.push_back(pick->second);
        sessions.erase(pick);
    }
}

stream_session_ptr stream_session_manager::create_or_replace(const std::string & conv_id, const std::string & owner) {
    auto                            s = std::make_shared<stream_session>(conv_id, owner);
    std::vector<stream_session_ptr> removed;
    {
        std::unique_lock<std::shared_mutex> lock(map_mutex);
        auto                                it = sessions.find(map_key(owner, conv_id));
        // The old session of this conversation goes before make_room() counts, so replacing it
        // does not push out an unrelated one needlessly.
        if (it != sessions.end()) {
            removed.push_back(it->second);
            sessions.erase(it);
        }
        make_room(removed);
        sessions[map_key(owner, conv_id)] = s;
    }
    // Cancelling tells the old producer to stop generating, and finalizing wakes readers that wait
    // on the session.
    for (auto & r : removed) {
        r->cancel();
        r->finalize();
    }
    return s;
}

// The returned pointer shares ownership, so a reader can finish with a session that is evicted in
// the meantime. Null means there is none for this owner.
stream_session_ptr stream_session_manager::get(const std::string & conv_id, const std::string & owner) const {
    std::shared_lock<std::shared_mutex> lock(map_mutex);
    auto                                it = sessions.find(map_key(owner, conv_id));
    return it == sessions.end() ? nullptr : it->second;
}

std::vector<stream_session_ptr> stream_session_manager::list_all(const std::string & owner) const {
    std::shared_lock<std::shared_mutex> lock(map_mutex);
    std::vector<stream_session_ptr>     out;
    for (const auto & [k, s] : sessions) {
        if (s->owner == owner) {
            out.push_back(s);
        }
    }
    return out;
}

// Finalizes without cancelling, so a producer is not told to stop. An unknown conversation is
// ignored.
void stream_session_manager::evict(const std::string & conv_id, const std::string & owner) {
    stream_session_ptr s;
    {
        std::unique_lock<std::shared_mutex> lock(map_mutex);
        auto                                it = sessions.find(map_key(owner, conv_id));
        if (it == sessions.end()) {
            return;
        }
        s = it->second;
        sessions.erase(it);
    }
    s->finalize();
}

void stream_session_manager::evict_and_cancel(const std::string & conv_id, const std::string & owner) {
    stream_session_ptr s;
    size_t             n_live = 0;
    std::string        live;
    {
        std::unique_lock<std::shared_mutex> lock(map_mutex);
        auto                                it = sessions.find(map_key(owner, conv_id));
        if (it != sessions.end()) {
            s = it->second;
            sessions.erase(it);
        } else {
            // Only this owner's conversations are collected for the warning, which is written
            // after the lock is released.
            for (const auto & [k, v] : sessions) {
                if (v->owner == owner) {
                    live += (n_live++ ? ", " : "") + v->conv_id;
                }
            }
        }
    }
    if (!s) {
        SRV_WRN("stop on unknown stream session, conv_id=%s matched nothing, %zu live: [%s]\n", conv_id.c_str(), n_live,
                live.c_str());
        return;
    }
    s->cancel();
    s->finalize();
}

size_t stream_session_manager::size() const {
    std::shared_lock<std::shared_mutex> lock(map_mutex);
    return sessions.size();
}

void stream_session_manager::collect(int64_t now_s) {
    std::vector<stream_session_ptr> removed;
    {
        std::unique_lock<std::shared_mutex> lock(map_mutex);
        for (auto it = sessions.begin(); it != sessions.end();) {
            const int64_t t = it->second->completed_at();
            // Finished sessions stay for 300 seconds: at time 1000 one completed at 700 goes and
            // one completed at 701 stays. Running sessions do not expire here.
            if (t != 0 && t <= now_s - 300) {
                removed.push_back(it->second);
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto & s : removed) {
        s->finalize();
    }
}

// A second call while the thread runs does nothing. The new thread first needs gc_mutex, so its
// loop begins only after this function has let go of it.
void stream_session_manager::start_gc() {
    std::lock_guard<std::mutex> lock(gc_mutex);
    if (gc_running) {
        return;
    }
    gc_running = true;
    gc_thread  = std::thread([this] {
        std::unique_lock<std::mutex> lk(gc_mutex);
        while (gc_running) {
            // Sleeps up to 60 seconds between rounds. The predicate ends the wait early on a stop
            // and ignores spurious wake-ups.
            gc_cv.wait_for(lk, std::chrono::seconds(60), [this] { return !gc_running; });
            if (!gc_running) {
                break;
            }
            // Released while collecting, so stop_gc() can set the flag meanwhile and gc_mutex is
            // not held together with map_mutex. The loop condition then sees the change.
            lk.unlock();
            collect(now_seconds());
            lk.lock();
        }
    });
}

void stream_session_manager::stop_gc() {
    bool was_running;
    {
        std::lock_guard<std::mutex> lock(gc_mutex);
        was_running = gc_running;
        gc_running  = false;
    }
    // Joined outside gc_mutex, because the thread has to take that lock again to leave its wait.
    // Holding it here would deadlock.
    if (was_running) {
        gc_cv.notify_all();
        if (gc_thread.joinable()) {
            gc_thread.join();
        }
    }
    // Runs even when the thread was never started, and finds nothing on a second call, so an
    // explicit stop followed by the destructor works.
    std::vector<stream_session_ptr> all;
    {
        std::unique_lock<std::shared_mutex> lock(map_mutex);
        for (auto & [k, s] : sessions) {
            all.push_back(s);
        }
        sessions.clear();
    }
    // at shutdown a generation draining into a session must stop too, or it would hold its worker
    for (auto & s : all) {
        s->cancel();
        s->finalize();
    }
}

void server_stream_session_manager_start() {
    g_stream_sessions.start_gc();
}

void server_stream_session_manager_stop() {
    g_stream_sessions.stop_gc();
}

std::string server_stream_conv_id_from_headers(const std::map<std::string, std::string, server_ci_less> & headers) {
    const auto it = headers.find("x-conversation-id");
    return it == headers.end() ? std::string() : it->second;
}

// Authorization comes first, X-Api-Key only when that is absent or empty. Dropping the 7
// characters of "Bearer " gives "Bearer abc" and a plain "abc" the same owner, so a client may
// switch headers and still find its sessions.
std::string server_stream_owner_from_headers(const std::map<std::string, std::string, server_ci_less> & headers) {
    auto        it  = headers.find("Authorization");
    std::string key = it == headers.end() ? std::string() : it->second;
    if (key.empty()) {
        it  = headers.find("X-Api-Key");
        key = it == headers.end() ? std::string() : it->second;
    }
    if (key.rfind("Bearer ", 0) == 0) {
        key = key.substr(7);
    }
    return key;
}

// ---------------------------------------------------------------------------------------------
// response

void server_res_spipe::set_req(const server_http_req & r) {
    // Only the address is kept, so the request must outlive the use of should_stop().
    req                        = &r;
    const std::string conv_id  = server_stream_conv_id_from_headers(r.headers);
    SRV_DET("conv_id=%s (empty=%d)\n", conv_id.c_str(), (int) conv_id.empty());
    if (session) {
        session->finalize();
    }
    // Without a conversation id there is no session and the response is an ordinary one. With an
    // id, an earlier session of the same owner and conversation is replaced, which cancels its
    // generation.
    session = conv_id.empty() ? nullptr
                              : g_stream_sessions.create_or_replace(conv_id, server_stream_owner_from_headers(r.headers));
}

void server_res_spipe::set_next(std::function<bool(std::string &)> fn) {
    chunk_source = std::move(fn);
    // The closure holds this, so the response must stay at its address while next can be called.
    // chunk_source is kept apart so that on_complete() can go on pulling chunks without next.
    next         = [this](std::string & out) -> bool {
        const bool more = chunk_source(out);
        if (session) {
            session->append(out.data(), out.size());
            if (!more) {
                // done before the client can read the last bytes, so a lookup after them sees it
                source_finished = true;
                session->finalize();
            }
        }
        return more;
    };
}

bool server_res_spipe::should_stop() const {
    // With a session, a lost client does not stop the generation; only cancelling the session
    // does. Without one, the request decides.
    if (session) {
        return session->is_cancelled();
    }
    return req != nullptr && req->should_stop();
}

void server_res_spipe::on_complete() {
    if (!session || source_finished) {
        return;
    }
    if (chunk_source) {
        // the client left: the rest of the generation goes into the session only
        while (!session->is_cancelled()) {
            std::string out;
            const bool  more = chunk_source(out);
            session->append(out.data(), out.size());
            if (!more) {
                source_finished = true;
                session->finalize();
                break;
            }
        }
        return;
    }
    // answered without a stream: no session is left behind
    g_stream_sessions.evict(session->conv_id, session->owner);
}

server_res_spipe::~server_res_spipe() {
    chunk_source = nullptr;
    // Covers a producer that ends early, such as after a cancel: without it, readers would wait
    // for an end that never comes.
    if (session) {
        session->finalize();
    }
}

// ---------------------------------------------------------------------------------------------
// handlers

server_http_handler server_stream_make_get_handler() {
    return [](const server_http_req & req) -> server_http_res_ptr {
        const std::string conv_id = req.get_param("conv_id");
        if (conv_id.empty()) {
            return server_error_res("Missing conversation id in path", ERROR_TYPE_INVALID_REQUEST);
        }
        // The lookup includes the caller's key, so a conversation under another key is answered as
        // not found.
        stream_session_ptr s = g_stream_sessions.get(conv_id, server_stream_owner_from_headers(req.headers));
        if (!s) {
            return server_error_res("Stream not found or expired", ERROR_TYPE_NOT_FOUND);
        }
        const std::string from_text = req.get_param("from");
        size_t            from      = 0;
        if (!from_text.empty()) {
            // std::stoull alone would accept leading spaces and signs, and would wrap "-1" to a
            // huge offset.
            if (from_text.find_first_not_of("0123456789") != std::string::npos) {
                throw std::invalid_argument("invalid 'from' offset: " + from_text);
            }
            from = std::stoull(from_text); // out of range throws, answered 400
        }
        // With 4 bytes dropped, offset 3 is refused and 4 is the oldest that can still be served.
        if (from < s->dropped_prefix()) {
            return server_error_res("Stream offset lost, please restart", ERROR_TYPE_INVALID_REQUEST);
        }
        auto res          = std::make_unique<server_http_res>();
        res->content_type = "text/event-stream";
        // The position must survive from one call of next to the following one, and copies of the
        // closure must share it.
        auto offset       = std::make_shared<size_t>(from);
        // Points into the request, which therefore has to live as long as next is called.
        const std::function<bool()> * stop = &req.should_stop;
        res->next = [s, offset, stop](std::string & out) -> bool {
            bool delivered = false;
            s->read_from(
                *offset,
                [&](const char * d, size_t n) {
                    out.append(d, n);
                    *offset += n;
                    delivered = true;
                    // Refusing more after one block makes each call of next hand out what is there
                    // and return. The following call waits for new bytes, and one that delivers
                    // nothing returns false and ends the response.
                    return false;
                },
                *stop);
            return delivered;
        };
        return res;
    };
}

server_http_handler server_stream_make_lookup_handler() {
    return [](const server_http_req & req) -> server_http_res_ptr {
        json body;
        try {
            body = common_json_parse_client(req.body);
        } catch (const std::exception & e) {
            return server_error_res(std::string("invalid body: ") + e.what(), ERROR_TYPE_INVALID_REQUEST);
        }
        std::vector<std::string> ids;
        // A body without such an array is not an error: it gives an empty list, and entries that
        // are not strings or are empty are skipped.
        if (body.is_object() && body.contains("conversation_ids") && body.at("conversation_ids").is_array()) {
            for (const auto & e : body.at("conversation_ids")) {
                if (e.is_string() && !e.get<std::string>().empty()) {
                    ids.push_back(e.get<std::string>());
                }
            }
        }
        json out = json::array();
        if (!ids.empty()) {
            const auto all = g_stream_sessions.list_all(server_stream_owner_from_headers(req.headers));
            for (const auto & id : ids) {
                for (const auto & s : all) {
                    // The id "abc" matches "abc" and "abc::1" but not "abcd". A session matched by
                    // two requested ids is listed twice.
                    const bool match = s->conv_id == id || s->conv_id.rfind(id + "::", 0) == 0;
                    if (!match) {
                        continue;
                    }
                    out.push_back({ { "conversation_id", s->conv_id },
                                    { "is_done", s->is_done() },
                                    { "total_bytes", (uint64_t) s->total_size() },
                                    { "started_at", s->started_at },
                                    { "completed_at", s->completed_at() } });
                }
            }
        }
        auto res  = std::make_unique<server_http_res>();
        res->data = safe_json_to_str(out);
        return res;
    };
}

server_http_handler server_stream_make_delete_handler() {
    return [](const server_http_req & req) -> server_http_res_ptr {
        const std::string conv_id = req.get_param("conv_id");
        if (conv_id.empty()) {
            return server_error_res("Missing conversation id in path", ERROR_TYPE_INVALID_REQUEST);
        }
        SRV_DET("DELETE /v1/stream conv_id=%s -> evict_and_cancel\n", conv_id.c_str());
        // An unknown conversation is only logged, so the answer is 204 either way and a repeated
        // delete succeeds.
        g_stream_sessions.evict_and_cancel(conv_id, server_stream_owner_from_headers(req.headers));
        auto res          = std::make_unique<server_http_res>();
        res->status       = 204;
        res->content_type = "application/json";
        return res;
    };
}
