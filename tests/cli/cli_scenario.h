// Command lines run by the executor against the simulated radio on the manual clock: the lines
// each call printed (and its failure), and the admin messages the radio received.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/executor.h"
#include "proto/ports.h"
#include "support/command_scenario.h"

namespace vantrel::cli::testing {

using namespace std::chrono_literals;

struct CliScenario : vantrel::testing::CommandScenario {
    std::vector<std::string> lines;
    std::shared_ptr<SendLimit> send_limit;  // handed to every call when set
    // Handed to every call of run_line: told of a remote node's settings after a write.
    std::function<void(const radio::RemoteSettings&)> remote_written;

    // Starts the command line `words` in `context`; its outcome is set once it ends.
    std::shared_ptr<std::optional<Status>> start(CliContext context,
                                                 std::vector<std::string> words) {
        auto out = std::make_shared<std::optional<Status>>();
        spawn([](CliContext c, std::vector<std::string> w,
                 std::shared_ptr<std::optional<Status>> o) -> runtime::Task<void> {
            auto running = run_cli_words(c, std::move(w));
            o->emplace(co_await std::move(running));
        }(std::move(context), std::move(words), out));
        return out;
    }

    // The lines, then "error: " and the failure's text when the call failed.
    std::vector<std::string> run_line(std::vector<std::string> words, bool dry_run) {
        CliContext context;
        context.session = session;
        context.mesh = zozi;
        context.send_limit = send_limit;
        context.remote_written = remote_written;
        context.perms = {true, true};
        context.dry_run = dry_run;
        context.sink = [this](CliLine l) {
            lines.push_back(std::string(cli_level_text(l.level)) + " " + l.text);
        };
        auto out = start(std::move(context), std::move(words));
        for (int i = 0; i < 2400 && !*out; ++i) advance(50ms, 50ms);  // up to 2 minutes
        EXPECT_TRUE(*out);
        auto got = std::move(lines);
        lines.clear();
        if (*out && !**out) got.push_back("error: " + (*out)->message());
        return got;
    }

    // The admin messages the radio received, in order, for any node.
    std::vector<proto::AdminMessage> admin_messages() const {
        std::vector<proto::AdminMessage> out;
        for (const auto& p : sent_packets()) {
            const auto* d = std::get_if<proto::ZoziPacket::decoded>(&p.payload_variant);
            if (!d || d->portnum != proto::port_number(proto::PortNum::ADMIN_APP)) continue;
            auto m = proto::decode_admin_message(d->payload);
            if (m.ok()) out.push_back(std::move(*m));
        }
        return out;
    }
    // Their payload kinds.
    std::vector<std::size_t> admin_kinds() const {
        std::vector<std::size_t> out;
        for (const auto& m : admin_messages()) out.push_back(m.payload_variant.index());
        return out;
    }
};

}  // namespace vantrel::cli::testing
