// apply_changes against the simulated radio: one paced transaction, the refresh request, every
// kind of change written and read back, and the texts of a remote write that fails.
#include <gtest/gtest.h>

#include <limits>

#include "changes/apply.h"
#include "changes/destination.h"
#include "changes/settings_scenario.h"
#include "util/text.h"

namespace vantrel::changes {
namespace {

using A = proto::AdminMessage;
using testing::SettingsScenario;
using Kinds = std::vector<std::size_t>;

// Ten changes that become nine messages, because the two owner fields go into one. Six of the nine
// write something the settings lookup reports: two config sections, two module sections, the owner
// and the channel. The tests count on 9 and 6, and on the fixed position being the last message.
// Field names appear both with underscores and in camel case, and both spellings have to work.
const std::string kEveryKind = R"([
  {"kind":"config","section":"lora","field":"hop_limit","value":5},
  {"kind":"module","section":"mqtt","field":"enabled","value":true},
  {"kind":"configSection","section":"display","value":{"screenOnSecs":45,"flipScreen":true}},
  {"kind":"moduleSection","section":"telemetry","value":{"deviceUpdateInterval":900}},
  {"kind":"owner","field":"long_name","value":"Base Camp"},
  {"kind":"owner","field":"isLicensed","value":true},
  {"kind":"channel","channel":{"index":2,"role":"SECONDARY",
    "settings":{"name":"Ops","psk":"AQIDBAUGBwgJCgsMDQ4PEA=="}}},
  {"kind":"cannedMessages","value":"Yes|No|On my way"},
  {"kind":"ringtone","value":"beep:d=4,o=5,b=100:c"},
  {"kind":"fixedPosition","lat":52.5,"lon":13.25,"alt":40}])";

// What the admin messages wrote is what the radio now reports.
void expect_read_back(const std::vector<A>& sent, const RadioSettings& read, std::size_t records) {
    // Counts the messages that were really compared. Without it, a list holding none of the four
    // kinds would pass with nothing checked.
    std::size_t checked = 0;
    for (const auto& m : sent) {
        const auto& v = m.payload_variant;
        if (const auto* c = std::get_if<A::set_config>(&v)) {
            // The whole section is compared, so a field lost or altered on the way shows up even
            // if no change named it.
            EXPECT_NE(std::find(read.config.begin(), read.config.end(), *c), read.config.end());
        } else if (const auto* c = std::get_if<A::set_module_config>(&v)) {
            EXPECT_NE(std::find(read.module_config.begin(), read.module_config.end(), *c),
                      read.module_config.end());
        } else if (const auto* c = std::get_if<A::set_channel>(&v)) {
            EXPECT_NE(std::find(read.channels.begin(), read.channels.end(), *c),
                      read.channels.end());
        } else if (const auto* u = std::get_if<A::set_owner>(&v)) {
            // A missing owner ends this helper, as the lines below read through it.
            ASSERT_TRUE(read.owner);
            // Only the names and the licence flag are compared for the owner, so a difference in
            // the rest of the user record doesn't fail the test.
            EXPECT_EQ(read.owner->long_name, u->long_name);
            EXPECT_EQ(read.owner->short_name, u->short_name);
            EXPECT_EQ(read.owner->is_licensed, u->is_licensed);
        } else {
            // Canned messages, the ringtone and the fixed position aren't part of the settings
            // lookup. The tests check them by other means, and they don't add to the count.
            continue;
        }
        ++checked;
    }
    EXPECT_EQ(checked, records);
}

// Leaves out the begin and commit messages themselves and everything outside them. That drops the
// requests of an earlier read_remote to the same node, which would otherwise be mixed in with the
// writes. Messages from several transactions would end up in one list.
std::vector<A> between_begin_and_commit(const std::vector<A>& all) {
    std::vector<A> out;
    bool open = false;
    for (const auto& m : all) {
        if (m.payload_variant.index() == A::begin_edit_settings)
            open = true;
        else if (m.payload_variant.index() == A::commit_edit_settings)
            open = false;
        else if (open)
            out.push_back(m);
    }
    return out;
}

