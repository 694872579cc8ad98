/*
 * Checks how the bytes of a file become a DeviceProfile, and which message comes back when they
 * can't. open() runs the whole path of open_backup_file: the form is told from the bytes, an age
 * file is decrypted with the passphrase, and a text is parsed and then read as a configure file or
 * as the program's own backup. Some tests hand a parsed tree straight to read_backup_document
 * instead, which shows that reader without the stricter checks open() puts before it. Tables of
 * cases stream the case into the failure text, so a failing row can be told apart.
 */
#include "backup/backup_open.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "backup/age.h"
#include "backup/backup_document.h"
#include "backup/backup_to_changes.h"
#include "backup/device_profile.h"
#include "backup/tools.h"
#include "backup/yaml_tree.h"
#include "json/json_parse.h"
#include "support/bytes.h"

namespace vantrel::backup {
namespace {

using testing::kQuickWork;

using vantrel::testing::bytes_of;

// Failure is reported with EXPECT, since gtest's ASSERT macros return without a value and can't be
// used in a function that returns a string. The return after it only keeps a test going that has
// already failed. kQuickWork goes to age as the work factor.
std::string sealed_bytes(const std::string& plain, const std::string& passphrase) {
    auto out = age_encrypt(bytes_of(plain), passphrase, kQuickWork);
    EXPECT_TRUE(out) << out.message();
    return out ? std::string(out->begin(), out->end()) : "";
}

std::string binary(const proto::DeviceProfile& profile) {
    const Bytes bytes = proto::encode_device_profile(profile);
    return std::string(bytes.begin(), bytes.end());
}

Result<proto::DeviceProfile> open(const std::string& text,
                                  std::optional<std::string> passphrase = std::nullopt) {
    return open_backup_file(bytes_of(text), passphrase);
}

// Sets the long name alone, so comparing an opened profile with this one also shows that nothing
// else was filled in.
proto::DeviceProfile named(std::string long_name) {
    proto::DeviceProfile p;
    p.long_name = std::move(long_name);
    return p;
}

// The rows trace how the form is chosen. Bytes that aren't valid UTF-8, or that hold a control
// byte such as escape, are read as protobuf. A text whose first character after white space is {
// is JSON; one with a comment line, or with owner: or config: in it, is YAML. White space alone
// falls through to protobuf.
TEST(OpenBackupFile, RecognisesTheFormFromTheBytes) {
    proto::DeviceProfile sample = named("Base camp");
    sample.short_name = "BC";
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<proto::DeviceProfile> profile;  // none: fails with `error`
        std::string error;
    };
    // An empty file is a valid protobuf message with no fields. Two spaces and a line feed are
    // not: 0x20 opens a varint field, the second space is its value, and 0x0A opens a
    // length-delimited field whose length is missing. Columns in the JSON errors count from 1:
    // with the repeated key, column 22 is the closing quote of the second owner.
    const Case cases[] = {
        {"empty file: a profile of zero bytes", "", proto::DeviceProfile{}, ""},
        {"white space only: protobuf bytes", "  \n", std::nullopt,
         std::string(kUnrecognisedFileText)},
        {"JSON after blank lines", "\n\n  {\"owner\": \"A\"}", named("A"), ""},
        {"JSON after a byte-order mark is not JSON", "\xEF\xBB\xBF{\"a\": 1}", std::nullopt,
         std::string(kUnrecognisedFileText)},
        {"YAML by its comment line", "# x\nowner: A\n", named("A"), ""},
        {"YAML by owner: anywhere, a list without a backup's keys", "[\"owner: x\"]", std::nullopt,
         std::string(kUnrecognisedFileText)},
        {"YAML by config: anywhere", "ringtone: x\nconfig: {}\n",
         [] {
             // An empty mapping gives a config that is present with nothing set, which doesn't
             // equal a profile without one.
             proto::DeviceProfile p;
             p.ringtone = "x";
             p.config.emplace();
             return p;
         }(),
         ""},
        {"our export of an empty profile", "# start of Meshtastic configure yaml\n{}\n",
         proto::DeviceProfile{}, ""},
        {"an empty mapping under another comment", "# x\n{}\n", std::nullopt,
         std::string(kUnrecognisedFileText)},
        {"a comment alone holds no document", "# start of Meshtastic configure yaml\n",
         std::nullopt, "Not a valid config file: the file holds no YAML document"},
        {"YAML that doesn't parse", "owner: [A", std::nullopt,
         "Not a valid config file: end of sequence flow not found at line 1 column 1"},
        {"JSON that doesn't parse carries no prefix", "{\"owner\": }", std::nullopt,
         "expected value at line 1 column 11"},
        {"JSON with a repeated key", "{\"owner\": \"A\", \"owner\": \"B\"}", std::nullopt,
         "duplicate field `owner` at line 1 column 22"},
        {"invalid UTF-8 anywhere: protobuf", "owner: A\xFF", std::nullopt,
         std::string(kUnrecognisedFileText)},
        {"a binary profile", binary(sample), sample, ""},
        // A profile whose bytes are valid UTF-8 and hold "owner:": its field keys are control
        // bytes, which no settings text holds.
        {"a binary profile that looks like text", binary([] {
             proto::DeviceProfile p = named("owner: Al");
             p.short_name = "AB";
             return p;
         }()),
         [] {
             proto::DeviceProfile p = named("owner: Al");
             p.short_name = "AB";
             return p;
         }(),
         ""},
        {"a text with an escape byte is binary", "owner: A\x1B[0m\n", std::nullopt,
         std::string(kUnrecognisedFileText)},
        {"tab, vertical tab, form feed and carriage return are text", "owner:\tA\v\f\r\n",
         named("A"), ""},
    };
    for (const auto& c : cases) {
        auto opened = open(c.bytes);
        // ASSERT ends the whole test at the first row with the wrong outcome, since the line after
        // it reads a value or a message that only one outcome has.
        if (c.profile) {
            ASSERT_TRUE(opened) << c.name << ": " << opened.message();
            EXPECT_EQ(*opened, *c.profile) << c.name;
        } else {
            ASSERT_FALSE(opened) << c.name;
            EXPECT_EQ(opened.message(), c.error) << c.name;
        }
    }
}

TEST(OpenBackupFile, NestedJsonIsCapped) {
    // The outer object is one level, so levels - 1 brackets follow. levels must be at least 1, or
    // the unsigned subtraction wraps round.
    const auto doc = [](std::size_t levels) {
        return "{\"owner\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(open(doc(128)));
    // The text {"owner": takes columns 1 to 9, so the 128th bracket, which opens level 129, stands
    // in column 9 + 128 = 137.
    auto deep = open(doc(129));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.message(), "recursion limit exceeded at line 1 column 137");
}

TEST(OpenBackupFile, EncryptedFiles) {
    const std::string yaml = "# start of Meshtastic configure yaml\nowner: Base camp\n";
    const std::string file = sealed_bytes(yaml, "pw");
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::string> passphrase;
        std::string error;  // empty: opens as the YAML document
    };
    // A passphrase is used for one layer only: the file sealed twice opens with "outer", and what
    // comes out is again an encrypted file, answered as if no passphrase had been given. age is
    // recognised by its version line at the very start, so a blank line before it makes the file
    // unrecognised even with the right passphrase. Cutting 5 bytes off the end is reported as
    // damage, not as a wrong passphrase.
    const Case cases[] = {
        {"no passphrase", file, std::nullopt, std::string(kEncryptedBackupText)},
        {"the passphrase", file, "pw", ""},
        {"another passphrase", file, "pW", "Wrong passphrase"},
        {"an empty passphrase is a passphrase", file, "", "Wrong passphrase"},
        {"encrypted with the empty passphrase", sealed_bytes(yaml, ""), "", ""},
        {"age inside age", sealed_bytes(file, "outer"), "outer", std::string(kEncryptedBackupText)},
        {"a blank line before the version line", "\n" + file, "pw",
         std::string(kUnrecognisedFileText)},
        {"a header that can't be read", "age-encryption.org/v1\nnot a header\n", "pw",
         "Not a readable encrypted backup: "},
        {"cut short", file.substr(0, file.size() - 5), "pw",
         "The encrypted backup is damaged or cut short"},
    };
    for (const auto& c : cases) {
        auto opened = open(c.bytes, c.passphrase);
        if (c.error.empty()) {
            ASSERT_TRUE(opened) << c.name << ": " << opened.message();
            EXPECT_EQ(*opened, named("Base camp")) << c.name;
        } else {
            ASSERT_FALSE(opened) << c.name;
            EXPECT_EQ(opened.message().substr(0, c.error.size()), c.error) << c.name;
        }
    }
}

