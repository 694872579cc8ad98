// The script engine on a polled io_context and the manual clock, in the Berlin time zone: a
// radio state channel the test sets by hand (a session holding a picture, or none), a mesh
// state over a sealed storage in a temporary folder, and the script commands through the
// dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/event_sink.h"
#include "app/fake_shell.h"
#include "radio/session.h"
#include "runtime/run_util.h"
#include "script/commands/script_commands.h"
#include "script/engine.h"
#include "support/dispatch.h"
#include "support/mesh_fixture.h"
#include "support/task_rig.h"
#include "vault/temp_folder.h"

namespace vantrel::script::testing {

using namespace std::chrono_literals;

// Milliseconds since the Unix epoch of a UTC date and time.
inline std::int64_t utc_ms(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = static_cast<int>(m) - 1;
    tm.tm_mday = static_cast<int>(d);
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    return static_cast<std::int64_t>(::timegm(&tm)) * 1000;
}

inline void berlin_time_zone() {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
}

// Whether a thread waits for `mutex` now: glibc marks a held mutex that a thread has begun to
// wait for (its lock word 2) before that thread sleeps.
inline bool has_waiter(std::mutex& mutex) {
    return __atomic_load_n(&mutex.native_handle()->__data.__lock, __ATOMIC_ACQUIRE) == 2;
}

// Runs `fn` on a thread of its own while the caller holds `held`, one of the engine's mutual
// exclusions, and waits until `fn` has ended or waits for `held`; whether it ended. With the
// exclusion in place `fn` always waits; without it a second load or write runs through
// meanwhile, and the test sees what it did.
inline bool ran_through_meanwhile(std::function<void()> fn, std::mutex& held,
                                  std::vector<std::thread>& threads) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    threads.emplace_back([fn = std::move(fn), ended] {
        fn();
        ended->store(true);
    });
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!ended->load() && !has_waiter(held)) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "the second caller neither ended nor waited for the engine's lock";
            break;
        }
        std::this_thread::yield();
    }
    return ended->load();
}

struct EngineRig : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<runtime::ManualClock> clock;
    vault::testing::TempFolder folder;
    std::shared_ptr<zozi::History> history;
    std::shared_ptr<zozi::Zozi> zozi;
    std::pair<radio::SessionWatch::Sender, radio::SessionWatch::Receiver> watch =
        radio::SessionWatch::create(nullptr);
    std::shared_ptr<app::FakeShell> shell = std::make_shared<app::FakeShell>();
    std::shared_ptr<app::App> app = std::make_shared<app::App>();
    app::CommandTable table;
    std::shared_ptr<Engine> engine;

    explicit EngineRig(std::int64_t start_ms = utc_ms(2026, 3, 2, 9, 0)) {
        berlin_time_zone();
        clock = std::make_shared<runtime::ManualClock>(start_ms);
        history = vantrel::testing::test_history(folder.path(), io.get_executor(), clock);
        zozi = std::make_shared<zozi::Zozi>(history, EventSink(), clock);
        app->shell = shell;
        app->executor = io.get_executor();
        register_script_commands(table);
        make_engine();
    }

    // A new engine over the same storage, as after a restart of the program.
    void make_engine() {
        if (engine) stop_all_scripts(*engine);
        engine = start_engine(zozi, watch.second, app::wrapped_sink(shell, "script"), clock,
                              io.get_executor());
        app = std::make_shared<app::App>();
        app->shell = shell;
        app->executor = io.get_executor();
        app->states.manage(engine);
        settle();
    }

    void TearDown() override {
        if (engine) stop_all_scripts(*engine);
        engine.reset();
        app.reset();
        advance(10s);
    }

    void settle() {
        for (int i = 0; i < 10; ++i) runtime::testing::poll(io);
    }
    void advance(runtime::Duration d, runtime::Duration step = 1s) {
        vantrel::testing::advance_in_steps(*clock, d, step, [this] { settle(); });
    }

    // A session that holds `picture` and a link writer whose messages go nowhere, as the radio
    // state channel's value.
    std::shared_ptr<radio::Session> connect(radio::RadioInfo picture = {}) {
        auto session = std::make_shared<radio::Session>();
        session->picture = std::move(picture);
        session->clock = clock;
        auto [writer, written] = link::WriterQueue::create();
        session->set_writer(std::move(writer));
        links_written.push_back(std::move(written));
        watch.first.send(session);
        return session;
    }
    void disconnect() { watch.first.send(nullptr); }
    // The link under the session has gone, as at the start of a reconnect window: the session
    // stays on the channel without its writer.
    static void lose_link(radio::Session& session) { session.drop_writer(); }
    std::vector<link::WriterQueue::Receiver> links_written;

    // The answer's JSON text, or "error: " and the failure's text.
    std::string run(const std::string& name, Json args) {
        auto out = vantrel::testing::begin_command(table, app, name, std::move(args));
        for (int i = 0; i < 50 && !*out; ++i) settle();
        return out->value_or("(no reply)");
    }

    // The first listing reads the vault.
    void load() {
        const std::string answer = run("scripts_list", Json::object());
        ASSERT_EQ(answer.substr(0, 1), "[") << answer;
    }

    // Stores a script with this id and source and answers the stored id.
    void save(const std::string& id, const std::string& source, Json extra = Json::object()) {
        Json def = {{"id", id}, {"name", id}, {"source", source}};
        def.update(extra);
        const std::string answer = run("script_save", Json{{"script", def}});
        ASSERT_EQ(answer.find("error"), std::string::npos) << answer;
    }
    std::string start(const std::string& id, bool enabled = false) {
        return run("script_start", Json{{"id", id}, {"enabled", enabled}});
    }

    // The script's log as "level text", oldest first.
    std::vector<std::string> log_of(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& e : script_logs(*engine, id)) out.push_back(e.level + " " + e.text);
        return out;
    }
    std::size_t count_in_log(const std::string& id, const std::string& line) {
        const auto lines = log_of(id);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    std::string state_of(const std::string& id) {
        for (const auto& s : script_statuses(*engine))
            if (s.id == id) return s.state;
        return "(none)";
    }
};

}  // namespace vantrel::script::testing