TEST_F(SettingsScenario, OneTransactionPacedThenTheConfigurationAgain) {
    start_app();
    const std::size_t requests = sim->config_requests();
    // The three owner fields are gathered into one message, so four changes give two writes. The
    // reply "ok 2" counts those writes and neither the begin nor the commit.
    auto out = begin("apply_changes", R"({"changes":[
        {"kind":"owner","field":"longName","value":"Base"},
        {"kind":"owner","field":"shortName","value":"BS"},
        {"kind":"owner","field":"is_licensed","value":true},
        {"kind":"config","section":"lora","field":"tx_power","value":20}]})");
    // The begin message and the first write go out together, with no pause between them.
    EXPECT_EQ(admin_kinds(own()), (Kinds{A::begin_edit_settings, A::set_owner}));
    // The pause between messages is 150 ms: nothing more may be sent at 149 ms, and the next write
    // has to be there 1 ms later. The same pause then comes before the commit.
    advance(149ms, 149ms);
    EXPECT_EQ(admin_kinds(own()).size(), 2u);
    advance(1ms, 1ms);
    EXPECT_EQ(admin_kinds(own()).back(), A::set_config);
    advance(149ms, 149ms);
    EXPECT_FALSE(*out);
    advance(1ms, 1ms);
    EXPECT_EQ(admin_kinds(own()), (Kinds{A::begin_edit_settings, A::set_owner, A::set_config,
                                         A::commit_edit_settings}));
    // The reply comes with the commit and doesn't wait for the configuration to be read again.
    ASSERT_TRUE(*out);
    EXPECT_EQ(finish(out), "ok 2");

    // The configuration is asked for 2 s after the commit, checked from both sides at 1999 ms and
    // 2000 ms.
    advance(1999ms, 1999ms);
    EXPECT_EQ(sim->config_requests(), requests);
    advance(1ms, 1ms);
    EXPECT_EQ(sim->config_requests(), requests + 1);
    // The last message the radio received has to be that request, or the get throws. Its number
    // must have the top bit set, so it lies at 0x80000000 or above.
    const auto nonce =
        std::get<proto::ToRadio::want_config_id>(sim->received().back().payload_variant);
    EXPECT_NE(nonce & 0x80000000u, 0u);
    // The answer to the request needs time to come in, and the lookup below reads the picture that
    // it fills.
    advance(500ms);

    // The refreshed picture holds the merged section and the new owner.
    auto read = result_of(spawn(radio_settings_for(radio, std::nullopt)));
    ASSERT_TRUE(read.ok());
    // Two records are expected, the owner and the LoRa section.
    expect_read_back(between_begin_and_commit(admin_to(own())), *read, 2);
    const auto& lora = std::get<proto::Config::lora>(
        std::find_if(read->config.begin(), read->config.end(), [](const proto::Config& c) {
            return c.payload_variant.index() == proto::Config::lora;
        })->payload_variant);
    EXPECT_EQ(lora.tx_power, 20);
    EXPECT_EQ(lora.region, 3);  // the rest of the section as it was
    EXPECT_EQ(read->owner->short_name, "BS");
}

// Two applies of different fields of one section, the second sent before the first's
// configuration request came back: the second is built from what the first left, so both land.
TEST_F(SettingsScenario, TwoAppliesCloseTogetherBothLand) {
    start_app();
    auto first = begin("apply_changes", R"({"changes":[
        {"kind":"config","section":"lora","field":"hop_limit","value":6}]})");
    // The write goes out at once, and the commit and the reply follow at 150 ms. The refresh isn't
    // due until 2 s after that, so at 300 ms the second apply starts with no fresh configuration
    // to build on.
    advance(300ms, 50ms);
    ASSERT_TRUE(*first);
    auto second = begin("apply_changes", R"({"changes":[
        {"kind":"config","section":"lora","field":"tx_power","value":19}]})");
    EXPECT_EQ(finish(first), "ok 1");
    EXPECT_EQ(finish(second), "ok 1");
    advance(5s);
    const auto kept = sim->settings_of(own());
    // Reads what the simulated radio has stored, not what the program believes. Sections are kept
    // by number, and 5 is LoRa.
    const auto& lora = std::get<proto::Config::lora>(kept.config.at(5).payload_variant);
    // A write replaces a whole section. Had the second one been built from the picture as it was
    // before the first, it would have put the old hop limit back.
    EXPECT_EQ(lora.hop_limit, 6u);
    EXPECT_EQ(lora.tx_power, 19);
}

