/*
 * Checks how a radio is identified over its serial link. The probe sends a config request, folds
 * each answer into a RadioInfo through radio_info_apply, says goodbye with a disconnect and ends;
 * node_summary then turns the RadioInfo into an identity, or into nothing. LinkProbe drives
 * probe_link by hand, with in-memory queues and a manual clock, so its waits are exact to the
 * millisecond. PtyProbe runs probe_radio against a simulated radio on a pty in real time and
 * covers opening the port as well.
 */
#include "discovery/serial_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "link/framing.h"
#include "proto/names.h"
#include "runtime/run_util.h"
#include "sim/io_thread.h"
#include "sim/sim_server.h"

namespace vantrel::discovery {
namespace {

using namespace std::chrono_literals;
using runtime::testing::poll;

// The board name is fixed, so the identities expected below carry "rak4631" whichever hardware
// model a test sends.
proto::FromRadio my_info(std::uint32_t num) {
    proto::FromRadio f;
    auto& m = f.payload_variant.emplace<proto::FromRadio::my_info>();
    m.my_node_num = num;
    m.pio_env = "rak4631";
    return f;
}
// A model of 0 stands for "not set" in these tests: node_summary then takes the model from the own
// node's entry.
proto::FromRadio metadata(std::int32_t hw) {
    proto::FromRadio f;
    auto& m = f.payload_variant.emplace<proto::FromRadio::metadata>();
    m.firmware_version = "2.8.0";
    m.hw_model = hw;
    return f;
}
proto::FromRadio node(std::uint32_t num, std::string long_name, std::int32_t hw) {
    proto::FromRadio f;
    auto& n = f.payload_variant.emplace<proto::FromRadio::node_info>();
    n.num = num;
    n.user.emplace();
    n.user->long_name = std::move(long_name);
    n.user->short_name = "SHRT";
    n.user->hw_model = hw;
    return f;
}
proto::FromRadio complete(std::uint32_t id) {
    proto::FromRadio f;
    f.payload_variant.emplace<proto::FromRadio::config_complete_id>(id);
    return f;
}

// The kind is the index of the section in the variant. Only lora and device are built; another
// kind would leave the section empty. hop_limit is used for lora alone and serves to tell two lora
// sections apart.
proto::FromRadio config(std::size_t kind, std::uint32_t hop_limit = 0) {
    proto::FromRadio f;
    auto& c = f.payload_variant.emplace<proto::FromRadio::config>();
    if (kind == proto::Config::lora) {
        c.payload_variant.emplace<proto::Config::lora>().hop_limit = hop_limit;
    } else if (kind == proto::Config::device) {
        c.payload_variant.emplace<proto::Config::device>();
    }
    return f;
}
// Builds an empty mqtt or serial section; as in config(), another kind leaves the variant unset.
proto::FromRadio module(std::size_t kind) {
    proto::FromRadio f;
    auto& m = f.payload_variant.emplace<proto::FromRadio::moduleConfig>();
    if (kind == proto::ModuleConfig::mqtt) m.payload_variant.emplace<proto::ModuleConfig::mqtt>();
    if (kind == proto::ModuleConfig::serial)
        m.payload_variant.emplace<proto::ModuleConfig::serial>();
    return f;
}
proto::FromRadio channel(std::int32_t index, std::int32_t role) {
    proto::FromRadio f;
    auto& c = f.payload_variant.emplace<proto::FromRadio::channel>();
    c.index = index;
    c.role = role;
    return f;
}

TEST(RadioInfoApply, KeepsTheLatestSectionOfEachKindAndChannelsByIndex) {
    RadioInfo r;
    for (const auto& m : {config(proto::Config::lora, 3), config(proto::Config::device),
                          config(proto::Config::lora, 5), module(proto::ModuleConfig::mqtt),
                          module(proto::ModuleConfig::serial), module(proto::ModuleConfig::mqtt),
                          channel(2, 2), channel(0, 1), channel(1, 2), channel(0, 2)})
        radio_info_apply(r, m);
    // A newer section removes the older one of its kind and goes to the end: lora(3), device,
    // lora(5) leaves device, lora(5). The module sections mqtt, serial, mqtt end as serial, mqtt
    // in the same way.
    ASSERT_EQ(r.config.size(), 2u);
    EXPECT_EQ(r.config[0].payload_variant.index(), proto::Config::device);
    ASSERT_EQ(r.config[1].payload_variant.index(), proto::Config::lora);
    EXPECT_EQ(std::get<proto::Config::lora>(r.config[1].payload_variant).hop_limit, 5u);
    ASSERT_EQ(r.module_config.size(), 2u);
    EXPECT_EQ(r.module_config[0].payload_variant.index(), proto::ModuleConfig::serial);
    EXPECT_EQ(r.module_config[1].payload_variant.index(), proto::ModuleConfig::mqtt);
    // Channels are ordered by index, not by arrival. They came as 2, 0, 1 and 0 again, and the
    // second channel 0 replaced the role 1 of the first with 2.
    std::vector<std::pair<std::int32_t, std::int32_t>> channels;
    for (const auto& c : r.channels) channels.emplace_back(c.index, c.role);
    EXPECT_EQ(channels,
              (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 2}, {1, 2}, {2, 2}}));
}

