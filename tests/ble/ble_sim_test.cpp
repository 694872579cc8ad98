#include <gtest/gtest.h>

#include "ble_rig.h"
#include "proto/ports.h"
#include "sim_peripheral.h"

namespace vantrel::ble {
namespace {

using namespace testing;
using proto::FromRadio;
using proto::ToRadio;

BleBytes want_config(std::uint32_t nonce) {
    ToRadio m;
    m.payload_variant.emplace<ToRadio::want_config_id>(nonce);
    return proto::encode_to_radio(m);
}

TEST(BleSim, TheWholeConfigurationExchangeOverBluetooth) {
    sim::SimConfig cfg;
    cfg.nodes = sim::make_nodes(4);
    sim::SimRadio radio(cfg);
    Rig rig;
    auto p = rig.radio();
    auto sp = attach(radio, *p);
    rig.adapter->add_known(p);
    auto link = rig.connect();
    ASSERT_TRUE(link.ok()) << link.message();

    link->writer.send(want_config(0x80000042));
    rig.poll();
    std::vector<FromRadio> got;
    for (auto& item : drain(link->items)) {
        ASSERT_TRUE(item.as_frame()) << link::describe(item);
        auto decoded = proto::decode_from_radio(item.as_frame()->payload);
        ASSERT_TRUE(decoded.ok());
        got.push_back(std::move(decoded.value()));
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().payload_variant.index(), FromRadio::my_info);
    EXPECT_EQ(std::get<FromRadio::config_complete_id>(got.back().payload_variant), 0x80000042u);
    std::size_t node_infos = 0;
    for (const auto& m : got) node_infos += m.payload_variant.index() == FromRadio::node_info;
    EXPECT_EQ(node_infos, 5u);  // the own node and four others
    // One write per message, unframed; the radio saw exactly our request.
    ASSERT_EQ(p->writes.size(), 1u);
    EXPECT_EQ(p->writes[0], want_config(0x80000042));
    ASSERT_EQ(radio.received().size(), 1u);
    EXPECT_EQ(std::get<ToRadio::want_config_id>(radio.received()[0].payload_variant), 0x80000042u);
    EXPECT_TRUE(sp->waiting.empty());  // drained to the empty read

    // Traffic the radio sends on its own arrives with its FromRadio-ready notification.
    radio.send_text(cfg.nodes[0].num, proto::kBroadcastNode, 0, "hello over the air");
    sp->collect();
    rig.poll();
    auto items = drain(link->items);
    ASSERT_EQ(items.size(), 1u);
    auto text = proto::decode_from_radio(items[0].as_frame()->payload);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value().payload_variant.index(), FromRadio::packet);
    // The owner stops the link: at the reader's next wake-up the radio is let go.
    link->stop->store(true);
    rig.run_for(rig.env.timing.reader_idle_wait);
    EXPECT_EQ(drain(link->items), (std::vector<link::LinkItem>{link::LinkItem::closed()}));
    EXPECT_EQ(p->disconnect_calls, 1);
    rig.close(*link, *p);
}

}  // namespace
}  // namespace vantrel::ble