TEST_F(SettingsScenario, NothingToWriteSendsNothingButStillRefreshes) {
    start_app();
    const std::size_t requests = sim->config_requests();
    const std::size_t packets = sent_packets().size();
    // No write means no begin and no commit either, so the packet count stays the same although
    // the command succeeds.
    EXPECT_EQ(call("apply_changes", R"({"dest":null,"changes":[]})"), "ok 0");
    EXPECT_EQ(sent_packets().size(), packets);
    advance(2s);
    EXPECT_EQ(sim->config_requests(), requests + 1);

    // A conversion error sends not even the begin message, and asks for nothing.
    EXPECT_EQ(
        call("apply_changes", R"({"changes":[{"kind":"channel","channel":{"role":"MAIN"}}]})"),
        "err Channel: unknown variant `MAIN`, expected one of `DISABLED`, `PRIMARY`, "
        "`SECONDARY`");
    // Waits longer than the 2 s after which a refresh would be sent, so an unchanged count shows
    // that none was planned.
    advance(3s);
    EXPECT_EQ(sent_packets().size(), packets);
    EXPECT_EQ(sim->config_requests(), requests + 1);
    // A map in place of the list is refused while the arguments are read, so the message names the
    // argument and the command. The wrong role above is found later, when the change is converted,
    // and its message names the channel.
    EXPECT_EQ(call("apply_changes", R"({"changes":{}})"),
              "err invalid args `changes` for command `apply_changes`: invalid type: map, "
              "expected a sequence");
}

// What the radio would drop or can't hold is refused before the edit begins: nothing is sent.
TEST_F(SettingsScenario, ChangesTheRadioCantTakeAreRefusedBeforeAnythingIsSent) {
    start_app();
    const std::size_t packets = sent_packets().size();
    // 600 letters are over both limits tested here, the 512 bytes of the canned messages and the
    // 39 of the long name.
    const std::string name(600, 'n');
    const std::string answer = call(
        "apply_changes", R"({"changes":[{"kind":"cannedMessages","value":")" + name + R"("}]})");
    // Only the start and the end of the message are compared, so the test doesn't depend on how
    // the size between them is counted.
    EXPECT_EQ(answer.rfind("err The canned messages are too long to send (", 0), 0u) << answer;
    EXPECT_NE(answer.find(" bytes; a radio takes at most 512)"), std::string::npos) << answer;
    // The short name before it is fine, yet it isn't sent either: the limits are checked for the
    // whole list before the first message goes out.
    EXPECT_EQ(
        call("apply_changes", R"({"changes":[{"kind":"owner","field":"shortName","value":"BS"},)"
                              R"({"kind":"owner","field":"longName","value":")" +
                                  name + R"("}]})"),
        "err The owner's long name is 600 bytes long; a radio keeps at most 39");
    // The valid indexes are 0 to 7, so 8 is the first one too high and -1 the first one too low.
    for (const char* index : {"99", "-1", "8"})
        EXPECT_EQ(
            call("apply_changes", std::string(R"({"changes":[{"kind":"channel","channel":)") +
                                      R"({"index":)" + index + R"(,"role":"SECONDARY"}}]})"),
            std::string("err There is no channel ") + index + "; channels are numbered 0 to 7");
    EXPECT_EQ(sent_packets().size(), packets);
}

TEST_F(SettingsScenario, EveryKindWrittenToTheOwnRadioReadsBack) {
    start_app();
    // Naming the own number as the destination must behave like naming none: the write gets no
    // remote treatment and is followed by a refresh.
    EXPECT_EQ(call("apply_changes",
                   R"({"dest":)" + std::to_string(own()) + R"(,"changes":)" + kEveryKind + "}"),
              "ok 9");
    // Long enough for the refresh after 2 s and for its answer, which the lookup below relies on.
    advance(3s);
    auto read = result_of(spawn(radio_settings_for(radio, std::nullopt)));
    ASSERT_TRUE(read.ok());
    const auto sent = between_begin_and_commit(admin_to(own()));
    ASSERT_EQ(sent.size(), 9u);
    expect_read_back(sent, *read, 6);
    // The canned messages and the ringtone aren't in the picture, so they are fetched back from
    // the radio with their own command.
    EXPECT_EQ(call("get_extras", "{}"),
              R"(ok {"canned":"Yes|No|On my way","ringtone":"beep:d=4,o=5,b=100:c"})");
    const auto kept = sim->settings_of(own());
    ASSERT_TRUE(kept.fixed_position);
    EXPECT_EQ(*kept.fixed_position, std::get<A::set_fixed_position>(sent.back().payload_variant));
    // The latitude is held as a whole number of ten-millionths of a degree: 52.5 becomes
    // 525000000.
    EXPECT_EQ(kept.fixed_position->latitude_i, 525000000);
    // All nine writes share one transaction, so the radio commits once.
    EXPECT_EQ(kept.commits, 1u);

    // The position section now says fixed; removing the position clears it.
    const auto fixed = [&] {
        // Looks the settings up anew on each call, so the answer follows the last refresh. A
        // picture without a position section counts as not fixed.
        auto now = result_of(spawn(radio_settings_for(radio, std::nullopt)));
        for (const auto& c : now->config)
            if (const auto* p = std::get_if<proto::Config::position>(&c.payload_variant))
                return p->fixed_position;
        return false;
    };
    // No change in the list touched the position section. The radio sets its flag itself when it
    // gets a fixed position, and the program learns of it through the refresh.
    EXPECT_TRUE(fixed());
    EXPECT_EQ(call("apply_changes", R"({"changes":[{"kind":"removeFixedPosition"}]})"), "ok 1");
    advance(3s);
    EXPECT_FALSE(sim->settings_of(own()).fixed_position);
    EXPECT_FALSE(fixed());
}

