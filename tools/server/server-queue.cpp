/*
 * Carries tasks from request threads to a single main loop and their results back to the threads
 * that asked. A reader registers its task ids with the result store, posts the tasks, then blocks
 * until results with those ids arrive. The loop drains the queue through one callback, runs a step
 * callback, then waits, or sleeps after a long enough idle spell. Registration has to come before
 * posting, because a result whose id is not registered is dropped on arrival. Wake-ups of readers
 * are chosen under the result lock and sent after it is released.
 */
#include "server-queue.h"

#include "log.h"
#include "server-common.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>

// The precision of 12 cuts the function name and the width of 12 pads it, so log columns line up:
// start_loop gets two leading spaces and wait_until_no_sleep shows as wait_until_n. The macros
// need at least one argument after the format, which is why fixed texts are passed through "%s".
#define QUE_INF(fmt, ...) LOG_INF("que  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define QUE_ERR(fmt, ...) LOG_ERR("que  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define QUE_DBG(fmt, ...) LOG_DBG("que  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define RES_DBG(fmt, ...) LOG_DBG("res  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_WRN(fmt, ...) LOG_WRN("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_DBG(fmt, ...) LOG_DBG("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

int32_t server_queue::get_new_id() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    return next_id++;
}

// Does not end the loop's sleep by itself: the sleeping wait tests only for a stop or a wake
// request, so a poster that needs the task run soon calls wait_until_no_sleep() or
// wait_and_hold_sleep() first.
int32_t server_queue::post(server_task && task, bool front) {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    ZARN_ASSERT(task.id != -1);
    // The cancel task is still queued after the drop, since the target may already have left the
    // queue and be in the hands of the callback, which then has to deal with it.
    if (task.type == SERVER_TASK_TYPE_CANCEL) {
        cleanup_pending_task(task.id_target);
    }
    // Read before the move below, after which the task's contents can no longer be relied on.
    const int32_t id = task.id;
    QUE_DBG("new task, id = %d, front = %d\n", id, (int) front);
    if (front) {
        queue_tasks.push_front(std::move(task));
    } else {
        queue_tasks.push_back(std::move(task));
    }
    time_last_task = zarn_time_ms();
    condition_tasks.notify_one();
    return id;
}

// The whole list goes in under one hold of the lock, so the loop cannot take the first task before
// the last is queued. With front set each task goes ahead of the previous one: a, b, c ends up as
// c, b, a.
int32_t server_queue::post(std::vector<server_task> && tasks, bool front) {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    for (auto & task : tasks) {
        if (task.id == -1) {
            task.id = next_id++;
        }
        if (task.type == SERVER_TASK_TYPE_CANCEL) {
            cleanup_pending_task(task.id_target);
        }
        QUE_DBG("new task, id = %d/%d, front = %d\n", task.id, (int) tasks.size(), (int) front);
        if (front) {
            queue_tasks.push_front(std::move(task));
        } else {
            queue_tasks.push_back(std::move(task));
        }
    }
    time_last_task = zarn_time_ms();
    condition_tasks.notify_one();
    return 0;
}

// Parks a task the callback cannot serve yet. The loop does not look at the deferred list, so the
// task stays there until pop_deferred_task() moves it back or a cancel drops it.
void server_queue::defer(server_task && task) {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    QUE_DBG("defer task, id = %d\n", task.id);
    queue_tasks_deferred.push_back(std::move(task));
    time_last_task = zarn_time_ms();
    condition_tasks.notify_one();
}