// A probe over a link whose two ends the test holds, on the test thread with a manual clock.
struct LinkProbe : ::testing::Test {
    boost::asio::io_context io;
    runtime::ManualClock clock;
    // The test plays the radio: what is sent here reaches the probe as link items.
    link::ItemQueue::Sender radio_items;
    // The far end of the probe's writer queue, holding encoded messages until written() takes them
    // out.
    link::WriterQueue::Receiver sent;
    // Shared with the probe, which sets it when it is done with the link.
    link::StopFlag stop = link::make_stop_flag();
    std::optional<runtime::JoinHandle<RadioInfo>> probe;

    // Creates both queues, keeps the outer ends and hands the inner ones to the probe. The poll
    // runs the probe up to its first wait, so the first config request is already in the queue
    // when this returns.
    void start(ProbeRequest request) {
        auto [wtx, wrx] = link::WriterQueue::create();
        auto [itx, irx] = link::ItemQueue::create();
        radio_items = std::move(itx);
        sent = std::move(wrx);
        link::LinkHandle h{std::move(wtx), std::move(irx), stop};
        probe = runtime::spawn(io.get_executor(),
                               probe_link(std::move(h), std::move(request), clock), "probe");
        poll(io);
    }
    // Sends the encoded bytes, so the probe's own decoding is part of the test, and polls so that
    // its reaction is visible on return.
    void from_radio(const proto::FromRadio& m) {
        radio_items.send(link::LinkItem::frame(proto::encode_from_radio(m)));
        poll(io);
    }
    // The manual clock moves only here. Polling afterwards lets the waits that came due resume
    // before the test looks at the result.
    void advance(std::chrono::milliseconds d) {
        clock.advance(d);
        poll(io);
    }
    // Every message the probe has written so far.
    std::vector<proto::ToRadio> written() {
        // Reading empties the queue, so a second call returns only what was written since the
        // first. Tests rely on this to show that nothing new was sent.
        std::vector<proto::ToRadio> out;
        while (auto bytes = sent.try_recv()) {
            auto m = proto::decode_to_radio(*bytes);
            EXPECT_TRUE(m.ok());
            if (m) out.push_back(std::move(*m));
        }
        return out;
    }
    // Call this only after the goodbye pause has been advanced past; the probe is not finished
    // before that.
    RadioInfo result() {
        EXPECT_TRUE(probe->finished());
        return *runtime::testing::finish(io, *probe);
    }
};

// Counts the config requests and checks that no id is 0. With a nonce pointer it also checks that
// the requests in this batch share one id and hands that id back; n is still 0 at the first
// request, which therefore has nothing to be compared with.
std::size_t count_requests(const std::vector<proto::ToRadio>& ms, std::uint32_t* nonce = nullptr) {
    std::size_t n = 0;
    for (const auto& m : ms)
        if (const auto* id = std::get_if<proto::ToRadio::want_config_id>(&m.payload_variant)) {
            if (nonce) {
                if (n) {
                    EXPECT_EQ(*id, *nonce);
                }
                *nonce = *id;
            }
            EXPECT_NE(*id, 0u);
            ++n;
        }
    return n;
}
// Looks only at the kind of message; the value of the bool is not checked.
bool is_disconnect(const proto::ToRadio& m) {
    return std::holds_alternative<bool>(m.payload_variant) &&
           m.payload_variant.index() == proto::ToRadio::disconnect;
}