TEST_F(SettingsScenario, EveryKindWrittenToARemoteNodeReadsBack) {
    start_app();
    const std::string dest = std::to_string(node(0));
    // A remote node needs a kept record even for an empty list, where the own radio just answers
    // "ok 0".
    EXPECT_EQ(call("apply_changes", R"({"dest":)" + dest + R"(,"changes":[]})"),
              "err Load that node's settings first");
    ASSERT_EQ(call("read_remote", R"({"node":)" + dest + "}").substr(0, 3), "ok ");
    const std::size_t requests = sim->config_requests();
    EXPECT_EQ(call("apply_changes", R"({"dest":)" + dest + R"(,"changes":)" + kEveryKind + "}"),
              "ok 9");
    const auto sent = between_begin_and_commit(admin_to(node(0)));
    ASSERT_EQ(sent.size(), 9u);
    // The transaction has to be committed on the remote node alone; the own radio only passes it
    // on.
    EXPECT_EQ(sim->settings_of(node(0)).commits, 1u);
    EXPECT_EQ(sim->settings_of(own()).commits, 0u);

    // Reads the node again before comparing. The record kept after the write holds what the
    // program believes, while a new read shows what the node has stored.
    ASSERT_EQ(call("read_remote", R"({"node":)" + dest + "}").substr(0, 3), "ok ");
    auto read = result_of(spawn(radio_settings_for(radio, node(0))));
    ASSERT_TRUE(read.ok());
    expect_read_back(sent, *read, 6);
    EXPECT_EQ(call("get_extras", R"({"dest":)" + dest + "}"),
              R"(ok {"canned":"Yes|No|On my way","ringtone":"beep:d=4,o=5,b=100:c"})");
    EXPECT_EQ(sim->settings_of(node(0)).fixed_position,
              std::get<A::set_fixed_position>(sent.back().payload_variant));
    // A refresh of the own radio would have been sent after 2 s, so 3 s are enough to show that
    // none comes.
    advance(3s);
    EXPECT_EQ(sim->config_requests(), requests);  // no refresh after a remote write
}