// Moves at most one task per call. With deferred tasks asking for slots 2, 5, 2, a call for slot 5
// takes the second, while a call for slot 3 finds no match and takes the first. An empty list only
// restarts the idle time.
void server_queue::pop_deferred_task(int32_t id_slot) {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    if (!queue_tasks_deferred.empty()) {
        auto it = queue_tasks_deferred.begin();
        for (; it != queue_tasks_deferred.end(); ++it) {
            if (it->id_slot == id_slot) break;
        }
        if (it != queue_tasks_deferred.end()) {
            QUE_DBG("pop deferred task (use slot %d), id_task = %d\n", id_slot, it->id);
        } else {
            it = queue_tasks_deferred.begin();
            QUE_DBG("pop deferred task, id_task = %d\n", it->id);
        }
        // Goes to the front because it has waited longer than the tasks posted since, and so gets
        // the next turn.
        queue_tasks.push_front(std::move(*it));
        queue_tasks_deferred.erase(it);
    }
    time_last_task = zarn_time_ms();
    condition_tasks.notify_one();
}

// Promises only that the loop woke once; it may be asleep again when this returns. A caller that
// needs it to stay awake uses wait_and_hold_sleep().
void server_queue::wait_until_no_sleep() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    if (!sleeping) {
        return;
    }
    if (!req_stop_sleeping) {
        QUE_DBG("%s", "requesting to stop sleeping\n");
        req_stop_sleeping = true;
        condition_tasks.notify_one();
    }
    QUE_DBG("%s", "waiting until no sleep\n");
    // an idle loop may fall asleep again before this thread runs: any wake since the request counts
    const uint64_t wakes = n_wakes;
    condition_tasks.wait(lock, [&] { return !sleeping || n_wakes != wakes; });
}

void server_queue::wait_and_hold_sleep() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    // A loop with a short idle time may be asleep again by the time this thread has the lock back,
    // so the request is repeated until the loop is seen awake.
    while (sleeping) {
        if (!req_stop_sleeping) {
            req_stop_sleeping = true;
            condition_tasks.notify_all();
        }
        const uint64_t wakes = n_wakes;
        condition_tasks.wait(lock, [&] { return !sleeping || n_wakes != wakes; });
    }
    // Counted under the same lock that saw the loop awake, so it cannot fall asleep in between.
    // Holds add up: with two handlers holding, sleep stays barred until both have released.
    n_sleep_holds++;
}

// Must be paired with one wait_and_hold_sleep(). The idle time starts afresh here, so a long hold
// is not followed by sleep at once.
void server_queue::release_sleep() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    n_sleep_holds--;
    time_last_task = zarn_time_ms();
    condition_tasks.notify_one();
}

bool server_queue::is_sleeping() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    return sleeping;
}

// Wakes the loop whether it waits for tasks or sleeps. A callback in progress is finished first,
// and tasks still queued are left unprocessed. The stop request stays set, so a later start_loop()
// returns immediately.
void server_queue::terminate() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    running        = false;
    stop_requested = true;
    condition_tasks.notify_all();
}

void server_queue::run_again() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    again = true;
}

// The callbacks are stored without the lock, so they have to be installed before start_loop() runs
// on another thread.
void server_queue::on_new_task(std::function<void(server_task &&)> callback) {
    callback_new_task = std::move(callback);
}

void server_queue::on_update_slots(std::function<void(void)> callback) {
    callback_update_slots = std::move(callback);
}

void server_queue::on_sleeping_state(std::function<void(bool)> callback) {
    if (callback_sleeping_state) {
        auto prev               = std::move(callback_sleeping_state);
        // The earlier callback is moved into the new one, so chains nest: after installing a, b
        // and c, the stored function calls the pair (a, b) and then c.
        callback_sleeping_state = [prev = std::move(prev), callback = std::move(callback)](bool s) {
            prev(s);
            callback(s);
        };
    } else {
        callback_sleeping_state = std::move(callback);
    }
}

size_t server_queue::n_deferred() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    return queue_tasks_deferred.size();
}

std::vector<int32_t> server_queue::queued_ids() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    std::vector<int32_t>         ids;
    for (const auto & t : queue_tasks) ids.push_back(t.id);
    return ids;
}

std::vector<int32_t> server_queue::deferred_ids() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    std::vector<int32_t>         ids;
    for (const auto & t : queue_tasks_deferred) ids.push_back(t.id);
    return ids;
}

