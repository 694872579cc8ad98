// The settings commands through the dispatcher against the simulated radio on the manual
// clock: starts a request, moves time until its reply, and reads what the radio received.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "app/fake_shell.h"
#include "changes/commands/changes_commands.h"
#include "json/json_parse.h"
#include "proto/ports.h"
#include "radio/requests_fixture.h"

namespace vantrel::changes::testing {

using namespace std::chrono_literals;

struct SettingsScenario : radio::testing::RequestScenario {
    app::CommandTable table;
    std::shared_ptr<app::App> app = std::make_shared<app::App>();
    std::shared_ptr<app::FakeShell> shell = std::make_shared<app::FakeShell>();

    void start_app(sim::SimConfig config = three_nodes()) {
        start(std::move(config));
        app->shell = shell;
        app->executor = io.get_executor();
        app->states.manage(radio);
        register_changes_commands(table);
    }

    using Outcome = std::shared_ptr<std::optional<Result<std::string>>>;
    // Starts a command; its reply lands in the outcome.
    Outcome begin(std::string name, std::string_view args) {
        auto out = std::make_shared<std::optional<Result<std::string>>>();
        auto body = json::parse_json(args);
        EXPECT_TRUE(body.ok()) << args;
        app::CommandRequest req{
            std::move(name), body ? *body : Json::object(),
            app::Reply([out](Result<std::string> r) { out->emplace(std::move(r)); })};
        app::handle_request(table, app, std::move(req));
        settle();
        return out;
    }
    // Moves time in small steps until the reply came or `limit` passed.
    std::string finish(const Outcome& out, runtime::Duration limit = 60s) {
        for (runtime::Duration done{}; !*out && done < limit; done += 50ms) advance(50ms, 50ms);
        if (!*out) return "no reply";
        return **out ? "ok " + ***out : "err " + (*out)->message();
    }
    std::string call(std::string name, std::string_view args, runtime::Duration limit = 60s) {
        return finish(begin(std::move(name), args), limit);
    }

    // The admin messages the radio received for `to`, in order.
    std::vector<proto::AdminMessage> admin_to(std::uint32_t to) const {
        std::vector<proto::AdminMessage> out;
        for (const auto& p : sent_packets()) {
            const auto* d = std::get_if<proto::ZoziPacket::decoded>(&p.payload_variant);
            if (!d || d->portnum != proto::port_number(proto::PortNum::ADMIN_APP) || p.to != to)
                continue;
            auto m = proto::decode_admin_message(d->payload);
            EXPECT_TRUE(m.ok());
            if (m.ok()) out.push_back(*m);
        }
        return out;
    }
    // The variant indexes of those messages, the session-key requests left out.
    std::vector<std::size_t> admin_kinds(std::uint32_t to) const {
        std::vector<std::size_t> out;
        for (const auto& m : admin_to(to)) {
            const auto* t =
                std::get_if<proto::AdminMessage::get_config_request>(&m.payload_variant);
            if (t && *t == 8) continue;
            out.push_back(m.payload_variant.index());
        }
        return out;
    }
};

}  // namespace vantrel::changes::testing
