/*
 * Checks that an opened backup becomes the right list of changes for a given destination radio.
 * The usual path is a picture written out in some form, opened with open_backup_file, and planned
 * by backup_to_changes against the RadioSettings that settings_of draws from a picture. The tree
 * of named fields that opening can fill has to travel along to the planner: with it, a section is
 * merged field by field into what the radio holds; without it, a section is taken whole. What the
 * settings don't hold can't be compared and so stays in the plan.
 */
#include "backup/backup_to_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/age.h"
#include "backup/backup_document.h"
#include "backup/backup_open.h"
#include "backup/backups.h"
#include "backup/configure_yaml.h"
#include "backup/device_profile.h"
#include "backup/picture.h"
#include "backup/tools.h"
#include "changes/admin_messages.h"
#include "json/json_text.h"
#include "proto/json_write_records.h"
#include "support/bytes.h"
#include "support/channels.h"

namespace vantrel::backup {
namespace {

namespace fs = std::filesystem;
using namespace changes;
using testing::read_file;
using testing::Scratch;
using testing::write_file;

using vantrel::testing::bytes_of;

using vantrel::testing::channel;

// node_42_picture with a module section, a security section with keys and a second channel.
radio::RadioInfo source_picture() {
    // The LoRa section stays at config[0] and the position section at config[1], because security
    // is added behind them. other_picture and WrittenBackupsOpenBack reach them by these numbers,
    // and std::get throws if another kind of section stands there.
    auto picture = testing::node_42_picture();
    proto::ModuleConfig mqtt;
    auto& m = mqtt.payload_variant.emplace<proto::ModuleConfig::MQTTConfig>();
    m.enabled = true;
    m.address = "mqtt.example";
    picture.module_config = {mqtt};
    proto::Config security;
    auto& s = security.payload_variant.emplace<proto::Config::SecurityConfig>();
    s.public_key = Bytes(32, 7);
    s.admin_key = {Bytes(32, 9)};
    s.is_managed = true;
    picture.config.push_back(security);
    picture.channels.push_back(channel(1, 2, "side"));
    return picture;
}

// The same radio with another owner name, LoRa region and power, an MQTT section holding a
// password the source has at its default, and other channels.
radio::RadioInfo other_picture() {
    auto picture = source_picture();
    picture.nodes[42].user->long_name = "Other";
    auto& lora = std::get<proto::Config::LoRaConfig>(picture.config[0].payload_variant);
    lora.region = 1;
    lora.tx_power = 30;
    auto& mqtt =
        std::get<proto::ModuleConfig::MQTTConfig>(picture.module_config[0].payload_variant);
    mqtt.password = "secret";
    mqtt.enabled = false;
    picture.channels = {picture.channels[0], channel(1, 2, "changed"), channel(2, 2, "extra")};
    return picture;
}

RadioSettings settings_of(const radio::RadioInfo& picture) {
    // position stays unset, so a plan against these settings can't drop a fixed position as
    // unchanged; a test that wants that sets it afterwards. The owner is missing too when the
    // picture has no entry for its own node.
    RadioSettings s{picture.config, picture.module_config, picture.channels, std::nullopt};
    if (auto own = radio::own_node_info(picture)) s.owner = own->user;
    return s;
}

// Takes one section out of its rendered object, such as the value of lora. The key has to be
// present, because operator[] on a const Json doesn't add it. A failed rendering is reported and
// gives null.
Json section_value(const Result<Json>& rendered, const char* key) {
    EXPECT_TRUE(rendered);
    return rendered ? (*rendered)[key] : Json();
}

// Converts with Python's yaml module instead of the program's own code, so the export is also read
// by an independent parser. The interpreter at VANTREL_PYTHON must have that module. Both files
// live in a Scratch folder local to this call, and the JSON is read into the return value before
// the folder object goes out of scope.
std::string yaml_to_json(const std::string& yaml) {
    Scratch scratch;
    write_file(scratch / "doc.yaml", yaml);
    const std::string script =
        "import json,sys,yaml; json.dump(yaml.safe_load(open(sys.argv[1])), open(sys.argv[2], "
        "'w'))";
    EXPECT_EQ(testing::run(std::string(VANTREL_PYTHON) + " -c " + testing::quote(script) + " " +
                           testing::quote((scratch / "doc.yaml").string()) + " " +
                           testing::quote((scratch / "doc.json").string())),
              0);
    return read_file(scratch / "doc.json");
}

// The program's own backup document of a picture: its records in protobuf JSON.
std::string own_backup_document(const radio::RadioInfo& picture) {
    Json doc = {{"format", kOwnBackupFormat},
                {"config", Json::array()},
                {"moduleConfig", Json::array()},
                {"channels", Json::array()}};
    for (const auto& c : picture.config) doc["config"].push_back(*proto::config_to_json(c));
    for (const auto& m : picture.module_config)
        doc["moduleConfig"].push_back(*proto::module_config_to_json(m));
    for (const auto& c : picture.channels) doc["channels"].push_back(*proto::channel_to_json(c));
    doc["owner"] = *proto::user_to_json(*radio::own_node_info(picture)->user);
    return json::json_to_text(doc, json::JsonStyle::Indented);
}

struct Form {
    std::string name;
    std::string bytes;
    bool carries_position;
};

// Writes one picture in four plain forms and then seals each with "pw", so the list has eight
// entries.
std::vector<Form> forms_of(const radio::RadioInfo& picture) {
    const auto profile = build_channel_set(picture, std::nullopt, std::nullopt);
    const std::string yaml = *write_configure_yaml(profile);
    const Bytes binary = proto::encode_device_profile(profile);
    std::vector<Form> forms{
        {"configure YAML", yaml, true},
        {"configure JSON", yaml_to_json(yaml), true},
        {"binary profile", std::string(binary.begin(), binary.end()), true},
        {"own backup document", own_backup_document(picture), false},
    };
    // n is taken before the loop, since the body appends to the list it walks; testing
    // forms.size() each time would seal the sealed files again without end.
    for (std::size_t i = 0, n = forms.size(); i < n; ++i) {
        auto sealed = age_encrypt(bytes_of(forms[i].bytes), "pw", testing::kQuickWork);
        EXPECT_TRUE(sealed);
        forms.push_back({forms[i].name + " in age", std::string(sealed->begin(), sealed->end()),
                         forms[i].carries_position});
    }
    return forms;
}

TEST(BackupToChanges, EveryFormRoundTrips) {
    const auto source = source_picture();
    const auto other = other_picture();
    // Written as the stored integer times 1e-7, because doubles are compared exactly and a literal
    // 51.5 could differ from the product in its last bit.
    const Change position = FixedPositionChange{515000000 * 1e-7, -1000000 * 1e-7, 0};
    // The order is part of the check: owner, channels by index, configuration sections, module
    // sections, and the position last. Channel 0, the short name and the sections equal on both
    // sides are absent. The mqtt change carries the source's whole section, in which no password
    // appears, so the one the destination holds is cleared.
    const ChangeSet against_other{
        OwnerChange{"long_name", "Base camp"},
        ChannelChange{
            {{"index", 1u},
             {"role", "SECONDARY"},
             {"settings", proto::channel_settings_to_json(*source.channels[1].settings)}}},
        ChannelChange{{{"index", 2u}, {"role", "DISABLED"}}},
        ConfigSectionChange{"lora", section_value(proto::config_to_json(source.config[0]), "lora")},
        ModuleSectionChange{
            "mqtt", section_value(proto::module_config_to_json(source.module_config[0]), "mqtt")},
    };
    for (const auto& form : forms_of(source)) {
        // As a restore reads them: a configure document changes the fields it names, and our
        // own export names every field of each section it holds.
        Json named;
        auto opened = open_backup_file(bytes_of(form.bytes), std::string("pw"), &named);
        ASSERT_TRUE(opened) << form.name << ": " << opened.message();
        // A form that names no fields leaves the tree null, and the planner is then given no names
        // at all.
        const Json* names = named.is_null() ? nullptr : &named;

        auto same = backup_to_changes(*opened, settings_of(source), names);
        ASSERT_TRUE(same) << form.name << ": " << same.message();
        // A fixed position is never compared, so it stays in every plan that carries it.
        EXPECT_EQ(*same, form.carries_position ? ChangeSet{position} : ChangeSet{}) << form.name;

        auto different = backup_to_changes(*opened, settings_of(other), names);
        ASSERT_TRUE(different) << form.name << ": " << different.message();
        ChangeSet expected = against_other;
        if (form.carries_position) expected.push_back(position);
        EXPECT_EQ(*different, expected) << form.name;
    }
}

// Our own export cut down by hand to one field changes that field and nothing else, whichever
// comment lines it kept (this program's earlier exports carried a line about whole sections).
TEST(BackupToChanges, OurExportCutDownToOneFieldChangesOnlyThatField) {
    const auto picture = other_picture();
    const std::string yaml =
        *write_configure_yaml(build_channel_set(picture, std::nullopt, std::nullopt));
    // Collects the leading comment lines by walking from line break to line break until a line
    // doesn't begin with #. Each such line must end with a line break, or find() returns npos and
    // the position wraps back to 0.
    std::string comments;
    for (std::size_t at = 0; at < yaml.size() && yaml[at] == '#';) {
        const std::size_t end = yaml.find('\n', at);
        comments += yaml.substr(at, end + 1 - at);
        at = end + 1;
    }
    ASSERT_FALSE(comments.empty());
    // The expected change holds the destination's complete LoRa section with only hopLimit
    // replaced, since a section is planned whole.
    Json lora = section_value(proto::config_to_json(picture.config[0]), "lora");
    lora["hopLimit"] = 6;
    for (const std::string& head :
         {comments, std::string(kConfigureYamlFirstLine) +
                        "\n# written by Vantrel: every section is whole, settings left out are "
                        "at their defaults\n"}) {
        Json named;
        auto opened = open_backup_file(bytes_of(head + "config:\n  lora:\n    hopLimit: 6\n"),
                                       std::nullopt, &named);
        ASSERT_TRUE(opened) << opened.message();
        // Whichever head the file has, the named fields have to be reported; without them the
        // other LoRa settings would be planned at their defaults.
        ASSERT_TRUE(named.is_object()) << head;
        auto plan = backup_to_changes(*opened, settings_of(picture), &named);
        ASSERT_TRUE(plan) << plan.message();
        EXPECT_EQ(*plan, (ChangeSet{ConfigSectionChange{"lora", lora}})) << head;
    }
}

// A fixed position the destination already holds at the same place is not sent again; one
// elsewhere, or on a destination whose place isn't known, is.
TEST(BackupToChanges, AnUnchangedFixedPositionIsNotSentAgain) {
    const auto picture = source_picture();
    const std::string yaml =
        *write_configure_yaml(build_channel_set(picture, std::nullopt, std::nullopt));
    Json named;
    auto opened = open_backup_file(bytes_of(yaml), std::nullopt, &named);
    ASSERT_TRUE(opened) << opened.message();
    RadioSettings held = settings_of(picture);
    const Change moved = FixedPositionChange{515000000 * 1e-7, -1000000 * 1e-7, 0};
    EXPECT_EQ(*backup_to_changes(*opened, held, &named), ChangeSet{moved});  // place not known
    held.position = radio::own_node_info(picture)->position;
    EXPECT_EQ(*backup_to_changes(*opened, held, &named), ChangeSet{});
    // One step of the stored integer, 1e-7 degree, is already another place. The change then
    // carries the file's coordinates, not the held ones.
    held.position->latitude_i = 515000001;
    EXPECT_EQ(*backup_to_changes(*opened, held, &named), ChangeSet{moved});
}

// The backups the program itself writes (plain and in age at the real work factor) open back.
TEST(BackupToChanges, WrittenBackupsOpenBack) {
    Scratch scratch;
    auto picture = source_picture();
    // With fixed_position off, the exported coordinates ask for nothing, so the plan below has no
    // position in it.
    std::get<proto::Config::PositionConfig>(picture.config[1].payload_variant).fixed_position =
        false;
    for (std::optional<std::string> passphrase :
         {std::optional<std::string>(), std::optional<std::string>("pw")}) {
        auto path = write_settings_backup(scratch.path(), picture, "hi|there", "tune:d=4:c",
                                          passphrase, 5, testing::kQuickWork);
        ASSERT_TRUE(path) << path.message();
        auto opened = open_backup_file(bytes_of(read_file(*path)), passphrase);
        ASSERT_TRUE(opened) << opened.message();
        auto plan = backup_to_changes(*opened, settings_of(picture));
        ASSERT_TRUE(plan) << plan.message();
        // Canned messages and the ringtone aren't part of the settings the plan is compared with,
        // so they are planned even for the radio they came from. The sections, channels and owner
        // are equal and drop out.
        EXPECT_EQ(*plan,
                  (ChangeSet{CannedMessagesChange{"hi|there"}, RingtoneChange{"tune:d=4:c"}}));
    }
}

TEST(BackupToChanges, ChannelsOfTheLinkAndDisablingTheRest) {
    // The arguments are index, role and name; role 0 is disabled, 1 primary and 2 secondary. A
    // link lists settings without indexes, so a channel's place in this list becomes its index at
    // the destination.
    std::vector<proto::Channel> link_channels{channel(0, 1, "a"), channel(1, 2, "b"),
                                              channel(2, 2, "c")};
    proto::DeviceProfile backup;
    backup.channel_url = encode_channel_link(link_channels, std::nullopt, true);
    RadioSettings destination;
    // One destination channel for each outcome: 0 is equal and gives no change, 1 has other
    // settings, 2 has the right settings but is disabled, 3 and 4 are active without a counterpart
    // in the link and get disabled (even the one marked primary), and 5 is disabled already, so
    // nothing is sent for it.
    destination.channels = {channel(0, 1, "a"), channel(1, 2, "other"), channel(2, 0, "c"),
                            channel(3, 2, "d"), channel(4, 1, "e"),     channel(5, 0, "f")};
    auto plan = backup_to_changes(backup, destination);
    ASSERT_TRUE(plan) << plan.message();
    const auto settings = [&](int i) {
        return proto::channel_settings_to_json(*link_channels[i].settings);
    };
    EXPECT_EQ(*plan,
              (ChangeSet{
                  ChannelChange{{{"index", 1u}, {"role", "SECONDARY"}, {"settings", settings(1)}}},
                  ChannelChange{{{"index", 2u}, {"role", "SECONDARY"}, {"settings", settings(2)}}},
                  ChannelChange{{{"index", 3u}, {"role", "DISABLED"}}},
                  ChannelChange{{{"index", 4u}, {"role", "DISABLED"}}},
              }));
    // Knowing nothing of the destination keeps every change and disables nothing.
    auto blind = backup_to_changes(backup, RadioSettings{});
    ASSERT_TRUE(blind);
    EXPECT_EQ(blind->size(), 3u);

    // Three stages can fail, each with its own text: the part after # isn't base64, it decodes to
    // bytes that can't be read, or it is empty and so holds no channels.
    for (const char* link : {"https://meshtastic.org/e/#***", "https://meshtastic.org/e/#AP8",
                             "https://meshtastic.org/e/#"}) {
        backup.channel_url = link;
        auto failed = backup_to_changes(backup, destination);
        ASSERT_FALSE(failed) << link;
        EXPECT_EQ(failed.message(), std::string(link).ends_with("***")
                                        ? "That doesn't look like a Meshtastic channel link"
                                    : std::string(link).ends_with("AP8")
                                        ? "The channel link is damaged"
                                        : "The channel link has no channels in it")
            << link;
    }
}

TEST(BackupToChanges, TheFilterByKind) {
    RadioSettings s;
    s.channels = {channel(0, 1, "a"), channel(1, 0, "b"), channel(2, 7, "odd")};
    proto::Config lora;
    auto& l = lora.payload_variant.emplace<proto::Config::LoRaConfig>();
    l.region = 3;
    l.hop_limit = 3;
    proto::Config device;
    device.payload_variant.emplace<proto::Config::DeviceConfig>();
    // device stands before lora, so the lookup must go by section name and not take the first
    // entry.
    s.config = {device, lora};
    proto::ModuleConfig range;
    range.payload_variant.emplace<proto::ModuleConfig::RangeTestConfig>().enabled = true;
    s.module_config = {range};
    const Json a = proto::channel_settings_to_json(*s.channels[0].settings);
    const Json held_lora = section_value(proto::config_to_json(lora), "lora");
    // nlohmann's own == finds 3 and 3.0 equal, but the filter counts an integer and a float as
    // different values.
    Json float_lora = held_lora;
    float_lora["hopLimit"] = 3.0;
    struct Case {
        const char* name;
        Change change;
        bool differs;
    };
    // These rows run before an owner is set, which the first one depends on. An index that isn't a
    // non-negative integer falls back to channel 0, so 1.0 is compared with channel 0 and not
    // channel 1. Where the radio's side isn't known the change is kept: a channel it doesn't have
    // and a section it didn't report count as different, even if the change would only disable the
    // one or send the other empty.
    const Case cases[] = {
        {"owner not known", OwnerChange{"long_name", "A"}, true},
        {"same channel", ChannelChange{{{"index", 0}, {"role", "PRIMARY"}, {"settings", a}}},
         false},
        {"no index means channel 0", ChannelChange{{{"role", "PRIMARY"}, {"settings", a}}}, false},
        {"a negative index means channel 0",
         ChannelChange{{{"index", -1}, {"role", "PRIMARY"}, {"settings", a}}}, false},
        {"a fractional index means channel 0",
         ChannelChange{{{"index", 1.0}, {"role", "PRIMARY"}, {"settings", a}}}, false},
        {"other settings", ChannelChange{{{"index", 0}, {"role", "PRIMARY"}}}, true},
        {"other role", ChannelChange{{{"index", 0}, {"role", "SECONDARY"}, {"settings", a}}}, true},
        {"no role", ChannelChange{{{"index", 0}, {"settings", a}}}, true},
        {"both disabled, settings not compared",
         ChannelChange{{{"index", 1}, {"role", "DISABLED"}, {"settings", a}}}, false},
        {"unnamed role and no role compare settings",
         ChannelChange{{{"index", 2},
                        {"settings", proto::channel_settings_to_json(*s.channels[2].settings)}}},
         false},
        {"no such channel", ChannelChange{{{"index", 3}, {"role", "DISABLED"}}}, true},
        {"same section", ConfigSectionChange{"lora", held_lora}, false},
        {"an integer is not a float", ConfigSectionChange{"lora", float_lora}, true},
        {"an empty section equal to an empty one", ConfigSectionChange{"device", Json::object()},
         false},
        {"a section not reported", ConfigSectionChange{"power", Json::object()}, true},
        {"module by snake name", ModuleSectionChange{"range_test", {{"enabled", true}}}, false},
        {"module differs", ModuleSectionChange{"range_test", {{"enabled", false}}}, true},
        {"ringtone always", RingtoneChange{""}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(change_differs_from_radio(s, c.change), c.differs) << c.name;

    proto::User owner;
    owner.long_name = "Base camp";
    owner.short_name = "BC";
    s.owner = owner;
    // Owner fields are known by their snake_case names and compared with their type, so longName
    // and the number 5 count as different. A flag the radio doesn't give is taken as false, but
    // is_licensed isn't compared and is kept even when it is false.
    const Case owners[] = {
        {"same long name", OwnerChange{"long_name", "Base camp"}, false},
        {"camelCase field", OwnerChange{"longName", "Base camp"}, true},
        {"a number is not the name", OwnerChange{"short_name", 5}, true},
        {"same short name", OwnerChange{"short_name", "BC"}, false},
        {"absent flag is false", OwnerChange{"is_unmessagable", false}, false},
        {"flag set", OwnerChange{"is_unmessagable", true}, true},
        {"licensed is not compared", OwnerChange{"is_licensed", false}, true},
    };
    for (const auto& c : owners)
        EXPECT_EQ(change_differs_from_radio(s, c.change), c.differs) << c.name;

    EXPECT_EQ(module_section_json(s.module_config, "range_test"), (Json{{"enabled", true}}));
    EXPECT_EQ(module_section_json(s.module_config, "rangeTest"), (Json{{"enabled", true}}));
    // A section the radio doesn't hold comes back as an empty object, so this function alone can't
    // tell a missing section from one at its defaults.
    EXPECT_EQ(module_section_json(s.module_config, "mqtt"), Json::object());
}

TEST(BackupToChanges, SectionsAndPosition) {
    proto::DeviceProfile backup;
    backup.config.emplace().power.emplace();
    backup.config->version = 3;
    backup.module_config.emplace().mqtt.emplace();
    backup.module_config->telemetry.emplace().device_update_interval = 60;
    proto::Position at;
    at.latitude_i = 15;
    backup.fixed_position = at;
    auto plan = backup_to_changes(backup, RadioSettings{});
    ASSERT_TRUE(plan) << plan.message();
    // An empty configuration section is kept, an empty module section is not; no position
    // without the position section's fixed_position.
    EXPECT_EQ(*plan, (ChangeSet{ConfigSectionChange{"power", Json::object()},
                                ModuleSectionChange{"telemetry", {{"deviceUpdateInterval", 60}}}}));

    backup.config->position.emplace().fixed_position = true;
    plan = backup_to_changes(backup, RadioSettings{});
    ASSERT_TRUE(plan);
    // Latitude 15 is 15 units of 1e-7 degree; longitude and altitude were never set and go out as
    // 0. The position comes last, after the sections.
    EXPECT_EQ(plan->back(), Change(FixedPositionChange{15 * 1e-7, 0.0, 0}));
}

// A short configure file merged into the destination's sections: a field named at its default
// is cleared, also inside a nested message, and everything else the destination holds stays.
TEST(BackupToChanges, AShortFileMergesIntoTheHeldSections) {
    proto::Config device;
    auto& d = device.payload_variant.emplace<proto::Config::DeviceConfig>();
    d.serial_enabled = true;
    d.tzdef = "CET";
    proto::Config network;
    auto& n = network.payload_variant.emplace<proto::Config::NetworkConfig>();
    n.wifi_ssid = "home";
    n.ipv4_config.emplace().ip = 5;
    n.ipv4_config->gateway = 6;
    proto::ModuleConfig mqtt;
    auto& m = mqtt.payload_variant.emplace<proto::ModuleConfig::MQTTConfig>();
    m.address = "broker.example";
    m.map_report_settings.emplace().publish_interval_secs = 3600;
    m.map_report_settings->position_precision = 13;
    const RadioSettings held{{device, network}, {mqtt}, {}, std::nullopt};

    // Each of the three fields is named with its default value. In the profile that looks the same
    // as a field left out, so only the tree of named fields tells the planner to clear it.
    const std::string file =
        "# start of Meshtastic configure yaml\n"
        "config:\n"
        "  device:\n"
        "    serial_enabled: false\n"
        "  network:\n"
        "    ipv4_config:\n"
        "      ip: 0\n"
        "module_config:\n"
        "  mqtt:\n"
        "    map_report_settings:\n"
        "      position_precision: 0\n";
    Json named;
    auto opened = open_backup_file(bytes_of(file), std::nullopt, &named);
    ASSERT_TRUE(opened) << opened.message();
    auto plan = backup_to_changes(*opened, held, &named);
    ASSERT_TRUE(plan) << plan.message();
    // Defaults are left out of the JSON, so a cleared field is one that is gone: serial_enabled,
    // ip 5 and position_precision 13 vanish, while tzdef, the network name, gateway 6 and the
    // interval 3600 are carried over from the held sections.
    EXPECT_EQ(*plan,
              (ChangeSet{
                  ConfigSectionChange{"device", {{"tzdef", "CET"}}},
                  ConfigSectionChange{"network",
                                      {{"wifiSsid", "home"}, {"ipv4Config", {{"gateway", 6}}}}},
                  ModuleSectionChange{"mqtt",
                                      {{"address", "broker.example"},
                                       {"mapReportSettings", {{"publishIntervalSecs", 3600}}}}},
              }));
}

// A radio whose device role our tables lack (18): a number the schema lacks goes only where the
// radio already holds it in that field; typed by hand, restored onto a radio holding another
// value, or given as a float that is no number, it is refused with its line before anything
// is planned.
TEST(BackupToChanges, ANumberTheSchemaLacksGoesOnlyWhereTheRadioHoldsIt) {
    proto::Config device;
    auto& d = device.payload_variant.emplace<proto::Config::DeviceConfig>();
    d.role = 18;
    d.tzdef = "CET";
    proto::Config lora;
    lora.payload_variant.emplace<proto::Config::LoRaConfig>().region = 3;
    const RadioSettings held{{device, lora}, {}, {}, std::nullopt};
    proto::Config router;
    router.payload_variant.emplace<proto::Config::DeviceConfig>().role = 2;
    const RadioSettings reset{{router}, {}, {}, std::nullopt};
    // Takes a file from its bytes to admin messages and puts the failing stage before the error,
    // so a row also states who refused: an unknown number passes opening and is stopped by the
    // planner. Only set_config messages are rendered, joined without a separator.
    const auto messages_of = [](const std::string& file,
                                const RadioSettings& radio) -> std::string {
        Json named;
        auto opened = open_backup_file(bytes_of(file), std::nullopt, &named);
        if (!opened) return "open: " + opened.message();
        auto plan = backup_to_changes(*opened, radio, named.is_null() ? nullptr : &named);
        if (!plan) return "plan: " + plan.message();
        auto messages = changes_to_admin_messages(*plan, radio);
        if (!messages) return "messages: " + messages.message();
        std::string out;
        for (const auto& m : *messages)
            if (const auto* c = std::get_if<proto::AdminMessage::set_config>(&m.payload_variant))
                out += json::json_to_text(*proto::config_to_json(*c));
        return out;
    };
    // The same one-field profile is written as YAML and as binary. The first can be refused with a
    // line number, the second has no lines, which is why the two refusals below differ.
    proto::DeviceProfile newer;
    newer.config.emplace().device.emplace().role = 18;
    const std::string exported = *write_configure_yaml(newer);
    const std::string binary = [&] {
        const auto bytes = proto::encode_device_profile(newer);
        return std::string(bytes.begin(), bytes.end());
    }();
    const std::string kLacks =
        " (a number Vantrel doesn't know goes to a radio only where it already holds it). "
        "Nothing was changed.";
    struct Case {
        std::string file;
        const RadioSettings& radio;
        std::string out;
    };
    const Case cases[] = {
        // a field left as it was
        {"config:\n  device:\n    tzdef: UTC0\n", held, R"({"device":{"role":18,"tzdef":"UTC0"}})"},
        {std::string(kConfigureYamlFirstLine) +
             "\nconfig:\n  device:\n    role: ROUTER\n    tzdef: ''\n",
         held, R"({"device":{"role":"ROUTER"}})"},
        // the radio's own number given back, by hand or in its own export
        {"config:\n  device:\n    role: 18\n    tzdef: UTC0\n", held,
         R"({"device":{"role":18,"tzdef":"UTC0"}})"},
        {exported, held, R"({"device":{"role":18}})"},
        // typed by hand where the radio holds another value
        {"config:\n  device:\n    role: 19\n", held,
         "plan: Line 3: device.role has no value numbered 19" + kLacks},
        {"# x\nconfig:\n  lora:\n    region: 99\n", held,
         "plan: Line 4: lora.region has no value numbered 99" + kLacks},
        // a newer radio's backup restored onto one holding another role (after a flash)
        {exported, reset, "plan: Line 14: device.role has no value numbered 18" + kLacks},
        {binary, reset, "plan: device.role has no value numbered 18" + kLacks},
        // a float that is no number
        {"config:\n  lora:\n    frequencyOffset: .nan\n", held,
         "plan: Line 3: lora.frequency_offset must be a number, not .nan or .inf. Nothing was "
         "changed."},
    };
    for (const auto& c : cases) EXPECT_EQ(messages_of(c.file, c.radio), c.out) << c.file;
}

}  // namespace
}  // namespace vantrel::backup
