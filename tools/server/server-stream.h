#pragma once

// Resumable streams: a streamed completion that carries "x-conversation-id" also writes every byte it
// sends into a session under that id, goes on generating when its client leaves, and can be read again
// from any byte still kept, looked up or cancelled. Sessions live in memory only.
//
// The id is the client's, so it must be unguessable; sessions are also kept apart by the API key that
// opened them: another key neither sees, reads nor cancels them. The store keeps a bounded number of
// sessions and bytes, dropping the oldest finished sessions first.
//
// Sessions are used by HTTP workers (writers and readers) and the collector thread; each has its own
// lock, the store a reader/writer lock taken before any session lock.

#include "server-http.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

constexpr size_t STREAM_SESSION_MAX_BYTES   = 4 * 1024 * 1024;
constexpr size_t STREAM_SESSIONS_MAX        = 64;
constexpr size_t STREAM_SESSIONS_MAX_BYTES  = 64 * 1024 * 1024;

class stream_session {
  public:
    stream_session(std::string conv_id, std::string owner, size_t max_bytes = STREAM_SESSION_MAX_BYTES);

    const std::string conv_id;
    const std::string owner; // the API key that opened it ("" without keys)
    const int64_t     started_at;

    // False once the session is done. The oldest bytes are dropped past max_bytes.
    bool append(const char * data, size_t len);
    void finalize();
    // Delivers bytes from an absolute offset until done, should_stop or the sink returns false; true when
    // the offset has been dropped already. The sink runs without the lock.
    bool read_from(size_t offset, const std::function<bool(const char *, size_t)> & sink,
                   const std::function<bool()> & should_stop);

    void cancel() { cancelled = true; }
    bool is_cancelled() const { return cancelled; }

    bool    is_done() const;
    size_t  total_size() const;
    size_t  dropped_prefix() const;
    size_t  buffered() const;
    int64_t completed_at() const;

  private:
    mutable std::mutex      mutex;
    std::condition_variable cv;
    std::vector<char>       ring;     // grows to max_bytes, then wraps
    size_t                  head = 0; // index of the oldest kept byte
    size_t                  len  = 0; // bytes kept
    size_t                  dropped = 0;
    const size_t            max_bytes;
    bool                    done = false;
    std::atomic<bool>       cancelled{ false };
    int64_t                 t_completed = 0;

    void ring_write(const char * data, size_t n);
};

using stream_session_ptr = std::shared_ptr<stream_session>;

class stream_session_manager {
  public:
    ~stream_session_manager();

    // A new session for (owner, conv_id); the one it replaces is cancelled and finalised.
    stream_session_ptr create_or_replace(const std::string & conv_id, const std::string & owner = "");
    stream_session_ptr get(const std::string & conv_id, const std::string & owner = "") const;
    std::vector<stream_session_ptr> list_all(const std::string & owner = "") const;
    void evict(const std::string & conv_id, const std::string & owner = "");
    void evict_and_cancel(const std::string & conv_id, const std::string & owner = "");

    void start_gc();
    void stop_gc();
    // One sweep: sessions finished at least 300 s before now go.
    void collect(int64_t now_s);

    size_t size() const;

  private:
    mutable std::shared_mutex                                      map_mutex;
    std::unordered_map<std::string, stream_session_ptr>           sessions;
    std::mutex                                                     gc_mutex;
    std::condition_variable                                        gc_cv;
    bool                                                           gc_running = false;
    std::thread                                                    gc_thread;

    // Under the map lock: removes sessions, oldest finished first, until one more fits.
    void make_room(std::vector<stream_session_ptr> & removed);
};

extern stream_session_manager g_stream_sessions;

void server_stream_session_manager_start();
void server_stream_session_manager_stop();

// The value of the first "x-conversation-id" header (any case); empty when there is none.
std::string server_stream_conv_id_from_headers(const std::map<std::string, std::string, server_ci_less> & headers);
// The API key a request carries (Bearer token or X-Api-Key), as the key check reads it.
std::string server_stream_owner_from_headers(const std::map<std::string, std::string, server_ci_less> & headers);

// A response whose streamed bytes also go into the conversation's session.
struct server_res_spipe : server_http_res {
    void set_req(const server_http_req & req);
    void set_next(std::function<bool(std::string &)> fn);
    // With a session: it was cancelled. Without one: the client has gone.
    bool should_stop() const;
    void on_complete() override;
    ~server_res_spipe() override;

  private:
    const server_http_req *            req = nullptr;
    stream_session_ptr                 session;
    std::function<bool(std::string &)> chunk_source;
    bool                               source_finished = false;
};

server_http_handler server_stream_make_get_handler();
server_http_handler server_stream_make_lookup_handler();
server_http_handler server_stream_make_delete_handler();
