// The radio checks over facts made by hand: every row at its thresholds.
#include "diagnostics/radio_checks.h"

#include <gtest/gtest.h>

#include "diagnostics/finding_lists.h"
#include "support/delivery_kinds.h"

namespace vantrel::diagnostics {
namespace {

using L = FindingLevel;
using proto::Config;

// The defaults give a plain LoRa setup: region 3 reads as EU_868 and three hops rate ok, so a test
// has to change only the field it is about.
Config lora_section(std::int32_t region = 3, std::uint32_t hops = 3) {
    Config c;
    auto& l = c.payload_variant.emplace<Config::lora>();
    l.use_preset = true;
    l.region = region;
    l.hop_limit = hops;
    l.tx_enabled = true;
    return c;
}
// Gives a reference into f, so set the fields before adding more sections: a later push_back can
// move the list's elements and leave the reference dangling. The LoRa section must be the first
// one, as with_lora puts it; std::get throws for another kind of section.
Config::LoRaConfig& lora_of(RadioFacts& f) {
    return std::get<Config::lora>(f.picture.config.at(0).payload_variant);
}

RadioFacts with_lora() {
    RadioFacts f;
    f.picture.config.push_back(lora_section());
    return f;
}

using testing::find;
using testing::ids;

// The kinds become events in the order given, and an empty list makes a record with no event at
// all, which the recent row still has to count.
delivery::DeliveryRecord record(std::uint32_t to, std::vector<std::string> kinds) {
    delivery::DeliveryRecord r;
    r.to_node = to;
    for (const auto& k : kinds) r.events.push_back(vantrel::testing::delivery_event(1, k));
    return r;
}

// Fixes the order of the rows by giving every one of the thirteen a reason to appear at once. The
// other tests look rows up by id, so this is the one that notices a moved row.
TEST(RadioChecks, OrderAndTheAlwaysPresentRows) {
    RadioFacts none;
    // With no section, firmware, reading, queue or delivery there is nothing to judge, yet the
    // node list row still comes.
    EXPECT_EQ(ids(radio_config_checks(none)), std::vector<std::string>{"nodeList"});

    RadioFacts f = with_lora();
    // Region 0 brings the region row and also reads as UNSET in the air settings text below; the
    // disabled transmitter brings the tx row.
    lora_of(f).region = 0;
    lora_of(f).tx_enabled = false;
    // Role 1 and rebroadcast mode 3 are values that bring a row; most others leave theirs out, as
    // RoleAndRebroadcast shows.
    Config device;
    device.payload_variant.emplace<Config::device>().role = 1;
    std::get<Config::device>(device.payload_variant).rebroadcast_mode = 3;
    f.picture.config.push_back(device);
    // An empty security section has no public key, which together with firmware 2.5 brings the
    // ownKey row.
    f.picture.config.emplace_back().payload_variant.emplace<Config::security>();
    f.firmware = "2.5.0.abc";
    // Any reading brings the channelUtil row, but airTx needs more than 7, hence 8. One free place
    // of 16 is under a quarter, and a single direct message is enough for the recent row.
    f.channel_utilization = 10;
    f.air_util_tx = 8;
    f.queue.emplace(1, 16);
    f.deliveries.push_back(record(5, {"confirmed"}));
    const auto out = radio_config_checks(f);
    EXPECT_EQ(ids(out), (std::vector<std::string>{"region", "tx", "airSettings", "hops", "role",
                                                  "rebroadcast", "firmware", "ownKey", "nodeList",
                                                  "channelUtil", "airTx", "queue", "recent"}));
    // Index 2 is airSettings and index 5 below is rebroadcast, by the order just checked. This is
    // the one place where the closing sentence of the air settings text is compared.
    EXPECT_EQ(out[2].detail,
              "Region UNSET, preset LONG_FAST, frequency slot default. Radios that differ in any "
              "of these can't hear each other at all; exchange diagnostic files to compare.");
    EXPECT_EQ(out[5].title, "Relays only some messages (KNOWN ONLY)");
    EXPECT_EQ(out[5].level, L::warn);
    for (const auto& finding : out) {
        // These rows only inform: none of them may carry a fix or a link.
        EXPECT_EQ(finding.fix, std::nullopt);
        EXPECT_EQ(finding.link, std::nullopt);
    }
}

// Compares only the start of the detail, since the rest is the fixed sentence that the first test
// covers.
TEST(RadioChecks, AirSettingsDetail) {
    struct Case {
        bool use_preset;
        std::int32_t preset;
        std::uint32_t channel_num;
        float offset;
        const char* start;
    };
    // Slot 0 reads as default, and an offset of zero is left out altogether. Preset 17 has no
    // name, so its place stays empty and the row still appears. Offsets are written in the
    // shortest form that fits a float and without an exponent: 0.1f gives 0.1 rather than
    // 0.10000000149, and 1e-7f gives 0.0000001.
    const Case cases[] = {
        {true, 0, 0, 0.0f, "Region EU_868, preset LONG_FAST, frequency slot default."},
        {false, 0, 20, 0.5f,
         "Region EU_868, preset custom (bandwidth 250, spreading factor 11, coding rate 5), "
         "frequency slot 20, offset 0.5 Hz."},
        {true, 16, 0, -2.5f,
         "Region EU_868, preset MEDIUM_TURBO, frequency slot default, offset -2.5 Hz."},
        {true, 17, 0, 10.0f, "Region EU_868, preset , frequency slot default, offset 10 Hz."},
        {true, 3, 1, 0.1f, "Region EU_868, preset MEDIUM_SLOW, frequency slot 1, offset 0.1 Hz."},
        {true, 0, 0, 1e-7f,
         "Region EU_868, preset LONG_FAST, frequency slot default, offset 0.0000001 Hz."},
    };
    for (const auto& c : cases) {
        RadioFacts f = with_lora();
        auto& l = lora_of(f);
        l.use_preset = c.use_preset;
        l.modem_preset = c.preset;
        // Set in every case although only the custom one may show them: with use_preset on, the
        // text must name the preset and ignore these three numbers.
        l.bandwidth = 250;
        l.spread_factor = 11;
        l.coding_rate = 5;
        l.channel_num = c.channel_num;
        l.frequency_offset = c.offset;
        // find gives a pointer, so the list stays in a named variable for as long as the row is
        // read.
        const auto air_list = radio_config_checks(f);
        const auto* air = find(air_list, "airSettings");
        ASSERT_NE(air, nullptr);
        EXPECT_TRUE(air->detail.starts_with(c.start)) << air->detail;
    }
    RadioFacts f = with_lora();
    // A region number without a name leaves an empty place, just as an unknown preset does.
    lora_of(f).region = 38;
    EXPECT_TRUE(find(radio_config_checks(f), "airSettings")->detail.starts_with("Region , preset"));
}

// Walks over the edges between levels: 0 is a problem, 1 and 2 are info, 3 and 4 are ok, and from
// 5 on it is a warning. Zero also has its own wording, "is 0".
TEST(RadioChecks, HopLimits) {
    const std::tuple<std::uint32_t, L, const char*> cases[] = {
        {0, L::problem, "Hop limit is 0"}, {1, L::info, "Hop limit 1"}, {2, L::info, "Hop limit 2"},
        {3, L::ok, "Hop limit 3"},         {4, L::ok, "Hop limit 4"},   {5, L::warn, "Hop limit 5"},
        {7, L::warn, "Hop limit 7"},
    };
    for (const auto& [hops, level, title] : cases) {
        RadioFacts f = with_lora();
        lora_of(f).hop_limit = hops;
        const auto h_list = radio_config_checks(f);
        const auto* h = find(h_list, "hops");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->level, level) << hops;
        EXPECT_EQ(h->title, title);
    }
}

TEST(RadioChecks, RoleAndRebroadcast) {
    // Tries each role from 0 to 12, and only role 1 may bring the row. There is no LoRa section
    // here, so the device rows must not depend on one.
    for (std::int32_t role = 0; role <= 12; ++role) {
        RadioFacts f;
        f.picture.config.emplace_back().payload_variant.emplace<Config::device>().role = role;
        EXPECT_EQ(find(radio_config_checks(f), "role") != nullptr, role == 1) << role;
    }
    // A null name means that the mode brings no row. Modes 2 to 5 do; 6 stands for a number past
    // the named ones and must stay silent instead of showing an empty name.
    const std::pair<std::int32_t, const char*> modes[] = {
        {0, nullptr},      {1, nullptr}, {2, "LOCAL ONLY"},
        {3, "KNOWN ONLY"}, {4, "NONE"},  {5, "CORE PORTNUMS ONLY"},
        {6, nullptr},
    };
    for (const auto& [mode, words] : modes) {
        RadioFacts f;
        f.picture.config.emplace_back().payload_variant.emplace<Config::device>().rebroadcast_mode =
            mode;
        const auto r_list = radio_config_checks(f);
        const auto* r = find(r_list, "rebroadcast");
        if (!words) {
            EXPECT_EQ(r, nullptr) << mode;
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->title, std::string("Relays only some messages (") + words + ")");
    }
}

// The ownKey row needs three things together: firmware from 2.5 on, a security section, and no
// public key in it. Each case without the row lacks at least one of them.
TEST(RadioChecks, FirmwareAndOwnKey) {
    struct Case {
        const char* firmware;
        bool security;
        std::optional<L> firmware_level;
        bool own_key;
    };
    // 2.4.9 and 2.5.0 lie on either side of the edge between warn and info, and the suffix .abc
    // does not disturb the comparison. A bare "3" is rated warn and gets no ownKey row, although 3
    // is more than 2.5. Empty firmware text brings no firmware row at all.
    const Case cases[] = {
        {"2.4.9", true, L::warn, false},   {"2.5.0.abc", true, L::info, true},
        {"3", true, L::warn, false},       {"", true, std::nullopt, false},
        {"2.7.11", false, L::info, false},
    };
    for (const auto& c : cases) {
        RadioFacts f;
        f.firmware = c.firmware;
        if (c.security) f.picture.config.emplace_back().payload_variant.emplace<Config::security>();
        const auto out = radio_config_checks(f);
        const auto* fw = find(out, "firmware");
        // Wrapping the level in an optional lets one comparison cover both a missing row and a
        // wrong level.
        EXPECT_EQ(fw ? std::optional(fw->level) : std::nullopt, c.firmware_level) << c.firmware;
        if (fw) {
            EXPECT_EQ(fw->title, std::string("Firmware ") + c.firmware);
        }
        EXPECT_EQ(find(out, "ownKey") != nullptr, c.own_key) << c.firmware;
    }
    // Firmware and section would bring the ownKey row here; the 32-byte public key is what keeps
    // it away.
    RadioFacts keyed;
    keyed.firmware = "2.7.0";
    keyed.picture.config.emplace_back().payload_variant.emplace<Config::security>().public_key =
        proto::Bytes(32, 1);
    EXPECT_EQ(find(radio_config_checks(keyed), "ownKey"), nullptr);
}

TEST(RadioChecks, NodeListAirAndQueue) {
    // The warning starts at exactly 80 nodes. A null detail means that the text is not compared
    // for that case.
    const std::tuple<std::uint64_t, L, const char*> lists[] = {
        {0, L::ok, "Room to spare."}, {79, L::ok, "Room to spare."}, {80, L::warn, nullptr}};
    for (const auto& [count, level, detail] : lists) {
        RadioFacts f;
        f.node_count = count;
        const auto n_list = radio_config_checks(f);
        const auto* n = find(n_list, "nodeList");
        EXPECT_EQ(n->level, level);
        EXPECT_EQ(n->title, std::to_string(count) + " nodes in the node list");
        if (detail) {
            EXPECT_EQ(n->detail, detail);
        }
    }

    // The limits 25 and 40 still belong to the lower level, and the level comes from the unrounded
    // value: 25 and 25.1 both read 25%, yet only the second warns. Halves round to the even
    // number, so 2.5 reads 2% and 3.5 reads 4%. A reading of 0 still brings the row, unlike no
    // reading.
    const std::tuple<double, L, const char*, const char*> utils[] = {
        {25, L::ok, "Air 25% in use", "fine"},
        {25.1, L::warn, "Air 25% in use",
         "busy: radios start holding back, and some messages collide"},
        {40, L::warn, "Air 40% in use",
         "busy: radios start holding back, and some messages collide"},
        {40.1, L::problem, "Air 40% in use", "very busy: many messages will collide and be lost"},
        {31.6, L::warn, "Air 32% in use", nullptr},
        {2.5, L::ok, "Air 2% in use", nullptr},
        {3.5, L::ok, "Air 4% in use", nullptr},
        {0, L::ok, "Air 0% in use", nullptr},
    };
    for (const auto& [value, level, title, words] : utils) {
        RadioFacts f;
        f.channel_utilization = value;
        const auto u_list = radio_config_checks(f);
        const auto* u = find(u_list, "channelUtil");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->level, level) << value;
        EXPECT_EQ(u->title, title);
        if (words) {
            EXPECT_EQ(u->detail, std::string("How much of the time your radio hears something "
                                             "being transmitted: ") +
                                     words + ".");
        }
    }