// Two writes of one field each to one remote node's LoRa section, read once before: the
// second is built on what the first wrote, so the node ends with both, and what the program
// knows of the node holds both as well. After each write the page is told the node's settings
// as they now stand.
TEST_F(SettingsScenario, TwoWritesToARemoteNodeBothLand) {
    start_app();
    const std::string dest = std::to_string(node(0));
    ASSERT_EQ(call("read_remote", R"({"node":)" + dest + "}").substr(0, 3), "ok ");
    // Writes one LoRa field to the node and returns the reply, so each call is a transaction of
    // its own.
    const auto set = [&](const std::string& field, int value) {
        return call("apply_changes", R"({"dest":)" + dest +
                                         R"(,"changes":[{"kind":"config","section":"lora",)"
                                         R"("field":")" +
                                         field + R"(","value":)" + std::to_string(value) + "}]}");
    };
    // The LoRa section of each "remote-settings" event so far.
    const auto told = [&] {
        // Checks that each such event names this node, and collects its LoRa section. An event
        // without that section adds nothing, so the counts below would miss it.
        std::vector<Json> loras;
        for (const auto& e : shell->events()) {
            if (e.name != "remote-settings") continue;
            EXPECT_EQ(e.payload["node"], node(0));
            for (const auto& section : e.payload["config"])
                if (section.contains("lora")) loras.push_back(section["lora"]);
        }
        return loras;
    };
    // The read itself sends no such event; only the writes do.
    EXPECT_TRUE(told().empty());
    EXPECT_EQ(set("hop_limit", 6), "ok 1");
    ASSERT_EQ(told().size(), 1u);
    EXPECT_EQ(told()[0]["hopLimit"], 6);
    advance(15s);
    EXPECT_EQ(set("tx_power", 13), "ok 1");
    ASSERT_EQ(told().size(), 2u);
    // The second event still has to show the 6 from the first write. A section built from the
    // record as first read would show the old hop limit here.
    EXPECT_EQ(told()[1]["hopLimit"], 6);
    EXPECT_EQ(told()[1]["txPower"], 13);
    // Falls back to an empty record when there is no LoRa section, so a missing one fails the
    // comparisons with 6 and 13 and doesn't crash the test.
    const auto lora_of = [](const std::vector<proto::Config>& sections) {
        for (const auto& c : sections)
            if (const auto* l = std::get_if<proto::Config::lora>(&c.payload_variant)) return *l;
        return proto::Config::LoRaConfig{};
    };
    std::vector<proto::Config> held;
    for (const auto& [type, section] : sim->settings_of(node(0)).config) held.push_back(section);
    EXPECT_EQ(lora_of(held).hop_limit, 6u);
    EXPECT_EQ(lora_of(held).tx_power, 13);
    // This lookup is answered from the kept record, as nothing has been read from the node since
    // the writes. It shows that a write also updates the record the next write is built on.
    auto known = result_of(spawn(radio_settings_for(radio, node(0))));
    ASSERT_TRUE(known.ok());
    EXPECT_EQ(lora_of(known->config).hop_limit, 6u);
    EXPECT_EQ(lora_of(known->config).tx_power, 13);
}

// A radio holding a float that isn't finite (NaN, an infinity) in a section: a change of another
// field of that section is written, the float going back at its default.
TEST_F(SettingsScenario, ASectionHoldingNaNTakesAChangeOfAnotherField) {
    start_app();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    proto::Config lora = sim::default_config_section(5, 3);
    // A reference into the section, so the two values below change the record that is then handed
    // to the radio.
    auto& l = std::get<proto::Config::lora>(lora.payload_variant);
    l.frequency_offset = nan;
    l.override_frequency = std::numeric_limits<float>::infinity();
    // Changes only what the simulated radio stores. The program's picture still holds the old
    // section until the configuration is read again.
    sim->put_config(own(), 5, lora);
    proto::Config power = sim::default_config_section(2, 3);
    std::get<proto::Config::power>(power.payload_variant).adc_multiplier_override = nan;
    sim->put_config(own(), 2, power);
    // An empty list writes nothing but still asks for the configuration, which is used here to
    // bring the odd floats into the picture.
    EXPECT_EQ(call("apply_changes", R"({"changes":[]})"), "ok 0");
    advance(3s);  // the configuration again, now holding them
    EXPECT_EQ(call("apply_changes", R"({"changes":[
        {"kind":"config","section":"lora","field":"hop_limit","value":5},
        {"kind":"config","section":"power","field":"ls_secs","value":300}]})"),
              "ok 2");
    const auto held = sim->settings_of(own());
    const auto& written = std::get<proto::Config::lora>(held.config.at(5).payload_variant);
    EXPECT_EQ(written.hop_limit, 5u);
    // Both the NaN and the infinity come back as 0, the default, while the hop limit asked for is
    // in place. The comparison with 0 would fail if the NaN had been sent on, as NaN equals
    // nothing.
    EXPECT_EQ(written.frequency_offset, 0.0f);
    EXPECT_EQ(written.override_frequency, 0.0f);
    EXPECT_EQ(std::get<proto::Config::power>(held.config.at(2).payload_variant).ls_secs, 300u);
}