TEST(BackupDocument, ConfigureDocumentFields) {
    struct Case {
        const char* name;
        const char* doc;  // JSON text
        const char* owner;
        const char* short_name;
        std::optional<proto::Position> position;
    };
    // Takes the integers a Position holds; coordinates are in units of 1e-7 degree, so latitude
    // 1.5 is 15000000.
    const auto at = [](std::int32_t lat, std::int32_t lon, std::int32_t alt) {
        proto::Position p;
        p.latitude_i = lat;
        p.longitude_i = lon;
        p.altitude = alt;
        return std::optional(p);
    };
    // Coordinates are scaled by 1e7 and then rounded: -0.00000005 becomes -0.5 and gives -1,
    // 0.00000015 becomes 1.5 and gives 2. Altitude isn't scaled and loses its fraction. 300
    // degrees would be 3000000000, beyond a 32-bit integer, and stops at the largest one; the
    // smallest is written as -2147483647 - 1 because 2147483648 doesn't fit an int.
    const Case cases[] = {
        {"names trimmed",
         R"({"owner": " \u3000Base camp\t", "owner_short": " BC "})",
         "Base camp",
         "BC",
         {}},
        {"only white space", R"({"owner": "   "})", nullptr, nullptr, {}},
        {"numbers as text", R"({"owner": 1234, "ownerShort": 3.0})", "1234", "3.0", {}},
        {"true is no text", R"({"owner": true})", nullptr, nullptr, {}},
        {"a present owner_short wins even when null",
         R"({"owner_short": null, "ownerShort": "X"})",
         nullptr,
         nullptr,
         {}},
        {"lat alone", R"({"location": {"lat": 1.5}})", nullptr, nullptr, at(15000000, 0, 0)},
        {"halves away from zero", R"({"location": {"lat": -0.00000005, "lon": 0.00000015}})",
         nullptr, nullptr, at(-1, 2, 0)},
        {"alt alone, fraction dropped", R"({"location": {"alt": -120.7}})", nullptr, nullptr,
         at(0, 0, -120)},
        {"saturated", R"({"location": {"lat": 300, "lon": -1e300, "alt": 1e20}})", nullptr, nullptr,
         at(2147483647, -2147483647 - 1, 2147483647)},
        {"all zero: no position", R"({"location": {"lat": 0, "lon": 0.0}})", nullptr, nullptr, {}},
        {"not numbers", R"({"location": {"lat": "5", "lon": null}})", nullptr, nullptr, {}},
        {"location not an object", R"({"location": [1, 2]})", nullptr, nullptr, {}},
        {"another format version",
         R"({"format": "vantrel-backup/2", "owner": "A"})",
         "A",
         nullptr,
         {}},
    };
    for (const auto& c : cases) {
        // Calls the reader directly, so form recognition and the check of configure files play no
        // part. The tree is moved in and can't be used afterwards.
        auto tree = json::parse_json(c.doc);
        ASSERT_TRUE(tree) << c.name;
        auto opened = read_backup_document(std::move(*tree));
        ASSERT_TRUE(opened) << c.name << ": " << opened.message();
        EXPECT_EQ(opened->long_name, c.owner ? std::optional<std::string>(c.owner) : std::nullopt)
            << c.name;
        EXPECT_EQ(opened->short_name,
                  c.short_name ? std::optional<std::string>(c.short_name) : std::nullopt)
            << c.name;
        EXPECT_EQ(opened->fixed_position, c.position) << c.name;
    }
}