// The caller must already hold mutex_tasks; locking it here again would deadlock, as the mutex is
// not recursive.
void server_queue::cleanup_pending_task(int32_t id_target) {
    auto drop = [&](std::deque<server_task> & q) {
        for (auto it = q.begin(); it != q.end();) {
            if (it->id == id_target) {
                it = q.erase(it);
            } else {
                ++it;
            }
        }
    };
    drop(queue_tasks);
    drop(queue_tasks_deferred);
}

void server_queue::start_loop(int64_t idle_sleep_ms) {
    {
        std::unique_lock<std::mutex> lock(mutex_tasks);
        running        = !stop_requested;
        time_last_task = zarn_time_ms();
    }

    while (true) {
        QUE_DBG("%s", "processing new tasks\n");
        // Empties the queue completely before the step below, including tasks the callback itself
        // posts, so each step sees all the work that has arrived by then.
        while (true) {
            std::unique_lock<std::mutex> lock(mutex_tasks);
            if (!running) {
                QUE_DBG("%s", "terminate\n");
                return;
            }
            if (queue_tasks.empty()) {
                break;
            }
            server_task task = std::move(queue_tasks.front());
            queue_tasks.pop_front();
            // Released before the callback, which may post, defer or pop tasks and would otherwise
            // block on this mutex.
            lock.unlock();

            QUE_DBG("processing task, id = %d\n", task.id);
            // a failing callback costs its task, not the loop: the server context answers the task itself
            try {
                callback_new_task(std::move(task));
            } catch (const std::exception & e) {
                QUE_ERR("task handler failed: %s\n", e.what());
            } catch (...) {
                QUE_ERR("%s", "task handler failed with an unknown exception\n");
            }
        }

        QUE_DBG("%s", "update slots\n");
        try {
            callback_update_slots();
        } catch (const std::exception & e) {
            QUE_ERR("update step failed: %s\n", e.what());
        } catch (...) {
            QUE_ERR("%s", "update step failed with an unknown exception\n");
        }

        std::unique_lock<std::mutex> lock(mutex_tasks);
        // Idle time is counted from the end of the step, so a long step does not count as
        // idleness.
        time_last_task = zarn_time_ms();
        QUE_DBG("%s", "waiting for new tasks\n");

        while (true) {
            if (!running || !queue_tasks.empty() || again) {
                // Cleared on any exit, whatever the cause: another step follows in each case
                // except a stop, so one request yields one extra round.
                again = false;
                break;
            }
            // Three conditions must hold: sleeping is enabled, nobody holds it off, and the idle
            // time has passed. An idle_sleep_ms of 0 passes the time test at once, so the loop
            // sleeps after each round that leaves nothing to do.
            const bool can_sleep =
                idle_sleep_ms >= 0 && n_sleep_holds == 0 && zarn_time_ms() - time_last_task >= idle_sleep_ms;
            if (!can_sleep) {
                // The one-second limit is what brings the idle test round again, so sleep can
                // start up to about a second late: with idle_sleep_ms = 2500 the checks fall near
                // 0, 1, 2 and 3 seconds and the loop sleeps at the last.
                condition_tasks.wait_for(lock, std::chrono::seconds(1),
                                         [&] { return !running || !queue_tasks.empty(); });
                continue;
            }

            QUE_INF("%s", "entering sleeping state\n");
            sleeping = true;
            if (callback_sleeping_state) {
                callback_sleeping_state(true);
            }
            // The lock is held from setting sleeping until the wait below, so no wake request can
            // arrive in between and be wiped here.
            req_stop_sleeping = false;
            condition_tasks.wait(lock, [&] { return !running || req_stop_sleeping; });
            // A stop during sleep skips the wake callback: the sleeping-state callbacks get no
            // false, and the outer loop returns before another step is run.
            if (!running) {
                break;
            }
            QUE_INF("%s", "exiting sleeping state\n");
            req_stop_sleeping = false;
            if (callback_sleeping_state) {
                callback_sleeping_state(false);
            }
            // Cleared only after the callback has finished, so a thread released from its wait
            // finds whatever the callback restores already in place.
            sleeping       = false;
            n_wakes++;
            time_last_task = zarn_time_ms();
            // Several request threads may be waiting on this one condition variable for the same
            // wake, so all are notified.
            condition_tasks.notify_all();
            // Leaves the waiting loop so that tasks posted during the sleep are processed next.
            break;
        }
    }
}

