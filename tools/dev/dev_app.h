// The subcommands that run the program's own setup and talk to it through the command table,
// as the page does: one request answered, and the wait for a connected radio to be ready.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "radio/radio.h"
#include "setup/setup.h"

namespace vantrel::dev {

// Runs one command and waits for its answer.
inline Result<std::string> call(const setup::Application& built, std::string name, Json args) {
    std::promise<Result<std::string>> done;
    auto answer = done.get_future();
    app::handle_request(*built.commands, built.app,
                        app::CommandRequest{std::move(name), std::move(args),
                                            app::Reply([&done](Result<std::string> r) {
                                                done.set_value(std::move(r));
                                            })});
    return answer.get();
}

// Whether the radio's session is ready within 30 s.
inline bool wait_until_ready(const setup::Application& built) {
    auto radio = built.app->states.get<radio::Radio>();
    if (!radio) return false;
    auto states = radio->state.subscribe();
    for (int i = 0; i < 300; ++i) {
        if (states.borrow()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace vantrel::dev