// A document with none of a backup's keys is some other program's file (a diagnostic file,
// a list): refused like other foreign files, not offered as an empty restore.
TEST(BackupDocument, DocumentsWithoutABackupsKeysAreRefused) {
    // Near misses are refused too: config_x only resembles a real key, a list item called owner is
    // no key, and another format text counts for nothing. With an owner beside it, that same
    // vantrel-backup/2 document is read (ConfigureDocumentFields).
    const char* foreign[] = {
        R"({"format": "vantrel-diagnostics/1", "node": 5, "channels": [], "sent": []})",
        R"({"format": "vantrel-backup/2"})",
        R"({})",
        R"([1, 2])",
        "# x\nlong: x\nconfig_x: 1\n",
        "# x\n- owner\n",
    };
    for (const char* text : foreign) {
        auto opened = open(text);
        ASSERT_FALSE(opened) << text;
        EXPECT_EQ(opened.message(), kUnrecognisedFileText) << text;
    }
    // One key of either kind of document is enough.
    for (const char* text :
         {R"({"format": "vantrel-backup/1"})", R"({"ringtone": null})", "# x\nmodule_config: {}\n"})
        EXPECT_TRUE(open(text)) << text;
}

// Not-a-number and infinite coordinates read as 0.0, in YAML as in JSON (whose reader can't
// hold them), so they never turn into undefined integers.
TEST(BackupDocument, NonFiniteCoordinatesReadAsZero) {
    const auto position = [](const std::string& yaml) {
        auto opened = open("# x\n" + yaml);
        EXPECT_TRUE(opened) << yaml << ": " << (opened ? "" : opened.message());
        return opened ? opened->fixed_position : std::nullopt;
    };
    // All three turn into 0, and a position of zeros is treated as none.
    EXPECT_EQ(position("location: {lat: .nan, lon: .inf, alt: -.inf}\n"), std::nullopt);
    // One real coordinate is enough to keep the position: 2.5 becomes 25000000 and the
    // not-a-number beside it becomes 0.
    const auto half = position("location: {lat: .nan, lon: 2.5}\n");
    ASSERT_TRUE(half);
    EXPECT_EQ(half->latitude_i, 0);
    EXPECT_EQ(half->longitude_i, 25000000);
    EXPECT_EQ(position("owner: .nan\n"), std::nullopt);
    // Unlike 1234, which becomes the name "1234", a not-a-number gives no name at all.
    EXPECT_EQ(open("# x\nowner: .nan\n")->long_name, std::nullopt);
}