TEST_F(LinkProbe, StopsOnceTheOwnNodeIsKnownAndSaysGoodbye) {
    // The fields are the port, the overall timeout, an optional admin message and whether to wait
    // for config complete.
    start({"p", 4000ms, std::nullopt, false});
    from_radio(my_info(7));
    from_radio(proto::FromRadio{});                         // no payload: nothing changes
    radio_items.send(link::LinkItem::frame({0xFF, 0xFF}));  // no FromRadio
    from_radio(metadata(0));
    from_radio(node(7, "Seven", 9));
    auto w = written();
    // The request and the goodbye, nothing else: own number, metadata and own node were enough,
    // without config complete and long before the 4 s timeout.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(count_requests(w), 1u);
    EXPECT_TRUE(is_disconnect(w[1]));
    EXPECT_FALSE(probe->finished());  // the goodbye pause
    EXPECT_FALSE(stop->load());
    // The pause after the goodbye gives the link time to send it; only then is the stop flag set
    // and the probe finished.
    advance(100ms);
    EXPECT_TRUE(stop->load());
    const auto id = node_summary(result());
    ASSERT_TRUE(id);
    // Metadata reported model 0, so RAK4631 comes from the model 9 in the node entry.
    EXPECT_EQ(*id, (RadioIdentity{7, "!00000007", "Seven", "SHRT", "RAK4631", "rak4631", "2.8.0"}));
}

TEST_F(LinkProbe, RepeatsTheRequestOnceAfterASilentWait) {
    start({"p", 4000ms, std::nullopt, false});
    std::uint32_t first = 0, again = 0;
    EXPECT_EQ(count_requests(written(), &first), 1u);
    advance(1499ms);
    EXPECT_TRUE(written().empty());
    advance(1ms);  // the first wait of 1.5 s runs out
    EXPECT_EQ(count_requests(written(), &again), 1u);
    EXPECT_EQ(again, first) << "the repeat is the same request";
    // The clock stands at 1500 ms. These two steps take it to 3000 ms, where a second silent wait
    // would end, and to 3999 ms, one short of the timeout.
    advance(1500ms);
    advance(999ms);
    auto w = written();
    EXPECT_TRUE(w.empty()) << "a third request or an early goodbye";
    advance(1ms);  // the deadline
    w = written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(is_disconnect(w[0]));
    advance(100ms);
    EXPECT_FALSE(node_summary(result()));
}

TEST_F(LinkProbe, ConsoleLinesKeepTheWaitAliveUntilTheDeadline) {
    start({"p", 4000ms, std::nullopt, false});
    // The lines arrive at 1000, 2000, 3000 and 4000 ms. Each gap is shorter than the 1.5 s item
    // wait, so the request is not repeated, yet the lines do not push back the 4000 ms deadline.
    for (int i = 0; i < 4; ++i) {
        advance(1000ms);
        radio_items.send(link::LinkItem::line("boot " + std::to_string(i)));
        poll(io);
    }
    advance(100ms);
    auto w = written();
    EXPECT_EQ(count_requests(w), 1u);
    ASSERT_FALSE(w.empty());
    EXPECT_TRUE(is_disconnect(w.back()));
    EXPECT_FALSE(node_summary(result()));
}

TEST_F(LinkProbe, WaitsForConfigCompleteWhenAsked) {
    start({"p", 25000ms, std::nullopt, true});
    from_radio(my_info(7));
    from_radio(metadata(9));
    from_radio(node(7, "Seven", 9));
    from_radio(node(8, "Eight", 9));
    // Own number, metadata and own node are all known by now, which would end a probe that does
    // not wait. Here only the request has been written, and the second node is still collected.
    EXPECT_EQ(written().size(), 1u);
    from_radio(complete(1234));
    advance(100ms);
    const RadioInfo r = result();
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.nodes.size(), 2u);
}

TEST_F(LinkProbe, AdminMessageGoesToTheOwnNodeOnly) {
    proto::AdminMessage admin;
    // Filled in so that the check further down can show that the probe clears the passkey before
    // sending.
    admin.session_passkey = {1, 2, 3};
    start({"p", 8000ms, admin, false});
    from_radio(my_info(0x0BADCAFE));
    from_radio(metadata(9));
    from_radio(node(0x0BADCAFE, "Own", 9));
    auto w = written();
    // The request and the admin packet. The goodbye is held back until the radio has had time to
    // act on the packet.
    ASSERT_EQ(w.size(), 2u);
    const auto* p = std::get_if<proto::ToRadio::packet>(&w[1].payload_variant);
    ASSERT_TRUE(p);
    // The address is the number the radio reported for itself, which is why the packet cannot go
    // out before my_info has arrived.
    EXPECT_EQ(p->to, 0x0BADCAFEu);
    EXPECT_EQ(p->from, 0u);
    EXPECT_EQ(p->hop_limit, 0u);
    EXPECT_FALSE(p->want_ack);
    // An odd id is never 0, and one below 0x80000000 also fits a signed 32-bit integer.
    EXPECT_EQ(p->id & 1u, 1u);
    EXPECT_LT(p->id, 0x80000000u);
    const auto& data = std::get<proto::ZoziPacket::decoded>(p->payload_variant);
    EXPECT_EQ(data.portnum, 6);
    EXPECT_TRUE(data.want_response);
    auto sent_admin = proto::decode_admin_message(data.payload);
    ASSERT_TRUE(sent_admin.ok());
    EXPECT_TRUE(sent_admin->session_passkey.empty());
    // The goodbye follows 500 ms after the admin packet: nothing at 499 ms, the disconnect one
    // millisecond later.
    advance(499ms);
    EXPECT_TRUE(written().empty());
    advance(1ms);
    w = written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(is_disconnect(w[0]));
    advance(100ms);
    EXPECT_TRUE(probe->finished());
}

