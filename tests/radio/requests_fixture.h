// A ready connection to the simulated radio on the manual clock, for the request tests: runs
// requests as tasks, moves time, reads what the radio received and scripts its answers.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "proto/names.h"
#include "radio/radio.h"
#include "radio/sim_link.h"
#include "runtime/run_util.h"
#include "support/task_rig.h"

namespace vantrel::radio::testing {

using namespace std::chrono_literals;

struct RequestScenario : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::optional<sim::SimRadio> sim;
    std::optional<SimLinks> links;
    std::shared_ptr<Radio> radio;
    std::shared_ptr<Session> session;
    // Called on the radio's environment before the radio is made (the mesh tests hook in here).
    std::function<void(RadioEnv&)> customize_env;
    // Where the connection is made to (its links are in memory whatever it names).
    nlohmann::json sim_target = {{"kind", "tcp"}, {"host", "sim"}, {"port", 4403}};

    static sim::SimConfig three_nodes() {
        sim::SimConfig c;
        c.nodes = sim::make_nodes(3);
        c.channel_names = {"", "Team", "gpio"};
        return c;
    }
    std::uint32_t own() const { return sim->config().own.num; }
    std::uint32_t node(std::size_t i) const { return sim->config().nodes.at(i).num; }

    // Connects to a radio made from `config` and waits for "ready".
    void start(sim::SimConfig config = three_nodes()) {
        sim.emplace(std::move(config));
        links.emplace(*sim, io);
        RadioEnv env;
        env.executor = io.get_executor();
        env.clock = clock;
        env.open_link = [this](link::ConnectTarget) { return links->open(); };
        if (customize_env) customize_env(env);
        radio = std::make_shared<Radio>(std::move(env));
        spawn(connect(radio, sim_target));
        advance(200ms);
        auto s = result_of(spawn(connected_session(radio)));
        ASSERT_TRUE(s.ok());
        session = *s;
    }
    void TearDown() override {
        session.reset();
        if (!radio) return;
        spawn(disconnect(radio));
        advance(3s);
        EXPECT_EQ(Session::live(), 0u);
    }
    void quiet() {
        sim::SimSwitches s;
        s.silent = true;
        sim->set_switches(s);
    }

    template <class T>
    runtime::JoinHandle<T> spawn(runtime::Task<T> task) {
        auto h = runtime::spawn(io.get_executor(), std::move(task), "test");
        settle();
        return h;
    }
    void settle() {
        for (int i = 0; i < 20; ++i) {
            runtime::testing::poll(io);
            if (links) links->flush();  // a test without a radio never made the links
        }
        runtime::testing::poll(io);
    }
    void advance(runtime::Duration d, runtime::Duration step = 100ms) {
        vantrel::testing::advance_in_steps(*clock, d, step, [this] { settle(); });
    }
    template <class T>
    T result_of(runtime::JoinHandle<T> h) {
        for (int i = 0; i < 100 && !h.finished(); ++i) settle();
        // Work handed to the blocking pool (a file, a key derivation) answers through the
        // loop once done: wait for it, within a limit.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!h.finished() && std::chrono::steady_clock::now() < limit) {
            io.restart();
            io.run_one_for(std::chrono::milliseconds(10));
            settle();
        }
        auto out = vantrel::testing::take_outcome(io, h, [this] { settle(); });
        EXPECT_TRUE(out && out->ok());
        if (!out || !out->ok()) {
            if constexpr (std::is_constructible_v<T, Error>)
                return T{fail("the task did not finish")};
            else
                return T{};
        }
        return std::move(**out);
    }

    // The mesh packets the radio received, in order.
    std::vector<proto::ZoziPacket> sent_packets() const {
        std::vector<proto::ZoziPacket> out;
        for (const auto& m : sim->received())
            if (const auto* p = std::get_if<proto::ToRadio::packet>(&m.payload_variant))
                out.push_back(*p);
        return out;
    }
    proto::ZoziPacket last_sent() const {
        auto all = sent_packets();
        EXPECT_FALSE(all.empty());
        return all.empty() ? proto::ZoziPacket{} : all.back();
    }
    std::size_t pending() {
        std::lock_guard lock(session->pending_mutex);
        return session->pending.size();
    }

    // Scripts a packet from `from` that answers request `request_id` on `port`.
    void answer(std::uint32_t from, std::uint32_t request_id, std::int32_t port,
                proto::Bytes payload) {
        proto::ZoziPacket p;
        p.from = from;
        p.to = own();
        p.id = 0x7000 + request_id % 0x1000;
        auto& d = p.payload_variant.emplace<proto::ZoziPacket::decoded>();
        d.portnum = port;
        d.payload = std::move(payload);
        d.request_id = request_id;
        sim->send_packet(std::move(p));
        settle();
    }
    void answer_routing(std::uint32_t from, std::uint32_t request_id, std::int32_t code) {
        proto::Routing r;
        r.variant.emplace<proto::Routing::error_reason>(code);
        answer(from, request_id, 5, proto::encode_routing(r));
    }
};

}  // namespace vantrel::radio::testing