// The document reader's own texts; a configure file is refused in our words before it gets
// here (ConfigureFilesAreCheckedWhole).
TEST(BackupDocument, SectionErrors) {
    struct Case {
        const char* doc;
        const char* error;
    };
    // With both sections wrong, config is the one reported. A section given in both spellings is
    // named in camelCase, whichever came first in the file.
    const Case cases[] = {
        {"# x\nconfig:\n",
         "config: invalid type: unit value, expected struct meshtastic.LocalConfig"},
        {"# x\nconfig: [1]\n",
         "config: invalid type: sequence, expected struct meshtastic.LocalConfig"},
        {"# x\nconfig: 5\nmodule_config: 5\n",
         "config: invalid type: integer `5`, expected struct meshtastic.LocalConfig"},
        {"# x\nmodule_config: {externalNotification: {}, external_notification: {}}\n",
         "module_config: duplicate field `externalNotification`"},
        {"# x\nmodule_config: {store_forward: {}, storeForward: {}}\n",
         "module_config: duplicate field `storeForward`"},
        {"# x\nconfig: {lora: {region: NOWHERE}}\n", "config: unknown variant `NOWHERE`"},
    };
    for (const auto& c : cases) {
        auto tree = parse_yaml_document(c.doc);
        ASSERT_TRUE(tree) << c.doc;
        auto read = read_backup_document(std::move(*tree));
        ASSERT_FALSE(read) << c.doc;
        EXPECT_EQ(read.message().substr(0, std::string(c.error).size()), c.error) << c.doc;
    }
    // These go through open() and pass: an empty config is present with nothing set, and version
    // accepts a number written as text.
    auto empty = open("# x\nconfig: {}\nmodule_config: {version: \"7\"}\n");
    ASSERT_TRUE(empty) << empty.message();
    EXPECT_EQ(empty->config, proto::LocalConfig{});
    ASSERT_TRUE(empty->module_config);
    EXPECT_EQ(empty->module_config->version, 7u);
}

