// Board manifests: the reader's rules, the address reader and the ESP32 image plans.
#include "firmware/manifest.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vantrel::firmware {
namespace {

// Pins the spellings that count as a hex number. The base is 16 with or without a prefix, so
// "10000" reads as 65536. A lower-case "0x" may be repeated and one plus sign may lead, but "0X",
// a minus sign, a space or a prefix with no digits after it gives nullopt. The limit is on the
// value and not on the digit count: sixteen digits worth 4096 read, while "100000000" needs 33
// bits and fails.
TEST(Manifest, HexAddresses) {
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"0x10000", 65536},          {"10000", 65536},
        {"+10000", 65536},           {"0x0x10", 16},
        {"FFFFFFFF", 0xFFFFFFFFu},   {"0000000000001000", 4096},
        {"0X10", std::nullopt},      {"-1", std::nullopt},
        {"", std::nullopt},          {"0x", std::nullopt},
        {"+", std::nullopt},         {" 10", std::nullopt},
        {"100000000", std::nullopt}, {"fg", std::nullopt},
        {"0x+", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_hex_u32(text), want) << text;
}

// Where the board's partitions end: the largest offset plus size, when every partition reads and
// the end lies within the 16 MiB the ROM addresses.
TEST(Manifest, PartitionsEnd) {
    // Name, type and subtype are the same for each partition here, because these cases vary only
    // in offset and size.
    const auto part = [](std::string offset, std::string size) {
        return Partition{"p", "data", "spiffs", std::move(offset), std::move(size)};
    };
    struct Case {
        std::vector<Partition> parts;
        std::optional<std::uint32_t> end;
    };
    // The first case lists its furthest partition in the middle: 0x310000 + 0xF0000 = 0x400000,
    // while the last entry ends at 0x310000. Taking the last entry instead of the maximum would
    // therefore fail. 0xFF0000 + 0x10000 is exactly 16 MiB and still allowed; one byte more gives
    // nullopt. A single unreadable size, or an empty table, leaves no end at all.
    const std::vector<Case> cases = {
        {{part("0x9000", "0x5000"), part("0x310000", "0xF0000"), part("0x10000", "0x300000")},
         0x400000},
        {{part("0xFF0000", "0x10000")}, 16u << 20},
        {{part("0xFF0000", "0x10001")}, std::nullopt},
        {{part("0x9000", "big")}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        BoardManifest m;
        m.part = c.parts;
        EXPECT_EQ(partitions_end(m), c.end);
    }
}

TEST(Manifest, ReaderRules) {
    // Holds two required fields without the surrounding braces, so each case can append its own
    // keys and close the object itself.
    const char* base = R"("version":"2.7.0","mcu":"esp32s3")";
    struct Case {
        std::string text;
        std::string error;  // "" when it reads
    };
    // In these format strings a doubled brace prints one brace, so "{{{}" is an opening brace
    // followed by the base text. The accepted cases show that unknown keys are skipped and that
    // null counts as absent for optional fields. The lists are stricter: "part" may be left out
    // but not be null, and "files" must be there. "bytes" takes the full unsigned 64-bit range,
    // yet 1e3 is refused although its value is whole, since it is written as a floating point
    // number.
    const std::vector<Case> cases = {
        {fmt::format("{{{},\"files\":[]}}", base), ""},
        {fmt::format(" {{{},\"files\":[],\"platformioTarget\":null,\"x\":{{\"y\":[1]}}}} ", base),
         ""},
        {fmt::format(
             R"({{{},"files":[{{"name":"a","md5":null,"bytes":null,"part_name":null,"z":1}}]}})",
             base),
         ""},
        {fmt::format(R"({{{},"files":[{{"name":"a","bytes":18446744073709551615}}]}})", base), ""},
        {fmt::format("{{{}}}", base), "missing field `files`"},
        {fmt::format("{{{},\"files\":null}}", base), "invalid type: null, expected a sequence"},
        {fmt::format("{{{},\"files\":[],\"part\":null}}", base),
         "invalid type: null, expected a sequence"},
        {fmt::format(R"({{{},"files":[{{"name":"a","bytes":-1}}]}})", base),
         "invalid value: integer `-1`, expected u64"},
        {fmt::format(R"({{{},"files":[{{"name":"a","bytes":1.5}}]}})", base),
         "invalid type: floating point `1.5`, expected u64"},
        {fmt::format(R"({{{},"files":[{{"name":"a","bytes":1e3}}]}})", base),
         "invalid type: floating point `1000.0`, expected u64"},
        {fmt::format(R"({{{},"files":[1]}})", base),
         "invalid type: integer `1`, expected struct ManifestFile"},
        {fmt::format(
             R"({{{},"files":[],"part":[{{"name":"app","type":"app","subtype":"ota_0","offset":65536,"size":"0x1"}}]}})",
             base),
         "invalid type: integer `65536`, expected a string"},
        {fmt::format(
             R"({{{},"files":[],"part":[{{"name":"app","type":"app","subtype":"ota_0","offset":"0x1"}}]}})",
             base),
         "missing field `size`"},
        {"[]", "invalid type: sequence, expected struct BoardManifest"},
        // A name that would reach outside the folder it is looked up in.
        {fmt::format(R"({{{},"files":[{{"name":"../firmware-b-2.7.0.bin","part_name":"app0"}}]}})",
                     base),
         "The manifest lists a file named \"../firmware-b-2.7.0.bin\", which is not allowed: a "
         "file's name must be a plain name, without folders or \"..\""},
        {fmt::format(R"({{{},"files":[{{"name":"sub/x.bin"}}]}})", base),
         "The manifest lists a file named \"sub/x.bin\", which is not allowed: a file's name must "
         "be a plain name, without folders or \"..\""},
    };
    for (const auto& c : cases) {
        auto m = read_board_manifest(c.text);
        if (c.error.empty()) {
            // The message is asked for only when the read failed, as a successful result has none
            // to show.
            EXPECT_TRUE(m.ok()) << c.text << ": " << (m ? "" : m.message());
        } else {
            // This must be an ASSERT: the next line reads the error message, which makes sense
            // only for a failed result.
            ASSERT_FALSE(m.ok()) << c.text;
            EXPECT_EQ(m.message(), c.error) << c.text;
        }
    }
    // Repeated keys and trailing text fail with the parser's own words.
    for (const char* text : {R"({"version":"1","mcu":"a","mcu":"b","files":[]})",
                             R"({"version":"1","mcu":"a","files":[]} x)"}) {
        auto m = read_board_manifest(text);
        ASSERT_FALSE(m.ok()) << text;
        // Only the position part of the text is compared, so the parser may word the rest, and
        // count the column, as it likes.
        EXPECT_NE(m.message().find(" at line 1 column "), std::string::npos) << m.message();
    }
    // One byte over the limit. The text is nothing but spaces, which is not valid JSON either, so
    // getting the size message shows that the length is judged before the content.
    EXPECT_EQ(read_board_manifest(std::string(kMaxManifestBytes + 1, ' ')).message(),
              "The manifest is too large");
}

// Turns a plan or its error into one string that a table can compare. Each image becomes
// name@offset:label with the offset in hex, joined by spaces in plan order, so a changed order
// fails the test as well.
std::string plan_text(const Result<std::vector<PlannedImage>>& plan) {
    if (!plan) return plan.message();
    std::string out;
    for (const auto& p : plan.value())
        out += fmt::format("{}{}@{:x}:{}", out.empty() ? "" : " ", p.file.name, p.offset, p.label);
    return out;
}

// Builds a manifest entry with no checksum and no size, leaving the plan only the file name and
// the optional partition name to go by.
ManifestFile file(std::string name, std::optional<std::string> part = std::nullopt) {
    return ManifestFile{std::move(name), std::nullopt, std::nullopt, std::move(part)};
}

TEST(Manifest, ImagePlans) {
    // The loader's address 0x310000 and the filesystem's 0x3B0000 come only from this table. A
    // case without it can therefore plan the main image alone.
    const std::vector<Partition> table = {
        {"nvs", "data", "nvs", "0x9000", "0x5000"},
        {"app0", "app", "ota_0", "0x10000", "0x300000"},
        {"app1", "app", "ota_1", "0x310000", "0xA0000"},
        {"spiffs", "data", "spiffs", "0x3B0000", "0x50000"},
    };
    // The factory image stands first and also begins with "firmware-", so an update has to pass
    // over it to reach the app image.
    const std::vector<ManifestFile> files = {file("firmware-b-2.7.0.factory.bin"),
                                             file("firmware-b-2.7.0.bin"), file("bleota-s3.bin"),
                                             file("littlefs-b-2.7.0.bin")};
    struct Case {
        std::vector<ManifestFile> files;
        std::vector<Partition> part;
        bool full;
        std::string want;
    };
    // A full install puts the factory image at 0 and adds the filesystem; an update puts the app
    // image at its partition, or at 0x10000 without one, and leaves the filesystem out. Both add
    // the loader when its file and its partition are present. A missing main image is an error,
    // but a missing loader file just shortens the plan.
    const std::vector<Case> cases = {
        {files, {}, false, "firmware-b-2.7.0.bin@10000:firmware"},
        {files, {}, true, "firmware-b-2.7.0.factory.bin@0:firmware"},
        {files, table, true,
         "firmware-b-2.7.0.factory.bin@0:firmware bleota-s3.bin@310000:update loader "
         "littlefs-b-2.7.0.bin@3b0000:filesystem"},
        {files, table, false,
         "firmware-b-2.7.0.bin@10000:firmware bleota-s3.bin@310000:update loader"},
        {{}, table, false, "The manifest lists no app image"},
        {{}, table, true, "The manifest lists no factory image"},
        // An app partition whose offset doesn't read: the usual address.
        {files,
         {{"app0", "app", "ota_0", "zz", "1"}},
         false,
         "firmware-b-2.7.0.bin@10000:firmware"},
        // A loader partition but no loader file: factory image and filesystem only.
        {{file("x.factory.bin"), file("littlefs.bin")},
         table,
         true,
         "x.factory.bin@0:firmware littlefs.bin@3b0000:filesystem"},
        {{file("firmware-b.factory.bin")}, table, false, "The manifest lists no app image"},
        // part_name "app0" wins over an earlier name match.
        {{file("firmware-b.bin"), file("other.bin", "app0")},
         {},
         false,
         "other.bin@10000:firmware"},
        // The first of "app0" and "app" gives the address; "app1" wins over an earlier ota_1.
        {{file("firmware-b.bin"), file("mt-s3-ota.bin")},
         {{"app", "app", "x", "0x20000", "1"},
          {"app0", "app", "x", "0x30000", "1"},
          {"other", "app", "ota_1", "0x40000", "1"},
          {"app1", "app", "x", "0x50000", "1"}},
         false,
         "firmware-b.bin@20000:firmware mt-s3-ota.bin@50000:update loader"},
        // Of "bleota" and "mt-...-ota.bin", the one listed first.
        {{file("firmware-b.bin"), file("mt-s3-ota.bin"), file("bleota.bin")},
         table,
         false,
         "firmware-b.bin@10000:firmware mt-s3-ota.bin@310000:update loader"},
    };
    for (const auto& c : cases) {
        BoardManifest m{"2.7.0", std::nullopt, "esp32s3", c.files, c.part};
        // Plans and errors both come back as text, so one comparison serves the successful and the
        // failing cases.
        EXPECT_EQ(plan_text(esp32_image_plan(m, c.full ? InstallMode::Full : InstallMode::Update)),
                  c.want);
    }
}

}  // namespace
}  // namespace vantrel::firmware