TEST_F(LinkProbe, ClosedLinkEndsEarlyAndDropsTheAdminMessage) {
    start({"p", 8000ms, proto::AdminMessage{}, false});
    radio_items.send(link::LinkItem::closed("gone"));
    poll(io);
    auto w = written();
    // The request and the goodbye. No my_info came, so there is no own node to address and the
    // admin message is not sent. The probe also ends without using up its 8 s.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_TRUE(is_disconnect(w[1]));
    advance(100ms);
    EXPECT_FALSE(node_summary(result()));
}

TEST(NodeSummary, Cases) {
    // Builds the input with radio_info_apply, so the summary is tested on the state a real probe
    // would collect.
    auto with = [](std::initializer_list<proto::FromRadio> ms) {
        RadioInfo r;
        for (const auto& m : ms) radio_info_apply(r, m);
        return r;
    };
    // Without my_info there is no identity, even if a node and metadata are known. The id is '!'
    // and eight lower-case hex digits: 43981 is 0xabcd, giving "!0000abcd". A model number without
    // a name becomes HW_ and the number, and with no model from either source the result is UNSET.
    struct Case {
        RadioInfo info;
        std::optional<RadioIdentity> identity;
    } cases[] = {
        {with({}), std::nullopt},
        {with({metadata(9), node(1, "x", 9)}), std::nullopt},
        {with({my_info(43981), metadata(9), node(43981, "A", 9)}),
         RadioIdentity{43981, "!0000abcd", "A", "SHRT", "RAK4631", "rak4631", "2.8.0"}},
        // The own node missing from the node map: names empty, model from the metadata.
        {with({my_info(5), metadata(9), node(6, "Other", 4)}),
         RadioIdentity{5, "!00000005", "", "", "RAK4631", "rak4631", "2.8.0"}},
        {with({my_info(5), metadata(300)}),
         RadioIdentity{5, "!00000005", "", "", "HW_300", "rak4631", "2.8.0"}},
        {with({my_info(5), metadata(0), node(5, "U", 9)}),
         RadioIdentity{5, "!00000005", "U", "SHRT", "RAK4631", "rak4631", "2.8.0"}},
        {with({my_info(5), node(5, "U", 70000)}),
         RadioIdentity{5, "!00000005", "U", "SHRT", "HW_70000", "rak4631", ""}},
        {with({my_info(5)}), RadioIdentity{5, "!00000005", "", "", "UNSET", "rak4631", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(node_summary(c.info), c.identity);
}

// The probe over a real serial link to the simulated radio on a pty, with short waits.
struct PtyProbe : ::testing::Test {
    // Declared before pty, so it is destroyed after the pty that was started on it.
    sim::SimRadio radio;
    std::unique_ptr<sim::SimPtyRadio> pty;
    sim::IoThread io;
    // The item wait stays well above a loaded machine's scheduling delays: a slow first answer
    // would otherwise count as a repeated request.
    ProbeTiming timing{2s, 10ms, 10ms, {.wake_gap = 10ms}};

    explicit PtyProbe(sim::SimConfig config = {}) : radio(std::move(config)) {}
    // A fatal failure here makes googletest skip the test body, which would otherwise use a null
    // pty.
    void SetUp() override {
        auto started = sim::SimPtyRadio::start(radio);
        ASSERT_TRUE(started.ok()) << started.message();
        pty = std::move(*started);
    }
    // Runs the probe on the I/O thread and blocks the test until the outcome is there. This uses
    // the real clock, unlike LinkProbe.
    ProbeOutcome probe(std::chrono::milliseconds timeout) {
        return io.run(
            probe_radio({pty->port_path(), timeout, std::nullopt, false}, io.clock(), timing));
    }
};

TEST_F(PtyProbe, ReadsTheIdentityAndDisconnects) {
    const auto outcome = probe(10s);
    ASSERT_TRUE(std::holds_alternative<RadioInfo>(outcome));
    const auto id = node_summary(std::get<RadioInfo>(outcome));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, (RadioIdentity{0x0BADCAFE, "!0badcafe", "Sim Radio", "SIMR", "RAK4631",
                                  "rak4631", "2.8.0.sim"}));
    // The probe may return before the radio's side has read the last bytes, so the test waits for
    // the disconnect instead of checking once.
    EXPECT_TRUE(
        radio.wait_until([](const auto& ms) { return !ms.empty() && is_disconnect(ms.back()); }));
    EXPECT_EQ(radio.config_requests(), 1u);
}

TEST_F(PtyProbe, WaitingForConfigCompleteKeepsTheWholePicture) {
    const auto outcome =
        io.run(probe_radio({pty->port_path(), 10s, std::nullopt, true}, io.clock(), timing));
    ASSERT_TRUE(std::holds_alternative<RadioInfo>(outcome));
    const auto& r = std::get<RadioInfo>(outcome);
    EXPECT_TRUE(r.complete);
    // The simulated radio sends its full set before config complete, and every section is of its
    // own kind, so none replaces another: 8 channels, 8 config and 13 module sections.
    EXPECT_EQ(r.channels.size(), 8u);
    EXPECT_EQ(r.config.size(), 8u);
    EXPECT_EQ(r.module_config.size(), 13u);
}

TEST_F(PtyProbe, ARadioThatAnswersOnlyTheRepeatedRequest) {
    // Works on a copy of the current switches, so the others keep their values when the set is put
    // back.
    auto sw = radio.config().switches;
    sw.answer_second_request = true;
    radio.set_switches(sw);
    const auto outcome = probe(10s);
    ASSERT_TRUE(std::holds_alternative<RadioInfo>(outcome));
    EXPECT_TRUE(node_summary(std::get<RadioInfo>(outcome)));
    EXPECT_EQ(radio.config_requests(), 2u);
}

TEST_F(PtyProbe, ConsoleOnlyRadioGivesNoIdentity) {
    auto sw = radio.config().switches;
    sw.console_only = true;
    radio.set_switches(sw);
    // The timeout is shorter than the 2 s item wait and still ends the probe. Silence from the
    // protocol is not a port error: the outcome is a RadioInfo that yields no identity.
    const auto outcome = probe(300ms);
    ASSERT_TRUE(std::holds_alternative<RadioInfo>(outcome));
    EXPECT_FALSE(node_summary(std::get<RadioInfo>(outcome)));
}

TEST_F(PtyProbe, UnplugEndsTheProbeEarly) {
    auto sw = radio.config().switches;
    sw.close_after_frames = 1;  // hangs up after its first answer
    radio.set_switches(sw);
    const auto started = io.clock().now();
    const auto outcome = probe(60s);
    // Half of the 60 s timeout: generous for a slow machine, but out of reach if the probe waited
    // for the deadline after the hang-up.
    EXPECT_LT(io.clock().now() - started, 30s);
    ASSERT_TRUE(std::holds_alternative<RadioInfo>(outcome));
    EXPECT_FALSE(std::get<RadioInfo>(outcome).metadata);
}

TEST_F(PtyProbe, PortInOtherHandsIsBusy) {
    // Has to stay open until the probe has run; the variant owns the port and would release it
    // when destroyed.
    auto other = platform::open_serial_port(pty->port_path(), 115200);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::SerialPort>>(other));
    const auto outcome = probe(1s);
    // A port that cannot be opened gives a PortError, while trouble after opening still gives a
    // RadioInfo with whatever was collected.
    ASSERT_TRUE(std::holds_alternative<platform::PortError>(outcome));
    EXPECT_EQ(std::get<platform::PortError>(outcome).kind, platform::PortError::Kind::Busy);
}

TEST(SerialProbe, MissingPortIsGone) {
    sim::IoThread io;
    const auto outcome =
        io.run(probe_radio({"/dev/vantrel-no-such-port", 1s, std::nullopt, false}, io.clock()));
    ASSERT_TRUE(std::holds_alternative<platform::PortError>(outcome));
    EXPECT_EQ(std::get<platform::PortError>(outcome).kind, platform::PortError::Kind::Gone);
}

}  // namespace
}  // namespace vantrel::discovery