// ---------------------------------------------------------------------------------------------

struct server_response::wake_helper {
    std::mutex                           mutex;
    std::condition_variable              cv;
    std::vector<std::shared_ptr<waiter>> pending;
    bool                                 stop = false;
    // Declared last on purpose: members are initialised in this order, and the thread uses the
    // mutex, the condition variable, the list and the flag as soon as it starts.
    std::thread                          thread;

    wake_helper() : thread([this] { run(); }) {}

    ~wake_helper() {
        {
            std::unique_lock<std::mutex> lock(mutex);
            stop = true;
        }
        // on a busy machine an idle-policy thread may wait long for a processor: its last wake-ups and its
        // end get the normal policy back where that is allowed
        sched_param sp{};
        pthread_setschedparam(thread.native_handle(), SCHED_OTHER, &sp);
        cv.notify_one();
        thread.join();
    }

    // Never waits for the helper, and never leaves wake-ups with it for more than a step: it runs only
    // on a processor nothing else wants, which a busy machine may not have for a long time (and a
    // preemption inside its short hold of the lock would hold the caller up). When it holds the lock or
    // has not taken the last step's wake-ups yet, the caller does them all.
    void hand(std::vector<std::shared_ptr<waiter>> && ws) {
        // There are three outcomes. With the lock free and nothing pending, the helper gets the
        // list. With the lock free but 3 old wake-ups pending, the caller takes them back and does
        // them plus its own 2, five in all. With the lock taken, it does only its own.
        std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
        if (lock.owns_lock() && pending.empty()) {
            pending = std::move(ws);
            lock.unlock();
            cv.notify_one();
            return;
        }
        std::vector<std::shared_ptr<waiter>> late;
        if (lock.owns_lock()) {
            late.swap(pending);
            lock.unlock();
        }
        for (const auto & w : late) {
            w->cv.notify_one();
        }
        for (const auto & w : ws) {
            w->cv.notify_one();
        }
    }

    void run() {
        // the wake-ups run beside the next decode: a pool worker must never wait for them
        server_thread_run_when_idle();
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            // Testing the list before the stop flag below means a stop with wake-ups pending still
            // performs them; the thread ends on the next pass.
            cv.wait(lock, [this] { return stop || !pending.empty(); });
            if (pending.empty()) {
                return; // stopped, with every handed wake-up done
            }
            std::vector<std::shared_ptr<waiter>> ws;
            ws.swap(pending);
            // Released while notifying, so that hand() can get the lock and leave the next list
            // meanwhile.
            lock.unlock();
            for (const auto & w : ws) {
                w->cv.notify_one();
            }
            lock.lock();
        }
    }
};

server_response::server_response() = default;

server_response::~server_response() {
    helper.reset(); // its last wake-ups before the records they name
}

void server_response::add_waiting_task_id(int32_t id_task) {
    std::unique_lock<std::mutex> lock(mutex_results);
    RES_DBG("add task %d to waiting list. current waiting = %d (before add)\n", id_task, (int) waiting_task_ids.size());
    waiting_task_ids.insert(id_task);
}

void server_response::add_waiting_task_ids(const std::unordered_set<int32_t> & id_tasks) {
    std::unique_lock<std::mutex> lock(mutex_results);
    for (int32_t id : id_tasks) {
        RES_DBG("add task %d to waiting list. current waiting = %d (before add)\n", id, (int) waiting_task_ids.size());
        waiting_task_ids.insert(id);
    }
}

