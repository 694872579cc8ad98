// Interface commands run through the dispatcher against the simulated radio on the manual
// clock: an application handle holding the Radio (and, when asked, a Zozi over a real radio
// store), the commands a test registers, and `run` that answers like the page sees it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/dispatcher.h"
#include "app/fake_shell.h"
#include "radio/requests_fixture.h"
#include "support/dispatch.h"
#include "support/mesh_fixture.h"
#include "vault/temp_folder.h"
#include "zozi/zozi.h"

namespace vantrel::testing {

struct CommandScenario : radio::testing::RequestScenario {
    std::shared_ptr<app::FakeShell> shell = std::make_shared<app::FakeShell>();
    std::shared_ptr<app::App> app = std::make_shared<app::App>();
    app::CommandTable table;
    vault::testing::TempFolder folder;
    std::shared_ptr<zozi::History> history;
    std::shared_ptr<zozi::Zozi> zozi;

    CommandScenario() {
        app->shell = shell;
        app->executor = io.get_executor();
    }

    // Connects to the simulated radio and registers the Radio.
    void connect(sim::SimConfig config = three_nodes()) {
        start(std::move(config));
        app->states.manage(radio);
    }
    // A Radio with nothing connected.
    void no_radio() {
        radio = idle_radio(io, clock);
        app->states.manage(radio);
    }
    // A Zozi whose events go to the shell; with `store_of`, that radio's store is open.
    void mesh(std::optional<std::uint32_t> store_of) {
        history = test_history(folder.path(), io.get_executor(), clock);
        std::weak_ptr<app::FakeShell> weak = shell;
        zozi = std::make_shared<zozi::Zozi>(
            history, EventSink([weak](std::string_view type, JsonPayload data) {
                if (auto s = weak.lock()) s->emit(type, std::move(data));
            }),
            clock);
        app->states.manage(zozi);
        if (store_of) {
            ASSERT_NE(zozi::open_radio_store(*history, *store_of), nullptr);
        }
    }

    // The answer's JSON text, or "error: " and the failure's text.
    std::string run(const std::string& name, Json args) {
        auto out = begin_command(table, app, name, std::move(args));
        for (int i = 0; i < 50 && !*out; ++i) settle();
        return out->value_or("(no reply)");
    }

    // The same for commands whose work goes to the shared blocking pool: polls until it is back.
    std::string run_waiting(const std::string& name, Json args) {
        auto out = begin_command(table, app, name, std::move(args));
        for (int i = 0; i < 2000 && !*out; ++i) {
            runtime::testing::poll(io);
            if (!*out) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return out->value_or("(no reply)");
    }

    // The events emitted since the last call, as "name text".
    std::vector<std::string> take_events() {
        std::vector<std::string> got;
        for (const auto& e : shell->events()) got.push_back(e.name + " " + e.text);
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(seen_events_));
        seen_events_ += got.size();
        return got;
    }

    void TearDown() override {
        app.reset();
        zozi.reset();
        history.reset();
        RequestScenario::TearDown();  // moves the clock on, so the stores' save tasks end
    }

  private:
    std::size_t seen_events_ = 0;
};

}  // namespace vantrel::testing