// A configure file is checked whole before anything of it is used: a key it doesn't have, at
// the top or in a section, and a number its setting can't take are refused with their line; an
// owner name with nothing to see is refused; a file of one key other than "config" or "owner"
// is still a configure file.
TEST(BackupDocument, ConfigureFilesAreCheckedWhole) {
    struct Case {
        const char* doc;
        const char* error;  // empty: opens
    };
    const Case cases[] = {
        {"owner: A\nowner_shortt: B\n",
         "Line 2: owner_shortt isn't a key of a configure file; check its spelling. Nothing was "
         "changed."},
        {"# x\ncanned_mesages: a|b\nconfig: {}\n",
         "Line 2: canned_mesages isn't a key of a configure file; check its spelling. Nothing was "
         "changed."},
        {"owner: A\nmoduleConfig:\n  mqtt: {}\n",
         "Line 2: moduleConfig isn't a key of a configure file; check its spelling. Nothing was "
         "changed."},
        {"{\"owner\": \"A\", \"Owner\": \"B\"}",
         "Line 1: Owner isn't a key of a configure file; check its spelling. Nothing was "
         "changed."},
        {"config:\n  lora:\n    hopLimit: -1\n",
         "Line 3: lora.hop_limit must be a whole number from 0 to 7, not -1. Nothing was "
         "changed."},
        {"config:\n  lora:\n    region: EU_868\n    hopLimit: 1.5\n",
         "Line 4: lora.hop_limit must be a whole number from 0 to 7, not 1.5. Nothing was "
         "changed."},
        {"config:\n  display:\n    screenOnSecs: 4294967296\n",
         "Line 3: display.screen_on_secs must be a whole number from 0 to 4294967295, not "
         "4294967296. Nothing was changed."},
        {"module_config:\n  mqtt:\n    mapReportSettings:\n      publishIntervalSecs: -5\n",
         "Line 4: mqtt.map_report_settings.publish_interval_secs must be a whole number from 0 "
         "to 4294967295, not -5. Nothing was changed."},
        {"owner: '   '\n",
         "Line 1: owner has no character to see; give it a name or leave it out. Nothing was "
         "changed."},
        {"owner: A\nowner_short: \"\\u200B\"\n",
         "Line 2: owner_short has no character to see; give it a name or leave it out. Nothing "
         "was changed."},
        // every kind of value a setting can't take, in the same form
        {"config:\n  lora:\n    txPower: abc\n",
         "Line 3: lora.tx_power must be a whole number from 0 to 30, not \"abc\". Nothing was "
         "changed."},
        {"config:\n  lora:\n    hopLimit: .nan\n",
         "Line 3: lora.hop_limit must be a whole number from 0 to 7, not .nan. Nothing was "
         "changed."},
        {"config:\n  display:\n    displaymode: MONO\n",
         "Line 3: display.displaymode has no value called MONO. Choices are: DEFAULT, TWOCOLOR, "
         "INVERTED, COLOR. Nothing was changed."},
        {"config:\n  display:\n    displaymode: 1.5\n",
         "Line 3: display.displaymode must be one of DEFAULT, TWOCOLOR, INVERTED, COLOR, not "
         "1.5. Nothing was changed."},
        {"config:\n  lora:\n    usePreset: 3\n",
         "Line 3: lora.use_preset must be true or false, not 3. Nothing was changed."},
        {"config:\n  network:\n    wifiSsid: 1234\n",
         "Line 3: network.wifi_ssid must be text, not 1234 (put it in quotes). Nothing was "
         "changed."},
        {"config:\n  security:\n    privateKey: '%%'\n",
         "Line 3: security.private_key must be base64 text, not \"%%\". Nothing was changed."},
        {"config:\n  security:\n    adminKey: abc\n",
         "Line 3: security.admin_key is a list: give its values as a list ([a, b] or lines "
         "starting with -), not \"abc\". Nothing was changed."},
        {"config:\n  lora: 5\n",
         "Line 2: lora is a group of settings: give its settings on the lines under it, not 5. "
         "Nothing was changed."},
        {"owner: A\nconfig:\n",
         "Line 2: config must hold sections of settings on the lines under it (like lora:), not "
         "nothing. Nothing was changed."},
        {"module_config:\n  externalNotification: {}\n  external_notification: {}\n",
         "Line 3: external_notification is given twice (as externalNotification and "
         "external_notification); keep one. Nothing was changed."},
        {"\n\n{\"config\": {\"lora\": {\"hopLimit\": 8}}}",
         "Line 3: lora.hop_limit must be a whole number from 0 to 7, not 8. Nothing was "
         "changed."},
        // judged against the destination later
        {"config:\n  lora:\n    region: 99\n", ""},
        {"config:\n  lora:\n    frequencyOffset: .nan\n", ""},
        {"channel_url: https://meshtastic.org/e/#CgMSAQE\n", ""},
        {"location:\n  lat: 1.5\n", ""},
        {"config:\n  lora:\n    hopLimit: 7\n", ""},
    };
    for (const auto& c : cases) {
        auto opened = open(c.doc);
        // An empty error text marks a row that must open; its first character is the terminating
        // zero, so the condition is false.
        if (*c.error) {
            ASSERT_FALSE(opened) << c.doc;
            EXPECT_EQ(opened.message(), c.error) << c.doc;
        } else {
            EXPECT_TRUE(opened) << c.doc << ": " << opened.message();
        }
    }
    // The # in the link doesn't start a YAML comment, since it follows a slash and not a space.
    EXPECT_EQ(open("channel_url: https://meshtastic.org/e/#CgMSAQE\n")->channel_url,
              "https://meshtastic.org/e/#CgMSAQE");
    EXPECT_EQ(open("location:\n  lat: 1.5\n")->fixed_position->latitude_i, 15000000);
}

