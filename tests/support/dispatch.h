// Commands through the dispatcher as the page sends them, and a Radio that seems connected: a
// session holding a given picture, with no link behind it.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "radio/radio.h"
#include "runtime/clock.h"

namespace vantrel::testing {

// Starts a command; its answer's text, or "error: " and the failure's text, lands in the slot.
inline std::shared_ptr<std::optional<std::string>> begin_command(
    const app::CommandTable& table, const std::shared_ptr<app::App>& app, const std::string& name,
    Json args) {
    auto out = std::make_shared<std::optional<std::string>>();
    app::handle_request(
        table, app,
        app::CommandRequest{name, std::move(args), app::Reply([out](Result<std::string> r) {
                                *out = r ? *r : "error: " + r.message();
                            })});
    return out;
}

// Makes `radio` hold a session whose picture is `picture`, reached through `target`.
inline void connect_picture(radio::Radio& radio, radio::RadioInfo picture,
                            link::ConnectTarget target = link::TcpTarget{"radio.local"}) {
    auto session = std::make_shared<radio::Session>();
    session->picture = std::move(picture);
    radio.slot = radio::ActiveConnection{std::move(target), session, link::make_stop_flag()};
}

// A Radio that never connected, on `io` and `clock`.
inline std::shared_ptr<radio::Radio> idle_radio(boost::asio::io_context& io,
                                                std::shared_ptr<runtime::Clock> clock) {
    radio::RadioEnv env;
    env.executor = io.get_executor();
    env.clock = std::move(clock);
    return std::make_shared<radio::Radio>(std::move(env));
}

// The application with a Radio registered, for commands that only read the radio's picture;
// each command runs until the loop has nothing left to do.
struct PictureHarness {
    boost::asio::io_context io;
    app::CommandTable table;
    std::shared_ptr<app::App> app = std::make_shared<app::App>();
    std::shared_ptr<runtime::ManualClock> clock;
    std::shared_ptr<radio::Radio> radio;

    explicit PictureHarness(
        std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>())
        : clock(std::move(clock_)), radio(idle_radio(io, clock)) {
        app->executor = io.get_executor();
        app->states.manage(radio);
    }

    void connect(radio::RadioInfo picture) { connect_picture(*radio, std::move(picture)); }

    // The answer's JSON text, or "error: " and the failure's text.
    std::string run(const std::string& name, Json args) {
        auto out = begin_command(table, app, name, std::move(args));
        io.restart();
        io.run();
        return out->value_or("(no reply)");
    }
};

}  // namespace vantrel::testing