    // The row needs more than 7, judged before rounding: 7.04 brings it even though its title
    // reads 7.0%.
    const std::pair<double, const char*> airs[] = {{7, nullptr},
                                                   {7.04, "Transmitting 7.0% of the time"},
                                                   {7.46, "Transmitting 7.5% of the time"}};
    for (const auto& [value, title] : airs) {
        RadioFacts f;
        f.air_util_tx = value;
        const auto a_list = radio_config_checks(f);
        const auto* a = find(a_list, "airTx");
        if (!title) {
            EXPECT_EQ(a, nullptr) << value;
            continue;
        }
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->title, title);
    }

    // 0x40000000 × 4 wraps to 0 in 32 bits; the queue has plenty of room.
    const std::tuple<std::uint32_t, std::uint32_t, bool> queues[] = {
        {4, 16, false},
        {3, 16, true},
        {0, 0, false},
        {0x40000000u, 0xFFFFFFFFu, false},
        {0x3FFFFFFFu, 0xFFFFFFFFu, true}};
    for (const auto& [free, max, shown] : queues) {
        RadioFacts f;
        f.queue.emplace(free, max);
        const auto q_list = radio_config_checks(f);
        const auto* q = find(q_list, "queue");
        EXPECT_EQ(q != nullptr, shown) << free << " of " << max;
        if (q) {
            EXPECT_EQ(q->detail,
                      "Only " + std::to_string(free) + " of " + std::to_string(max) +
                          " places free in the radio's send queue: it can't transmit "
                          "as fast as things are queued (busy air or duty-cycle limit).");
        }
    }
}