TEST(BackupDocument, Base64PrefixesAreStrippedAtAnyDepth) {
    // Only string values that begin with base64: change. A key with the prefix stays, as does a
    // value with a letter before it, and base64: alone becomes an empty string. The prefix is cut
    // off and nothing is decoded, so QUJD stays as it is.
    Json doc = {{"a", {{"base64:k", "base64:QUJD"}}},
                {"b", Json::array({"base64:", "xbase64:y", 3})}};
    strip_base64_prefixes(doc);
    EXPECT_EQ(doc, (Json{{"a", {{"base64:k", "QUJD"}}}, {"b", Json::array({"", "xbase64:y", 3})}}));
    auto opened = open(R"({"channel_url": "base64: https://meshtastic.org/e/#CgA "})");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->channel_url, "https://meshtastic.org/e/#CgA");
}

TEST(BackupDocument, OwnBackupDocument) {
    // Sections come as lists of one-entry objects, so a section can occur twice: lora is here
    // first as EU_868 (region 3) and then as US (region 1). The two end up in different places,
    // one in the channel link and one in the config.
    const std::string doc = R"({"format": "vantrel-backup/1",
        "config": [{"lora": {"region": "EU_868", "usePreset": true}}, {"deviceUi": {}},
                   {"lora": {"region": "US"}}],
        "moduleConfig": [{"mqtt": {"enabled": true}}, {"tak": {}}],
        "channels": [{"index": 0, "role": "PRIMARY", "settings": {"name": "base"}}],
        "owner": {"longName": "", "shortName": "BC"}})";
    auto opened = open(doc);
    ASSERT_TRUE(opened) << opened.message();
    // An empty longName counts as not given, while the shortName beside it is kept.
    EXPECT_EQ(opened->long_name, std::nullopt);
    EXPECT_EQ(opened->short_name, "BC");
    EXPECT_EQ(opened->is_licensed, false);
    ASSERT_TRUE(opened->config && opened->config->lora);
    EXPECT_EQ(opened->config->lora->region, 1);  // the later entry of a section wins
    ASSERT_TRUE(opened->module_config);
    EXPECT_TRUE(opened->module_config->mqtt);
    EXPECT_FALSE(opened->module_config->tak);
    ASSERT_TRUE(opened->channel_url);
    // The document has no link of its own; its channel list was turned into one, which has to be
    // decoded to see the channels.
    auto link = decode_channel_link(*opened->channel_url);
    ASSERT_TRUE(link);
    ASSERT_EQ(link->settings.size(), 1u);
    EXPECT_EQ(link->settings[0].name, "base");
    ASSERT_TRUE(link->lora);
    EXPECT_EQ(link->lora->region, 3);  // the first lora entry goes with the link

    // Unreadable lists are empty, an unreadable owner gives no names; it never fails.
    auto lenient = open(R"({"format": "vantrel-backup/1", "config": [{"lora": 5}],
        "channels": {"index": 0}, "owner": "Base camp", "moduleConfig": [{"mqtt": {}}]})");
    ASSERT_TRUE(lenient) << lenient.message();
    // A lora entry that is a number is skipped, and the config is still there with nothing set.
    EXPECT_EQ(lenient->config, proto::LocalConfig{});
    EXPECT_EQ(lenient->long_name, std::nullopt);
}

