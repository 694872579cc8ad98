// The executor on a session that holds a picture and no link: what a command line prints when
// it needs nothing from the radio but its picture.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "cli/executor.h"
#include "radio/session.h"
#include "runtime/runtime.h"

namespace vantrel::cli::testing {

// Builds a CliContext around a session that has no link, drives executor coroutines on its own
// io_context and collects the printed lines as text. run takes a whole command line to its end,
// while settle stops once the options have become a CliState. Both spawn a coroutine that writes
// its outcome into a local optional, then run the io_context until no work is left. Tests may
// change context or the session's picture between calls.
constexpr std::uint32_t kOwn = 0x0BADCAFE;

struct Harness {
    boost::asio::io_context io;
    std::shared_ptr<radio::Session> session = std::make_shared<radio::Session>();
    std::vector<std::string> lines;
    CliContext context;

    // With own_known false, my_info stays empty, the state of a radio that hasn't finished
    // connecting. The sink captures this, so a copied or moved harness would still write to the
    // old one's lines.
    explicit Harness(bool own_known = true, Perms perms = {true, true}) {
        if (own_known) session->picture.my_info.emplace().my_node_num = kOwn;
        context.session = session;
        context.perms = perms;
        context.sink = [this](CliLine l) {
            lines.push_back(std::string(cli_level_text(l.level)) + " " + l.text);
        };
    }

    // The lines, then "error: " and the failure's text when the call failed.
    std::vector<std::string> run(std::vector<std::string> words) {
        std::optional<Status> done;
        runtime::spawn(
            io.get_executor(),
            [](const CliContext& c, std::vector<std::string> w,
               std::optional<Status>& out) -> runtime::Task<void> {
                auto running = run_cli_words(c, std::move(w));
                out.emplace(co_await std::move(running));
            }(context, std::move(words), done),
            "cli");
        // An io_context that ran out of work stays stopped; without restart a second call on the
        // same harness would return at once and leave done empty.
        io.restart();
        io.run();
        EXPECT_TRUE(done);
        auto out = lines;
        if (done && !*done) out.push_back("error: " + done->message());
        lines.clear();
        return out;
    }

    Result<CliState> settle(std::vector<std::string> words) {
        auto map = parse_cli_args(words);
        EXPECT_TRUE(map.ok());
        std::optional<Result<CliState>> out;
        runtime::spawn(
            io.get_executor(),
            [](const CliContext& c, const OptionMap& m,
               std::optional<Result<CliState>>& o) -> runtime::Task<void> {
                auto settling = settle_cli_state(c, m, {});
                o.emplace(co_await std::move(settling));
            }(context, *map, out),
            "settle");
        io.restart();
        io.run();
        return out ? std::move(*out) : Result<CliState>(fail("did not finish"));
    }
};

}  // namespace vantrel::cli::testing