void server_response::remove_waiting_task_id(int32_t id_task) {
    RES_DBG("remove task %d from waiting list. current waiting = %d (before remove)\n", id_task,
            (int) waiting_task_ids.size());
    std::unique_lock<std::mutex> lock(mutex_results);
    waiting_task_ids.erase(id_task);
    // Results that came in but were never read would otherwise stay queued for good, since no
    // reader asks for this id any more.
    for (auto it = queue_results.begin(); it != queue_results.end();) {
        if ((*it)->id == id_task) {
            it = queue_results.erase(it);
        } else {
            ++it;
        }
    }
}

void server_response::remove_waiting_task_ids(const std::unordered_set<int32_t> & id_tasks) {
    std::unique_lock<std::mutex> lock(mutex_results);
    for (int32_t id : id_tasks) {
        RES_DBG("remove task %d from waiting list. current waiting = %d (before remove)\n", id,
                (int) waiting_task_ids.size());
        waiting_task_ids.erase(id);
    }
}

// Keeps a reader in the waiters list for as long as it blocks. It must be created and destroyed
// with mutex_results held, so declare it after the lock: locals are destroyed in reverse order,
// and the entry leaves the list before the lock is released.
struct server_response::waiter_scope {
    std::vector<std::shared_ptr<waiter>> & list;
    std::shared_ptr<waiter>                w;

    waiter_scope(std::vector<std::shared_ptr<waiter>> & l, const std::unordered_set<int32_t> & ids) :
        list(l), w(reused()) {
        // Points at the caller's set without copying it. The pointer is read only for records in
        // the list, under the lock, so the set has to live just as long as this scope.
        w->ids = &ids;
        list.push_back(w);
    }
    ~waiter_scope() { list.erase(std::find(list.begin(), list.end(), w)); }

    // A streaming reader waits once an event: its thread's record serves again, not a new one each
    // wait, once nothing else holds it (the wake helper may, for a step's wake-ups not yet done)
    static std::shared_ptr<waiter> reused() {
        thread_local std::shared_ptr<waiter> kept;
        if (!kept || kept.use_count() > 1) {
            kept = std::make_shared<waiter>();
        }
        return kept;
    }
};

