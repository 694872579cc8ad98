// The settings views the options share: sections, channel slots, numeric options.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/views.h"
#include "proto/json_write_records.h"

namespace vantrel::cli {
namespace {

// Settings stay absent when no name is passed, so a slot can be in use and still have no settings.
// Nothing here limits index, so a value past the last slot can be built too.
proto::Channel channel(std::int32_t index, std::int32_t role, std::optional<std::string> name) {
    proto::Channel c;
    c.index = index;
    c.role = role;
    if (name) {
        c.settings.emplace();
        c.settings->name = *name;
    }
    return c;
}

TEST(CliViews, ConfigSectionIsTheRenderedSectionOrEmpty) {
    proto::Config lora;
    lora.payload_variant.emplace<proto::Config::lora>().hop_limit = 5;
    proto::Config device;
    device.payload_variant.emplace<proto::Config::device>();
    const std::vector<proto::Config> configs = {device, lora};
    EXPECT_EQ(config_section_json(configs, "lora"), (*proto::config_to_json(lora))["lora"]);
    EXPECT_EQ(config_section_json(configs, "lora")["hopLimit"], 5);
    // A section that isn't in the list reads as an empty object, not null, and so does an empty
    // list.
    EXPECT_EQ(config_section_json(configs, "position"), Json::object());
    EXPECT_EQ(config_section_json({}, "lora"), Json::object());
}

TEST(CliViews, ChannelSlotsFillTheGaps) {
    // Slot 2 comes twice and 9 lies past the last slot, 7: the first entry for a slot is kept, the
    // out-of-range one is dropped, and the size stays 8.
    const std::vector<proto::Channel> channels = {channel(0, 1, "Main"), channel(2, 2, "x"),
                                                  channel(2, 2, "second wins not"),
                                                  channel(9, 2, "out of range")};
    const Json slots = channel_slots_json(channels);
    ASSERT_EQ(slots.size(), 8u);
    EXPECT_EQ(slots[0]["role"], "PRIMARY");
    EXPECT_EQ(slots[0]["index"], 0);
    EXPECT_EQ(slots[2]["settings"]["name"], "x");
    // Gaps are compared as whole objects, so a filler slot needs its own index and an empty
    // settings object beside the role.
    for (int i : {1, 3, 4, 5, 6, 7})
        EXPECT_EQ(slots[i],
                  (Json{{"index", i}, {"role", "DISABLED"}, {"settings", Json::object()}}));
}

TEST(CliViews, NamesInUseAndTheFirstFreeSlot) {
    Json slots = channel_slots_json(
        std::vector<proto::Channel>{channel(0, 1, "Main"), channel(1, 2, std::nullopt),
                                    channel(2, 2, "b"), channel(3, 0, "x")});
    EXPECT_TRUE(channel_name_in_use(slots, "Main"));
    EXPECT_TRUE(channel_name_in_use(slots, ""));    // slot 1: in use, no name
    EXPECT_FALSE(channel_name_in_use(slots, "x"));  // slot 3 is disabled
    // Slots 0 to 2 have a role other than 0; slot 3 keeps a name but has role 0, so it counts as
    // free.
    EXPECT_EQ(first_free_channel_slot(slots), 3u);

    std::vector<proto::Channel> all;
    for (int i = 0; i < 8; ++i) all.push_back(channel(i, i == 0 ? 1 : 2, "c"));
    EXPECT_EQ(first_free_channel_slot(channel_slots_json(all)), std::nullopt);
    // Slot 0 is not offered even with role 0, so the answer stays nullopt while slots 1 to 7 are
    // taken.
    all[0].role = 0;
    EXPECT_EQ(first_free_channel_slot(channel_slots_json(all)), std::nullopt);
}

TEST(CliViews, NumericOptionsAreFiniteNumbers) {
    // Folds the outcomes into one text: a parse error, the option's own error, the number with
    // std::to_string's six decimals, or "none" when the option is absent.
    const auto number = [](std::vector<std::string> words, std::string_view name) -> std::string {
        auto map = parse_cli_args(words);
        if (!map) return "parse: " + map.message();
        auto n = option_number(*map, name);
        if (!n) return n.message();
        return *n ? std::to_string(**n) : "none";
    };
    EXPECT_EQ(number({"--setlat", "52.5"}, "setlat"), "52.500000");
    EXPECT_EQ(number({"--setlat", "north"}, "setlat"), "--setlat needs a number");
    EXPECT_EQ(number({"--setlat", "inf"}, "setlat"), "--setlat needs a number");
    EXPECT_EQ(number({"--setlon", "NaN"}, "setlon"), "--setlon needs a number");
    EXPECT_EQ(number({"--setlon", "-infinity"}, "setlon"), "--setlon needs a number");
    // 1e999 is beyond the largest double, about 1.8e308, so it is refused like the words for
    // infinity and NaN above.
    EXPECT_EQ(number({"--setlon", "1e999"}, "setlon"), "--setlon needs a number");
    EXPECT_EQ(number({"--info"}, "setlat"), "none");

    const auto degrees = [](std::vector<std::string> words, std::string_view name,
                            double limit) -> std::string {
        auto map = parse_cli_args(words);
        auto n = option_degrees(*map, name, limit);
        if (!n) return n.message();
        return *n ? std::to_string(**n) : "none";
    };
    // The limit itself is allowed: -90 passes with limit 90, while 90.5 fails.
    EXPECT_EQ(degrees({"--setlat", "-90"}, "setlat", 90), "-90.000000");
    EXPECT_EQ(degrees({"--setlat", "90.5"}, "setlat", 90),
              "--setlat must be between -90 and 90 degrees");
    EXPECT_EQ(degrees({"--setlon", "-180.01"}, "setlon", 180),
              "--setlon must be between -180 and 180 degrees");
    EXPECT_EQ(degrees({"--setlon", "x"}, "setlon", 180), "--setlon needs a number");
}

}  // namespace
}  // namespace vantrel::cli