TEST_F(SettingsScenario, ARemoteWriteWithoutTheNodesKeyGivesTheAdminTexts) {
    sim::SimConfig config = three_nodes();
    config.nodes[2].passkey.clear();
    start_app(config);
    // Puts an almost empty record in place for each node, so that a write gets past the demand to
    // load the settings first. Without it, none of the failures below would be reached.
    for (std::size_t i = 0; i < 3; ++i) {
        radio::RemoteSettings kept;
        kept.node = node(i);
        radio->remote_settings[node(i)] = kept;
    }
    // Starts with a comma and ends with the closing brace, because apply() puts the opening brace
    // and the destination in front of it.
    const std::string changes = R"(,"changes":[
        {"kind":"owner","field":"longName","value":"Far"},
        {"kind":"cannedMessages","value":"a|b"}]})";
    auto apply = [&](std::size_t i) {
        return call("apply_changes", R"({"dest":)" + std::to_string(node(i)) + changes);
    };

    EXPECT_EQ(apply(2), "err " + node_id_text(node(2)) + " didn't hand out an admin session key");
    // Session-key requests are left out of this list, so empty means that neither the begin
    // message nor a write went to the node without a key.
    EXPECT_TRUE(admin_kinds(node(2)).empty());

    sim::SimSwitches refuse;
    // Makes the simulated radio answer with routing error 33, which the command has to turn into
    // the text about admin keys.
    refuse.ack_error = 33;
    sim->set_switches(refuse);
    EXPECT_EQ(apply(1),
              "err Not authorised: add this radio's public key to that node's admin keys");
    // Clears the refusal again, since the last part needs its first messages to be accepted.
    sim->set_switches({});

    // Acknowledges the begin and the first message, then goes silent: no commit, ever.
    auto out = begin("apply_changes", R"({"dest":)" + std::to_string(node(0)) + changes);
    EXPECT_EQ(admin_kinds(node(0)), (Kinds{A::begin_edit_settings, A::set_owner}));
    quiet();
    // After 150 ms the second write goes out, and 44.9 s of its 45 s wait then pass. The command
    // must still be open at this point, so it is the missing acknowledgement that ends it.
    advance(150ms + 44900ms);
    EXPECT_FALSE(*out);
    EXPECT_EQ(finish(out), "err No answer from " + node_id_text(node(0)) +
                               " within 45s. It may be out of range, asleep, or not have your "
                               "radio's key in its admin keys.");
    // The unanswered write stays the last message: after the failure neither a commit nor anything
    // else is sent.
    EXPECT_EQ(admin_kinds(node(0)).back(), A::set_canned_message_module_messages);
    EXPECT_EQ(sim->settings_of(node(0)).commits, 0u);
    // The canned messages are still the simulator's own, so the write that went unanswered also
    // left nothing behind on the node.
    EXPECT_EQ(sim->settings_of(node(0)).canned_messages, "Hi|Bye|Yes|No");
}

TEST(ApplyHelpers, SuffixAndNodeListPayloads) {
    // The node number is written as eight hex digits with leading zeros, so 18, which is 0x12,
    // becomes !00000012. The text starts with a space so it can be joined to a sentence, and is
    // empty for the own radio.
    EXPECT_EQ(dest_suffix_text(18), " to !00000012");
    EXPECT_EQ(dest_suffix_text(std::nullopt), "");
    // Builds the expected message with one field set to the node number. The field is chosen by an
    // index known at compile time, so it is passed as a type, and the argument serves only to
    // carry that type.
    auto carrying = [](auto variant, std::uint32_t node) {
        A m;
        m.payload_variant.emplace<decltype(variant)::value>(node);
        return m;
    };
    using std::integral_constant;
    EXPECT_EQ(remove_node_payload(7),
              carrying(integral_constant<std::size_t, A::remove_by_nodenum>{}, 7));
    EXPECT_EQ(set_favorite_node_payload(7),
              carrying(integral_constant<std::size_t, A::set_favorite_node>{}, 7));
    EXPECT_EQ(remove_favorite_node_payload(7),
              carrying(integral_constant<std::size_t, A::remove_favorite_node>{}, 7));
    EXPECT_EQ(set_ignored_node_payload(7),
              carrying(integral_constant<std::size_t, A::set_ignored_node>{}, 7));
    EXPECT_EQ(remove_ignored_node_payload(7),
              carrying(integral_constant<std::size_t, A::remove_ignored_node>{}, 7));
    // The reset is checked for being true and nothing more; no node number is expected in it.
    EXPECT_TRUE(std::get<A::nodedb_reset>(reset_nodedb_payload(7).payload_variant));
}

}  // namespace
}  // namespace vantrel::changes
