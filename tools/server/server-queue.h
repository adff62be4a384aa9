#pragma once

// The task queue with the main loop, the result queue, and the per-request result reader.
//
// server_queue and server_response are shared by the HTTP workers and the main thread; each guards
// itself with one mutex (server_response's blocked readers each wait on a condition variable of their
// own). The loop callbacks run on the main thread, the new-task and update-slots ones without the lock,
// the sleeping-state one with it held (so it must not use the queue). A server_response_reader belongs
// to one request on one worker thread.

#include "server-task.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

struct server_queue {
    // Takes an id for a task; ids start at 0 and never repeat.
    int32_t get_new_id();

    // Posts one task (its id must be set); a cancel task first drops queued copies of its target.
    int32_t post(server_task && task, bool front = false);
    // Posts a list; tasks without an id get one. Returns 0.
    int32_t post(std::vector<server_task> && tasks, bool front = false);

    void defer(server_task && task);
    // Brings back the oldest deferred task that asked for the slot, else the oldest one.
    void pop_deferred_task(int32_t id_slot);

    // Blocks while the loop sleeps, asking it to wake; returns at once when it does not sleep.
    void wait_until_no_sleep();
    // As wait_until_no_sleep, then keeps the loop from falling asleep until release_sleep(): a handler
    // that tokenizes on its own thread must not see the model unloaded under it.
    void wait_and_hold_sleep();
    void release_sleep();
    bool is_sleeping();

    void terminate();

    // From the update-slots callback: the loop calls it again at once, without waiting for a task or
    // falling asleep (slots still busy: the next step is due).
    void run_again();

    void on_new_task(std::function<void(server_task &&)> callback);
    void on_update_slots(std::function<void(void)> callback);
    // Chains: every installed callback runs, oldest first.
    void on_sleeping_state(std::function<void(bool)> callback);

    // Runs the loop on the calling thread until terminate(); idle_sleep_ms < 0 never sleeps.
    void start_loop(int64_t idle_sleep_ms = -1);

    // For the metrics snapshot and tests.
    size_t n_deferred();
    std::vector<int32_t> queued_ids();
    std::vector<int32_t> deferred_ids();

  private:
    void cleanup_pending_task(int32_t id_target);

    int32_t next_id           = 0;
    bool    running           = false;
    bool    stop_requested    = false; // a terminate() that came before start_loop() still ends it
    bool    sleeping          = false;
    bool    req_stop_sleeping = false;
    bool    again             = false;
    int64_t time_last_task    = 0;
    uint64_t n_wakes          = 0;
    int32_t  n_sleep_holds    = 0;

    std::deque<server_task> queue_tasks;
    std::deque<server_task> queue_tasks_deferred;

    std::mutex              mutex_tasks;
    std::condition_variable condition_tasks;

    std::function<void(server_task &&)> callback_new_task;
    std::function<void(void)>           callback_update_slots;
    std::function<void(bool)>           callback_sleeping_state;
};

struct server_response {
    server_response();
    ~server_response();

    void add_waiting_task_id(int32_t id_task);
    void add_waiting_task_ids(const std::unordered_set<int32_t> & id_tasks);
    // Also drops queued results of that id.
    void remove_waiting_task_id(int32_t id_task);
    void remove_waiting_task_ids(const std::unordered_set<int32_t> & id_tasks);

    // Blocks until a result of one of the ids arrives.
    server_task_result_ptr recv(const std::unordered_set<int32_t> & id_tasks);
    server_task_result_ptr recv(int32_t id_task);
    // Null when nothing arrived within the time-out (whole seconds, measured to one deadline).
    server_task_result_ptr recv_with_timeout(const std::unordered_set<int32_t> & id_tasks, int timeout);

    // Queued only when someone waits for the id; dropped otherwise.
    void send(server_task_result_ptr && result);
    // A clone to every waiting id.
    void broadcast(const server_task_result & result);

    // Between hold() and release() results are queued but their readers not woken: the main loop
    // hands a step's results over together, in one pass, instead of waking a reader per slot while
    // it still samples the others. Two readers or more are woken by a helper thread, so that the
    // main loop pays for one wake-up, not one per stream.
    void hold();
    void release();

  private:
    // A reader blocked in recv: woken only by results of its own ids, so that a result wakes one
    // request's thread, not every streaming one.
    struct waiter {
        const std::unordered_set<int32_t> * ids;
        std::condition_variable             cv;
    };
    struct waiter_scope;

    // Under mutex_results: the first queued result of one of the ids, or null.
    server_task_result_ptr take(const std::unordered_set<int32_t> & id_tasks);
    // Under mutex_results: the waiters to wake, notified after the lock is let go so that a woken
    // reader does not block on it at once (the shared record outlives a reader that left meanwhile).
    enum class wake_for { id, all, queued };
    std::vector<std::shared_ptr<waiter>> waiters_to_wake(wake_for which, int32_t id_task = -1);

    // The helper thread that wakes the readers release() hands it; started at its first use.
    struct wake_helper;
    std::unique_ptr<wake_helper> helper;

    std::unordered_set<int32_t>          waiting_task_ids;
    std::deque<server_task_result_ptr>   queue_results;
    std::vector<std::shared_ptr<waiter>> waiters;
    bool                                 held = false;
    std::mutex                           mutex_results;
};

struct server_response_reader {
    struct batch_response {
        bool                                is_terminated = false;
        std::vector<server_task_result_ptr> results;
        server_task_result_ptr              error;
    };

    server_response_reader(server_queue & queue_tasks, server_response & queue_results, int polling_interval_seconds) :
        task_queue(queue_tasks), result_queue(queue_results), polling_interval_seconds(polling_interval_seconds) {}
    ~server_response_reader();

    server_response_reader(const server_response_reader &)             = delete;
    server_response_reader & operator=(const server_response_reader &) = delete;

    int32_t post_task(server_task && task, bool front = false);
    void    post_tasks(std::vector<server_task> && tasks, bool front = false);

    bool has_next() const;
    // Null when should_stop said so while waiting.
    server_task_result_ptr next(const std::function<bool()> & should_stop);
    batch_response         wait_for_all(const std::function<bool()> & should_stop);
    void                   stop();

    const std::unordered_set<int32_t> & ids() const { return id_tasks; }

  private:
    std::unordered_set<int32_t>    id_tasks;
    server_queue &                 task_queue;
    server_response &              result_queue;
    size_t                         received_count = 0;
    bool                           cancelled      = false;
    int                            polling_interval_seconds;
    std::vector<task_result_state> states;
};