// The own backup document without active channels once gave a link with no channels in it,
// which failed the whole restore plan; it now leaves the destination's channels alone.
TEST(BackupDocument, OwnBackupWithoutChannelsPlansNoChannelChanges) {
    // The destination has a secondary channel at index 1. A link without that channel would make
    // the plan disable it, so a link made by mistake would show up as a failure or an extra
    // change.
    proto::Channel active;
    active.index = 1;
    active.role = 2;
    changes::RadioSettings destination;
    destination.channels = {active};
    for (const char* channels : {"", R"(, "channels": [{"index": 0, "role": "DISABLED"}])"}) {
        auto opened =
            open(std::string(R"({"format": "vantrel-backup/1", "owner": {"longName": "A"},)"
                             R"( "config": [{"lora": {"region": "US"}}])") +
                 channels + "}");
        ASSERT_TRUE(opened) << opened.message();
        EXPECT_EQ(opened->channel_url, std::nullopt);
        auto plan = backup_to_changes(*opened, destination);
        ASSERT_TRUE(plan) << plan.message();
        // One change for the owner and one for the LoRa section, in that order; channel 1 isn't
        // touched.
        ASSERT_EQ(plan->size(), 2u);
        EXPECT_EQ((*plan)[0], changes::Change(changes::OwnerChange{"long_name", "A"}));
        EXPECT_EQ(changes::change_kind((*plan)[1]), "configSection");
    }
}

}  // namespace
}  // namespace vantrel::backup
