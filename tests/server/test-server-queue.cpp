// The task queue, result queue and reader, the prompt cache, and the wire helpers, without a server.

#include "server-common.h"
#include "server-http.h"
#include "server-queue.h"
#include "server-task.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

server_task make_task(int32_t id, int32_t id_slot = -1, server_task_type type = SERVER_TASK_TYPE_COMPLETION) {
    server_task t(type);
    t.id      = id;
    t.id_slot = id_slot;
    return t;
}

} // namespace

TEST(server_queue, cancel_drops_queued_and_deferred_copies) {
    server_queue q;
    q.post(make_task(7));
    q.post(make_task(8));
    q.defer(make_task(7));
    server_task cancel(SERVER_TASK_TYPE_CANCEL);
    cancel.id        = 9;
    cancel.id_target = 7;
    q.post(std::move(cancel));
    EXPECT_EQ(q.queued_ids(), (std::vector<int32_t>{ 8, 9 }));
    EXPECT_TRUE(q.deferred_ids().empty());
}

TEST(server_queue, pop_deferred_task_prefers_the_slot) {
    struct pop_case {
        std::vector<int32_t> deferred_slots; // task ids are 100, 101, ...
        int32_t              slot;
        int32_t              expect_front;
        const char *         why;
    };
    const pop_case cases[] = {
        { { -1, 2, 2 }, 2, 101, "the first task that asked for the slot" },
        { { -1, 3, 1 }, 2, 100, "no task for the slot: the oldest" },
        { { 2 },        2, 100, "a single match" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        server_queue q;
        q.post(make_task(1));
        for (size_t i = 0; i < c.deferred_slots.size(); ++i) {
            q.defer(make_task(100 + (int32_t) i, c.deferred_slots[i]));
        }
        q.pop_deferred_task(c.slot);
        const auto ids = q.queued_ids();
        ASSERT_EQ(ids.size(), 2u);
        EXPECT_EQ(ids[0], c.expect_front);
        EXPECT_EQ(q.deferred_ids().size(), c.deferred_slots.size() - 1);
    }
}

TEST(server_queue, list_posted_at_the_front_comes_last_first) {
    server_queue q;
    q.post(make_task(1));
    std::vector<server_task> list;
    list.push_back(make_task(5));
    list.push_back(make_task(6));
    q.post(std::move(list), true);
    EXPECT_EQ(q.queued_ids(), (std::vector<int32_t>{ 6, 5, 1 }));
}

TEST(server_queue, a_throwing_task_callback_leaves_the_loop_running) {
    server_queue         q;
    std::vector<int32_t> seen;
    q.on_new_task([&](server_task && t) {
        seen.push_back(t.id);
        if (t.id == 0) {
            throw std::runtime_error("broken task");
        }
        if (t.id == 1) {
            q.terminate();
        }
    });
    q.on_update_slots([] {});
    q.post(make_task(q.get_new_id()));
    q.post(make_task(q.get_new_id()));
    std::thread loop([&] { q.start_loop(-1); });
    loop.join();
    EXPECT_EQ(seen, (std::vector<int32_t>{ 0, 1 }));
}

TEST(server_queue, a_stop_before_the_loop_starts_still_ends_it) {
    // a router's exit command or a signal can arrive between start-up and the loop
    server_queue q;
    q.on_new_task([](server_task &&) {});
    q.on_update_slots([] {});
    q.terminate();
    std::atomic<bool> ended{ false };
    std::thread       loop([&] {
        q.start_loop(-1);
        ended.store(true);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool ended_by_first_stop = ended.load();
    q.terminate(); // a loop that missed the first stop ends now
    loop.join();
    EXPECT_TRUE(ended_by_first_stop);
}

TEST(server_queue, sleeps_when_idle_and_wakes_on_request) {
    server_queue      q;
    std::vector<bool> states;
    q.on_new_task([](server_task &&) {});
    q.on_update_slots([] {});
    q.on_sleeping_state([&](bool s) { states.push_back(s); });
    std::thread loop([&] { q.start_loop(0); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!q.is_sleeping() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(q.is_sleeping());
    q.wait_until_no_sleep();
    q.terminate();
    loop.join();
    ASSERT_GE(states.size(), 2u);
    EXPECT_TRUE(states[0]);
    EXPECT_FALSE(states[1]);
}

TEST(server_queue, a_busy_step_runs_again_without_a_task_or_sleep) {
    // a loop that may sleep at once (idle time 0) must not fall asleep, nor wait for a task, between
    // the steps of busy slots
    server_queue      q;
    std::vector<bool> states;
    std::atomic<int>  n_updates{ 0 };
    q.on_new_task([](server_task &&) {});
    q.on_update_slots([&] {
        if (n_updates.fetch_add(1) + 1 < 4) {
            q.run_again();
        }
    });
    q.on_sleeping_state([&](bool s) { states.push_back(s); });
    std::thread loop([&] { q.start_loop(0); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // idle after the last busy step, it sleeps; a loop that slept earlier took fewer steps
    while (!q.is_sleeping() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    q.terminate();
    loop.join();
    EXPECT_EQ(n_updates.load(), 4);
    EXPECT_EQ(states, std::vector<bool>{ true });
}

namespace {

struct test_result : server_task_result {
    json to_json() override { return json{ { "id", id } }; }
    std::unique_ptr<server_task_result> clone() const override { return std::make_unique<test_result>(*this); }
};

server_task_result_ptr make_result(int32_t id, uint64_t index = 0) {
    auto r   = std::make_unique<test_result>();
    r->id    = id;
    r->index = index;
    return r;
}

} // namespace

TEST(server_response, results_reach_only_their_waiters) {
    server_response res;
    res.send(make_result(3)); // nobody waits for 3: dropped
    res.add_waiting_task_id(1);
    res.add_waiting_task_id(2);
    res.send(make_result(2));
    res.send(make_result(1));
    EXPECT_EQ(res.recv_with_timeout({ 3 }, 0), nullptr);
    auto r1 = res.recv(1);
    auto r2 = res.recv_with_timeout({ 2 }, 1);
    ASSERT_NE(r1, nullptr);
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(r1->id, 1);
    EXPECT_EQ(r2->id, 2);
}

TEST(server_response, wakeups_for_other_readers_keep_the_deadline) {
    server_response res;
    res.add_waiting_task_id(1);
    res.add_waiting_task_id(2);
    std::atomic<bool> done{ false };
    std::thread       noise([&] {
        while (!done) {
            res.send(make_result(2));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto       r  = res.recv_with_timeout({ 1 }, 1);
    const auto dt = std::chrono::steady_clock::now() - t0;
    done          = true;
    noise.join();
    EXPECT_EQ(r, nullptr);
    // a wait restarted by every append would never end while the noise goes on
    EXPECT_LT(dt, std::chrono::seconds(3));
}

TEST(server_response, blocked_readers_each_get_their_own_results_and_every_broadcast) {
    server_response res;
    const int       n = 6;
    for (int i = 0; i < n; ++i) res.add_waiting_task_id(i);
    // each reader takes two results of its id, then one broadcast; each wait is bounded
    std::vector<std::vector<int32_t>> got((size_t) n);
    std::vector<std::thread>          readers;
    for (int i = 0; i < n; ++i) {
        readers.emplace_back([&, i] {
            for (int k = 0; k < 3; ++k) {
                auto r = res.recv_with_timeout({ i }, 30);
                if (r == nullptr) return;
                got[(size_t) i].push_back(r->id);
                got[(size_t) i].push_back((int32_t) r->index);
            }
        });
    }
    // in the reverse order of the readers, so that no reader is served by chance of being first
    for (int k = 0; k < 2; ++k) {
        for (int i = n - 1; i >= 0; --i) res.send(make_result(i, (uint64_t) k));
    }
    res.broadcast(*make_result(-1, 7));
    for (auto & t : readers) t.join();
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(got[(size_t) i], (std::vector<int32_t>{ i, 0, i, 1, i, 7 })) << "reader " << i;
    }
}

TEST(server_response, results_held_for_a_step_reach_a_blocked_reader_on_release) {
    server_response res;
    res.add_waiting_task_id(1);
    res.add_waiting_task_id(2);
    server_task_result_ptr got;
    std::thread            reader([&] { got = res.recv_with_timeout({ 1 }, 20); });
    res.hold();
    res.send(make_result(2));
    res.send(make_result(1));
    res.broadcast(*make_result(-1, 5));
    res.release();
    reader.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->id, 1);
    EXPECT_EQ(got->index, 0u);
    // the held results stay queued in order for the others
    auto r2 = res.recv_with_timeout({ 2 }, 0);
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(r2->index, 0u);
    auto b2 = res.recv_with_timeout({ 2 }, 0);
    ASSERT_NE(b2, nullptr);
    EXPECT_EQ(b2->index, 5u);
}

TEST(server_response, every_blocked_reader_of_a_step_is_woken_on_release) {
    // the main loop's steps: each hands one result to every stream's reader at once, and the readers
    // are blocked in their wait between steps (woken by the helper thread when two or more are)
    struct release_case {
        bool        one_cpu; // every thread on the processor the test runs on
        int         busy_us; // the releasing thread keeps its processor this long after each step
        const char * why;
    };
    const release_case cases[] = {
        { false, 0, "steps back to back: the helper's wake-ups overlap the next release" },
        { true, 4000, "a step's compute keeps the only processor busy: the helper, which runs only on an idle "
                      "one, may not get it for many steps, and its wake-ups must not wait that long" },
    };
    for (const release_case & c : cases) {
        SCOPED_TRACE(c.why);
        cpu_set_t saved;
        ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
        if (c.one_cpu) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        }
        const int n_readers = 8;
        const int n_steps   = c.one_cpu ? 16 : 40;
        std::atomic<int> step{ 0 };
        {
            server_response res; // its helper starts at the first release, on this thread's processors
            for (int i = 0; i < n_readers; ++i) res.add_waiting_task_id(i);
            // per reader: each result's index and the step the releasing thread had reached when it came
            std::vector<std::vector<std::pair<uint64_t, int>>> got((size_t) n_readers);
            std::vector<std::thread>                           readers;
            for (int i = 0; i < n_readers; ++i) {
                readers.emplace_back([&, i] {
                    for (int k = 0; k < n_steps; ++k) {
                        auto r = res.recv_with_timeout({ i }, 30);
                        if (r == nullptr) return;
                        got[(size_t) i].emplace_back(r->index, step.load());
                    }
                });
            }
            for (int k = 0; k < n_steps; ++k) {
                step.store(k);
                res.hold();
                for (int i = 0; i < n_readers; ++i) res.send(make_result(i, (uint64_t) k));
                res.release();
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(c.busy_us);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
            step.store(n_steps);
            for (auto & t : readers) t.join();
            for (int i = 0; i < n_readers; ++i) {
                ASSERT_EQ(got[(size_t) i].size(), (size_t) n_steps) << "reader " << i;
                for (int k = 0; k < n_steps; ++k) {
                    EXPECT_EQ(got[(size_t) i][(size_t) k].first, (uint64_t) k) << "reader " << i;
                    if (c.one_cpu) {
                        // woken by the next release at the latest, not when the processor falls idle (the
                        // helper would wake them only after the last step); a step more than that for the
                        // reader to get the processor among seven others on a loaded machine
                        EXPECT_LE(got[(size_t) i][(size_t) k].second, k + 3) << "reader " << i << " step " << k;
                    }
                }
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    }
}

TEST(server_response_reader, error_cancels_every_task_and_stops) {
    server_queue    q;
    server_response res;
    {
        server_response_reader rd(q, res, 1);
        std::vector<server_task> tasks;
        for (int i = 0; i < 3; ++i) tasks.push_back(make_task(q.get_new_id()));
        rd.post_tasks(std::move(tasks));
        auto err     = std::make_unique<server_task_result_error>();
        err->id      = 1;
        err->index   = 1;
        err->err_msg = "boom";
        res.send(std::move(err));
        auto r = rd.next([] { return false; });
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->is_error());
        EXPECT_FALSE(rd.has_next());
    }
    // the three tasks are dropped from the queue and three cancels take their place
    const auto ids = q.queued_ids();
    EXPECT_EQ(ids, (std::vector<int32_t>{ 5, 4, 3 }));
}

TEST(server_response_reader, wait_for_all_orders_by_index_and_stop_check_ends_wait) {
    server_queue    q;
    server_response res;
    server_response_reader rd(q, res, 1);
    std::vector<server_task> tasks;
    tasks.push_back(make_task(q.get_new_id()));
    tasks.push_back(make_task(q.get_new_id()));
    rd.post_tasks(std::move(tasks));
    res.send(make_result(1, 1));
    res.send(make_result(0, 0));
    auto all = rd.wait_for_all([] { return false; });
    ASSERT_FALSE(all.is_terminated);
    ASSERT_EQ(all.results.size(), 2u);
    EXPECT_EQ(all.results[0]->id, 0);
    EXPECT_EQ(all.results[1]->id, 1);

    server_response_reader rd2(q, res, 1);
    rd2.post_task(make_task(q.get_new_id()));
    int  checks = 0;
    auto none   = rd2.next([&] { return ++checks == 2; });
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(checks, 2);
}

TEST(server_prompt_cache, eviction_by_size) {
    const size_t mib = 1024 * 1024;
    struct entry_case {
        std::vector<size_t> sizes;       // in tenths of a MiB, each a different prompt
        size_t              expect_kept; // entries left after the last
        const char *        why;
    };
    const entry_case cases[] = {
        { { 4, 4, 6 }, 2, "0.4 + 0.4 + 0.6 MiB: the oldest goes, 0.4 + 0.6 fits" },
        { { 4, 4, 2 }, 3, "1.0 MiB in all: within the limit" },
        { { 4, 11 },   1, "an entry above the limit is not cached" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        server_prompt_cache cache(mib, 0);
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            server_prompt p;
            p.tokens = server_tokens({ (vomba_token) (10 + i), 1, 2 }, false);
            cache.alloc(p, c.sizes[i] * mib / 10, 0);
            cache.update();
        }
        EXPECT_EQ(cache.entries.size(), c.expect_kept);
        EXPECT_LE(cache.size(), mib);
    }
}

TEST(server_prompt_cache, prefixes_and_extensions) {
    server_prompt_cache cache(0, 0);
    server_prompt       p;
    p.tokens = server_tokens({ 1, 2, 3 }, false);
    ASSERT_NE(cache.alloc(p, 16, 0), nullptr);
    server_prompt shorter;
    shorter.tokens = server_tokens({ 1, 2 }, false);
    EXPECT_EQ(cache.alloc(shorter, 16, 0), nullptr) << "a prefix of a cached prompt adds nothing";
    server_prompt longer;
    longer.tokens = server_tokens({ 1, 2, 3, 4 }, false);
    ASSERT_NE(cache.alloc(longer, 16, 0), nullptr);
    ASSERT_EQ(cache.entries.size(), 1u) << "the extended prompt replaces its prefix";
    EXPECT_EQ(cache.entries.front().tokens.size(), 4u);
}

TEST(server_wire, error_bodies) {
    struct err_case {
        error_type  type;
        const char *body;
    };
    const err_case cases[] = {
        { ERROR_TYPE_INVALID_REQUEST, R"({"code":400,"message":"m","type":"invalid_request_error"})" },
        { ERROR_TYPE_AUTHENTICATION, R"({"code":401,"message":"m","type":"authentication_error"})" },
        { ERROR_TYPE_SERVER, R"({"code":500,"message":"m","type":"server_error"})" },
        { ERROR_TYPE_NOT_FOUND, R"({"code":404,"message":"m","type":"not_found_error"})" },
        { ERROR_TYPE_PERMISSION, R"({"code":403,"message":"m","type":"permission_error"})" },
        { ERROR_TYPE_UNAVAILABLE, R"({"code":503,"message":"m","type":"unavailable_error"})" },
        { ERROR_TYPE_NOT_SUPPORTED, R"({"code":501,"message":"m","type":"not_supported_error"})" },
        { ERROR_TYPE_EXCEED_CONTEXT_SIZE, R"({"code":400,"message":"m","type":"exceed_context_size_error"})" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(safe_json_to_str(format_error_response("m", c.type)), c.body);
    }

    server_task_result_error e;
    e.err_type        = ERROR_TYPE_EXCEED_CONTEXT_SIZE;
    e.err_msg         = "too long";
    e.n_prompt_tokens = 5000;
    e.n_ctx           = 4096;
    EXPECT_EQ(safe_json_to_str(e.to_json()),
              R"({"code":400,"message":"too long","type":"exceed_context_size_error","n_prompt_tokens":5000,"n_ctx":4096})");
}

TEST(server_wire, compact_json_and_event_framing) {
    EXPECT_EQ(safe_json_to_str(json{ { "a", "caf\xC3\xA9" }, { "b", "x\xFFy" } }), "{\"a\":\"caf\xC3\xA9\",\"b\":\"x\xEF\xBF\xBDy\"}");
    EXPECT_EQ(format_oai_sse(json::array({ { { "a", 1 } }, { { "b", 2 } } })), "data: {\"a\":1}\n\ndata: {\"b\":2}\n\n");
    EXPECT_EQ(format_oai_resp_sse(json{ { "event", "e" }, { "data", { { "x", 1 } } } }), "event: e\ndata: {\"x\":1}\n\n");
    EXPECT_EQ(format_anthropic_sse(json{ { "x", 1 } }), "data: {\"x\":1}\n\n");
    EXPECT_THROW(format_oai_resp_sse(json{ { "data", 1 } }), std::exception);
    const std::string id = gen_chatcmplid();
    EXPECT_EQ(id.size(), 41u);
    EXPECT_EQ(id.rfind("chatcmpl-", 0), 0u);
}

TEST(server_http_url, split) {
    struct url_case {
        const char * url;
        const char * scheme;
        const char * user;
        const char * host;
        int          port;
        const char * path;
    };
    const url_case cases[] = {
        { "http://a.test", "http", "", "a.test", 80, "/" },
        { "https://u:p@h:8443/x?y", "https", "u", "h", 8443, "/x?y" },
        { "http://[::1]:9/p", "http", "", "::1", 9, "/p" },
        { "http://[::1]", "http", "", "::1", 80, "/" },
        { "http://a.test/x@127.0.0.1:1/y", "http", "", "a.test", 80, "/x@127.0.0.1:1/y" }, // "@" in the path
        { "http://u@a.test/x@y", "http", "u", "a.test", 80, "/x@y" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.url);
        const common_http_url u = split_http_url(c.url);
        EXPECT_EQ(u.scheme, c.scheme);
        EXPECT_EQ(u.user, c.user);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.path, c.path);
    }
    for (const char * bad : { "a.test", "ftp://a.test", "http://[::1" }) {
        EXPECT_THROW(split_http_url(bad), std::runtime_error) << bad;
    }
}

TEST(server_cors, answer_for_origin) {
    struct cors_case {
        const char * origins;
        bool         credentials;
        const char * origin;
        const char * allow;
        bool         allow_credentials;
        const char * why;
    };
    const cors_case cases[] = {
        { "*", true, "http://evil.test", "*", false, "the default never reflects with credentials" },
        { "*", false, "", "*", false, "no Origin" },
        { "http://a.test,http://b.test", true, "http://b.test", "http://b.test", true, "a listed origin" },
        { "http://a.test, http://b.test", false, "http://a.test", "http://a.test", false, "listed, no credentials" },
        { "http://a.test,http://b.test", true, "http://c.test", "", false, "an origin not listed" },
        { "localhost", true, "http://localhost:5173", "http://localhost:5173", true, "a local origin" },
        { "localhost", true, "https://[::1]", "https://[::1]", true, "IPv6 loopback" },
        { "localhost", true, "http://LOCALHOST", "", false, "upper case is not local" },
        { "localhost", true, "ftp://localhost", "", false, "another scheme" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_params p;
        p.cors_origins     = c.origins;
        p.cors_credentials = c.credentials;
        const server_cors_answer a = server_cors_for_origin(p, c.origin);
        EXPECT_EQ(a.allow_origin, c.allow);
        EXPECT_EQ(a.allow_credentials, c.allow_credentials);
    }
}

TEST(server_http, secret_equal) {
    EXPECT_TRUE(server_secret_equal("key", "key"));
    EXPECT_FALSE(server_secret_equal("key", "kez"));
    EXPECT_FALSE(server_secret_equal("key", "key2"));
    EXPECT_FALSE(server_secret_equal("", "k"));
    EXPECT_TRUE(server_secret_equal("", ""));
}

TEST(server_task, children_and_ids) {
    server_task parent(SERVER_TASK_TYPE_COMPLETION);
    parent.id                    = 0;
    parent.id_slot               = 3;
    parent.params.sampling.seed  = 10;
    parent.add_child(0, 1);
    parent.add_child(0, 2);
    EXPECT_TRUE(parent.is_parent());
    EXPECT_TRUE(parent.child_tasks[0].is_child());
    EXPECT_EQ(parent.child_tasks[0].id_slot, -1);
    EXPECT_EQ(parent.child_tasks[0].params.sampling.seed, 11u);
    EXPECT_EQ(parent.child_tasks[1].params.sampling.seed, 12u);

    server_task random_seed(SERVER_TASK_TYPE_COMPLETION);
    random_seed.add_child(0, 1);
    EXPECT_EQ(random_seed.child_tasks[0].params.sampling.seed, 0xFFFFFFFFu);

    std::vector<server_task> list;
    list.push_back(std::move(parent));
    EXPECT_EQ(server_task::get_list_id(list).size(), 3u);
    EXPECT_TRUE(server_task::get_list_id({}).empty());
}