// Searches from the oldest result, so the partial results of one task are read in the order they
// were sent. Results for other readers stay in place.
server_task_result_ptr server_response::take(const std::unordered_set<int32_t> & id_tasks) {
    for (auto it = queue_results.begin(); it != queue_results.end(); ++it) {
        if (id_tasks.count((*it)->id) != 0) {
            server_task_result_ptr res = std::move(*it);
            queue_results.erase(it);
            return res;
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<server_response::waiter>> server_response::waiters_to_wake(wake_for which,
                                                                                       int32_t  id_task) {
    std::vector<std::shared_ptr<waiter>> out;
    for (const auto & w : waiters) {
        bool wake = which == wake_for::all || (which == wake_for::id && w->ids->count(id_task) != 0);
        // Used after a hold, when several results may have piled up: with results for 4 and 7
        // queued, a reader of {7, 8} is woken and a reader of {5} is not.
        for (auto it = queue_results.begin(); which == wake_for::queued && !wake && it != queue_results.end(); ++it) {
            wake = w->ids->count((*it)->id) != 0;
        }
        if (wake) {
            out.push_back(w);
        }
    }
    return out;
}

server_task_result_ptr server_response::recv(const std::unordered_set<int32_t> & id_tasks) {
    std::unique_lock<std::mutex> lock(mutex_results);
    waiter_scope                 scope(waiters, id_tasks);
    while (true) {
        // Looks before waiting, under the lock send() needs, so a result queued before this reader
        // arrived is found and no wake-up is lost. The loop also absorbs spurious wake-ups.
        if (server_task_result_ptr res = take(id_tasks)) {
            return res;
        }
        scope.w->cv.wait(lock);
    }
}

server_task_result_ptr server_response::recv(int32_t id_task) {
    // The temporary set lives until the call returns, which covers the time the waiter record
    // points at it.
    return recv(std::unordered_set<int32_t>{ id_task });
}

server_task_result_ptr server_response::recv_with_timeout(const std::unordered_set<int32_t> & id_tasks, int timeout) {
    std::unique_lock<std::mutex> lock(mutex_results);
    // Comes before the time-out test, so a time-out of 0 or less is a plain poll that can still
    // return a queued result.
    if (server_task_result_ptr res = take(id_tasks)) {
        return res;
    }
    if (timeout <= 0) {
        return nullptr;
    }
    waiter_scope scope(waiters, id_tasks);
    // one deadline for the whole wait: spurious wake-ups must not restart it
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    while (true) {
        const bool timed_out = scope.w->cv.wait_until(lock, deadline) == std::cv_status::timeout;
        // Looked at once more even after a time-out: a result may have been queued just as the
        // deadline passed, or during a hold() that woke nobody.
        if (server_task_result_ptr res = take(id_tasks)) {
            return res;
        }
        if (timed_out) {
            return nullptr;
        }
    }
}

void server_response::send(server_task_result_ptr && result) {
    RES_DBG("sending result for task id = %d\n", result->id);
    std::vector<std::shared_ptr<waiter>> wake;
    {
        std::unique_lock<std::mutex> lock(mutex_results);
        if (waiting_task_ids.count(result->id) == 0) {
            return;
        }
        RES_DBG("task id = %d pushed to result queue\n", result->id);
        // Copied out because the result is moved into the queue on the next line.
        const int32_t id = result->id;
        queue_results.push_back(std::move(result));
        // During a hold the result is queued all the same, so a reader that comes to look by
        // itself gets it at once; only the wake-up waits for release().
        if (!held) {
            wake = waiters_to_wake(wake_for::id, id);
        }
    }
    for (const auto & w : wake) {
        w->cv.notify_one();
    }
}

void server_response::hold() {
    std::unique_lock<std::mutex> lock(mutex_results);
    held = true;
}

void server_response::release() {
    std::vector<std::shared_ptr<waiter>> wake;
    wake_helper *                        by = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_results);
        held = false;
        wake = waiters_to_wake(wake_for::queued);
        // A single reader is woken directly, as handing it over would cost the same one
        // notification. The helper is kept for later steps once created.
        if (wake.size() > 1) {
            if (!helper) {
                helper = std::make_unique<wake_helper>();
            }
            by = helper.get();
        }
    }
    if (by != nullptr) {
        by->hand(std::move(wake));
        return;
    }
    for (const auto & w : wake) {
        w->cv.notify_one();
    }
}

void server_response::broadcast(const server_task_result & result) {
    std::vector<std::shared_ptr<waiter>> wake;
    {
        std::unique_lock<std::mutex> lock(mutex_results);
        for (int32_t id : waiting_task_ids) {
            RES_DBG("task id = %d pushed to result queue\n", id);
            auto copy = result.clone();
            // Each clone takes the id of its receiver, so readers match it like an ordinary
            // result; the id in the original is ignored.
            copy->id  = id;
            queue_results.push_back(std::move(copy));
        }
        if (!held) {
            wake = waiters_to_wake(wake_for::all);
        }
    }
    for (const auto & w : wake) {
        w->cv.notify_one();
    }
}

// ---------------------------------------------------------------------------------------------

server_response_reader::~server_response_reader() {
    // Cancels what is unfinished when a request is abandoned early; after all final results have
    // been read, no cancel is posted.
    stop();
}

int32_t server_response_reader::post_task(server_task && task, bool front) {
    ZARN_ASSERT(id_tasks.empty() && "post_task() can only be called once per reader");
    ZARN_ASSERT(!task.is_parent() && "not supported, use post_tasks() instead");
    task.index = 0;
    id_tasks.insert(task.id);
    states.emplace_back(task.params.chat_parser_params);
    // Must precede the post: the loop could finish the task at once, and send() would drop a
    // result whose id nobody waits for.
    result_queue.add_waiting_task_id(task.id);
    return task_queue.post(std::move(task), front);
}

void server_response_reader::post_tasks(std::vector<server_task> && tasks, bool front) {
    ZARN_ASSERT(id_tasks.empty() && "post_tasks() can only be called once per reader");
    // Ids are collected before post() could assign any, so tasks have to arrive with theirs set
    // and distinct; the assertion below compares their number with the number of states.
    id_tasks = server_task::get_list_id(tasks);
    uint64_t index = 0;
    for (auto & t : tasks) {
        // Parents and children share one numbering, which indexes both states and the batch
        // results: a task with two children followed by a plain one gives 0, then 1 and 2, then 3.
        t.index = index++;
        states.emplace_back(t.params.chat_parser_params);
        for (auto & c : t.child_tasks) {
            c.index = index++;
            states.emplace_back(c.params.chat_parser_params);
        }
    }
    ZARN_ASSERT(states.size() == id_tasks.size());
    result_queue.add_waiting_task_ids(id_tasks);
    task_queue.post(std::move(tasks), front);
}

bool server_response_reader::has_next() const {
    // Counts final results, not partial ones, so a streaming task keeps this true until its last
    // piece. An error or a stop() with work left makes it false for good.
    return !cancelled && received_count < id_tasks.size();
}

server_task_result_ptr server_response_reader::next(const std::function<bool()> & should_stop) {
    while (true) {
        server_task_result_ptr result = result_queue.recv_with_timeout(id_tasks, polling_interval_seconds);
        if (result == nullptr) {
            // Asked only when a whole polling interval has brought nothing. A null return does not
            // cancel the tasks; that is left to stop() or the destructor.
            if (should_stop()) {
                return nullptr;
            }
            continue;
        }
        if (result->is_error()) {
            // One failed task ends the whole request: its sibling tasks are cancelled and
            // has_next() turns false.
            stop();
            SRV_DBG("%s", "received error result, stopping further processing\n");
            return result;
        }
        if (!states.empty()) {
            const size_t idx = result->index;
            ZARN_ASSERT(idx < states.size());
            // Each task has a parser state of its own, carried from one partial result to the
            // next, so results must pass through here in order.
            result->update(states[idx]);
        }
        if (result->is_stop()) {
            received_count++;
        }
        return result;
    }
}

// Stores results by index, so they come out in posting order however they arrive. Expects exactly
// one result per task: a partial one followed by a final one would trip the duplicate assertion.
// After an error or a stop, entries not yet received are null.
server_response_reader::batch_response server_response_reader::wait_for_all(const std::function<bool()> & should_stop) {
    batch_response batch;
    batch.results.resize(id_tasks.size());
    while (has_next()) {
        server_task_result_ptr result = next(should_stop);
        if (result == nullptr) {
            batch.is_terminated = true;
            return batch;
        }
        if (result->is_error()) {
            batch.error = std::move(result);
            return batch;
        }
        const size_t idx = result->index;
        ZARN_ASSERT(idx < batch.results.size() && "index out of range");
        ZARN_ASSERT(batch.results[idx] == nullptr && "duplicate result received");
        batch.results[idx] = std::move(result);
    }
    return batch;
}

// May be called repeatedly: the cancelled flag keeps a second call, such as the destructor's after
// an error, from posting the cancels again.
void server_response_reader::stop() {
    result_queue.remove_waiting_task_ids(id_tasks);
    if (!cancelled && received_count < id_tasks.size()) {
        cancelled = true;
        std::vector<server_task> cancels;
        for (int32_t id : id_tasks) {
            SRV_WRN("cancel task, id_task = %d\n", id);
            server_task t(SERVER_TASK_TYPE_CANCEL);
            t.id_target = id;
            // The ids are already unregistered above, but this form also discards results that
            // were queued and not read.
            result_queue.remove_waiting_task_id(id);
            cancels.push_back(std::move(t));
        }
        // Placed at the front so that they run ahead of waiting work and free its resources
        // sooner. Every id gets a cancel, finished ones included, and the list form of post()
        // numbers those without an id.
        task_queue.post(std::move(cancels), true);
    } else {
        SRV_DBG("%s", "all tasks already finished, no need to cancel\n");
    }
}
