#pragma once

// A first-in-first-out queue of messages between one producing and one consuming thread, where either
// side may give up: a refused write tells the producer nobody reads any more, a false read tells the
// consumer the stream ended or its stop test fired. Every member may be used from any thread; the pipe
// is shared by its two ends (std::shared_ptr) and lives until both let go.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

template <typename T> struct server_pipe {
    std::mutex              mutex;
    std::condition_variable cv;
    std::deque<T>           queue;
    std::atomic<bool>       writer_closed{ false };
    std::atomic<bool>       reader_closed{ false };
    // Largest number of queued messages, the oldest dropped beyond it; 0: no limit. Set once after
    // construction.
    size_t                  capacity = 0;

    // False when the reading side is closed; the item is then left with the caller.
    bool write(T && item) {
        std::lock_guard<std::mutex> lock(mutex);
        if (reader_closed.load()) {
            return false;
        }
        while (capacity != 0 && queue.size() >= capacity) {
            queue.pop_front();
        }
        queue.push_back(std::move(item));
        cv.notify_one();
        return true;
    }

    // The oldest message; false at the end of the stream or when should_stop (run under the pipe's lock,
    // at least every 500 ms while waiting) answers true, which with close_on_stop also closes the
    // reading side. Queued messages are delivered before either.
    bool read(T & out, const std::function<bool()> & should_stop, bool close_on_stop) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (!queue.empty()) {
                out = std::move(queue.front());
                queue.pop_front();
                return true;
            }
            if (writer_closed.load()) {
                return false;
            }
            if (should_stop && should_stop()) {
                if (close_on_stop) {
                    reader_closed.store(true);
                    cv.notify_all();
                }
                return false;
            }
            cv.wait_for(lock, std::chrono::milliseconds(500));
        }
    }

    // Without the lock: a waiter that misses the wake-up sees the flag within its 500 ms wait.
    void close_write() {
        writer_closed.store(true);
        cv.notify_all();
    }

    void close_read() {
        reader_closed.store(true);
        cv.notify_all();
    }
};