TEST(RadioChecks, RecentDirectMessages) {
    using R = delivery::DeliveryRecord;
    // Makes n equal records for each group, all to node 7, so a case can be written as counts.
    auto many = [](std::vector<std::pair<int, std::vector<std::string>>> groups) {
        std::vector<R> out;
        for (auto& [n, kinds] : groups)
            for (int i = 0; i < n; ++i) out.push_back(record(7, kinds));
        return out;
    };
    struct Case {
        std::vector<R> deliveries;
        std::optional<L> level;
        const char* detail;
    };
    std::vector<Case> cases;
    // Unconfirmed and failed messages count together: 3 + 1 of 6 warn here, and 3 of 5 warn below,
    // while 2 of 5 stay at info. Four unconfirmed out of four are also only info, so a handful of
    // messages is too few for a warning.
    cases.push_back({many({{2, {"handed", "confirmed"}},
                           {3, {"handed", "noConfirmation"}},
                           {1, {"handed", "error"}}}),
                     L::warn, "6 sent, 2 confirmed, 3 never confirmed, 1 failed."});
    cases.push_back({many({{4, {"noConfirmation"}}}), L::info,
                     "4 sent, 0 confirmed, 4 never confirmed, 0 failed."});
    cases.push_back({many({{3, {"confirmed"}}, {2, {"refused"}}}), L::info,
                     "5 sent, 3 confirmed, 0 never confirmed, 2 failed."});
    cases.push_back({many({{2, {"confirmed"}}, {3, {"sendFailed"}}}), L::warn,
                     "5 sent, 2 confirmed, 0 never confirmed, 3 failed."});
    // Messages without an outcome yet, or without any event, count as sent and in none of the
    // other three numbers, so the numbers need not add up to the total.
    cases.push_back({many({{2, {"handed"}}, {1, {}}}), L::info,
                     "3 sent, 0 confirmed, 0 never confirmed, 0 failed."});
    // 0xFFFFFFFF is the broadcast address. Such records are not direct messages, and when there is
    // nothing else the row is left out instead of reading "0 sent".
    std::vector<R> broadcasts = {record(0xFFFFFFFF, {"confirmed"}), record(0xFFFFFFFF, {})};
    cases.push_back({broadcasts, std::nullopt, nullptr});
    for (const auto& c : cases) {
        RadioFacts f;
        f.deliveries = c.deliveries;
        const auto r_list = radio_config_checks(f);
        const auto* r = find(r_list, "recent");
        EXPECT_EQ(r ? std::optional(r->level) : std::nullopt, c.level);
        if (r) {
            EXPECT_EQ(r->title, "Direct messages in the last day");
            EXPECT_EQ(r->detail, c.detail);
        }
    }
}

}  // namespace
}  // namespace vantrel::diagnostics
