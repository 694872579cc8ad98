// A ready connection to the simulated radio on the test clock with the mesh side attached: a
// History with a real store, a Zozi whose events are kept as short texts, and helpers to send
// and to read the rows a send leaves.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "delivery/delivery.h"
#include "radio/requests_fixture.h"
#include "setup/mesh_state.h"
#include "store/records.h"
#include "support/mesh_fixture.h"
#include "vault/temp_folder.h"
#include "zozi/send.h"

namespace vantrel::zozi::testing {

using namespace std::chrono_literals;
using radio::testing::RequestScenario;

class SendScenario : public RequestScenario {
  protected:
    static constexpr std::uint32_t kRelayed = 0x1111113c;

    void begin(bool answering = true) {
        history = vantrel::testing::test_history(folder.path(), io.get_executor(), clock);
        zozi = std::make_shared<Zozi>(history, vantrel::testing::text_event_sink(events, mutex),
                                      clock);
        customize_env = [this](radio::RadioEnv& env) {
            setup::attach_mesh_hooks(env, [this] { return zozi; });
        };
        sim::SimConfig config = three_nodes();
        config.nodes[1].num = kRelayed;
        config.nodes[2].answers = answering;
        start(std::move(config));
        ASSERT_TRUE(current_store(*history));
        take();
    }
    void TearDown() override {
        // Delivery follow-ups still sleeping would hold the clock that holds their timers.
        if (radio) advance(ZoziTiming{}.followup_base + 7 * ZoziTiming{}.followup_per_hop, 10s);
        RequestScenario::TearDown();
        zozi.reset();
        history.reset();
        clock->advance(ZoziTiming{}.store_save.interval);
        settle();
    }

    Result<store::StoredMessage> send(SendRequest request,
                                      radio::RandomSource random = radio::random_u32) {
        return result_of(spawn(send_text_message(zozi, session, std::move(request), random)));
    }
    // The events since the last call, each shortened to its type and the member that matters.
    std::vector<std::string> take() {
        static const std::regex status(R"re(^status .*"status":"([a-z]+)".*$)re");
        static const std::regex delivery(
            R"re(^delivery .*"outcome":"([a-z]+)".*"title":"([^"]*)".*$)re");
        static const std::regex message(R"re(^message .*"status":"([a-z]+)".*$)re");
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events) {
            std::smatch m;
            if (std::regex_match(e, m, status))
                out.push_back("status " + m[1].str());
            else if (std::regex_match(e, m, delivery))
                out.push_back("delivery " + m[1].str() + ": " + m[2].str());
            else if (std::regex_match(e, m, message))
                out.push_back("message " + m[1].str());
            else if (!e.starts_with("heard ") && !e.starts_with("node "))
                out.push_back(e);
        }
        events.clear();
        return out;
    }
    std::vector<std::string> kinds(std::uint32_t packet) {
        auto record = delivery::load_delivery(*current_store(*history), packet);
        std::vector<std::string> out;
        if (!record || !*record) return {"no record"};
        for (const auto& e : (*record)->events)
            out.push_back(std::string(delivery::delivery_kind_text(e.kind)));
        return out;
    }
    std::string status_of(std::uint32_t packet) {
        auto conn = current_store(*history)->lock();
        auto stmt = conn->prepare(
            "SELECT status || '|' || coalesce(error, '') FROM messages WHERE packet_id = ?1");
        EXPECT_TRUE(stmt.ok() && stmt->bind(1, packet).ok());
        if (!stmt->step().value_or(false)) return "none";
        return stmt->column_text(0).value_or("?");
    }

    vault::testing::TempFolder folder;
    std::shared_ptr<History> history;
    std::shared_ptr<Zozi> zozi;
    std::mutex mutex;
    std::vector<std::string> events;
};

}  // namespace vantrel::zozi::testing
