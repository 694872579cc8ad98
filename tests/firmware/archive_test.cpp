// Release archives and DFU packages on small zips built in memory: which manifest is chosen,
// which road is taken, and how missing, encrypted, damaged and oversized entries fail.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "firmware/dfu.h"
#include "firmware/release_zip.h"
#include "firmware/zip_archive.h"
#include "firmware/zip_fixture.h"

namespace vantrel::firmware {
namespace {

using testing::make_zip;
using testing::ZipEntry;

// Builds a manifest's JSON by pasting the arguments in unescaped, so a caller can pass a JSON
// escape through: a backslash and an n in a name become a line break once the manifest is parsed.
// Doubled braces are fmt's way to write a single one. The files {"a.bin", "b.uf2"} give
// [{"name":"a.bin"},{"name":"b.uf2"}], with a comma before each entry but the first.
std::string manifest(std::string mcu, std::vector<std::string> files) {
    std::string list;
    for (const auto& f : files)
        list += fmt::format("{}{{\"name\":\"{}\"}}", list.empty() ? "" : ",", f);
    return fmt::format(R"({{"version":"2.7.0","mcu":"{}","files":[{}]}})", mcu, list);
}

// Lists the single file firmware-BOARD-2.7.0.uf2, so the zip must hold an entry of exactly that
// name unless the case wants it reported missing.
std::string uf2_manifest(std::string board) {
    return manifest("nrf52840", {fmt::format("firmware-{}-2.7.0.uf2", board)});
}

// Nothing has to exist at this path, because extract_release_zip gets the zip's bytes as an
// argument of its own. Cases vary only the board, nullopt when none was chosen, and the install
// mode.
FlashRequest request(std::optional<std::string> board, InstallMode mode = InstallMode::Update) {
    return FlashRequest{"k",          FileSource{"/r.zip"}, mode,        false,
                        std::nullopt, std::move(board),     std::nullopt};
}

// "uf2 NAME", "esp32 NAME@OFFSET ...", or the error text.
std::string outcome(Result<PreparedImage> r) {
    // Errors leave first, since r.value() holds an image only on success.
    if (!r) return r.message();
    if (auto* u = std::get_if<Uf2Image>(&r.value())) return "uf2 " + u->name;
    std::string s = "esp32";
    // What is not a UF2 image must be a set of ESP32 parts, or std::get throws. Parts keep their
    // order, and offsets are hex without a prefix, so 0x10000 reads "@10000".
    for (const auto& p : std::get<Esp32Images>(r.value()).parts)
        s += fmt::format(" {}@{:x}", p.image.file.name, p.image.offset);
    return s;
}

// Each zip is read for an nRF52 radio and its outcome compared as text. A single manifest needs no
// board; several need one, and a board that matches none of them is an error. With no manifest at
// all, the error depends on whether a board was named.
TEST(ReleaseZip, ManifestChoice) {
    struct Case {
        std::vector<ZipEntry> entries;
        std::optional<std::string> board;
        std::string want;
    };
    // The contents never show in an outcome, which gives only the names of the images taken.
    const ZipEntry abc_uf2{"firmware-abc-2.7.0.uf2", "abc"};
    const ZipEntry pro_uf2{"firmware-abc-pro-2.7.0.uf2", "pro"};
    // The order of the entries matters in several cases. Where two boards are present, abc-pro
    // stands before abc, so taking the first manifest that merely begins with "firmware-abc-"
    // would pick the wrong board.
    const std::vector<Case> cases = {
        // A single manifest is taken whatever the board says.
        {{{"firmware-xyz-2.7.0.mt.json", uf2_manifest("abc")}, abc_uf2},
         "other",
         "uf2 firmware-abc-2.7.0.uf2"},
        {{{"firmware-abc-2.7.0.mt.json", uf2_manifest("abc")}, abc_uf2},
         std::nullopt,
         "uf2 firmware-abc-2.7.0.uf2"},
        {{abc_uf2},
         std::nullopt,
         "This zip has no firmware manifests (.mt.json); choose the .bin or .uf2 file inside it "
         "instead"},
        {{abc_uf2}, "abc", "This zip has no build for abc"},
        {{{"firmware-abc-pro-2.7.0.mt.json", uf2_manifest("abc-pro")},
          {"firmware-abc-2.7.0.mt.json", uf2_manifest("abc")},
          abc_uf2,
          pro_uf2},
         std::nullopt,
         "This zip has builds for several boards; choose which board yours is"},
        {{{"firmware-abc-pro-2.7.0.mt.json", uf2_manifest("abc-pro")},
          {"firmware-abc-2.7.0.mt.json", uf2_manifest("abc")},
          abc_uf2,
          pro_uf2},
         "abc",
         "uf2 firmware-abc-2.7.0.uf2"},
        {{{"firmware-abc-pro-2.7.0.mt.json", uf2_manifest("abc-pro")},
          {"firmware-def-2.7.0.mt.json", uf2_manifest("def")}},
         "abc",
         "This zip has no build for abc"},
        // Two versions of one board: the earlier entry.
        {{{"firmware-abc-2.7.0.mt.json", uf2_manifest("abc")},
          {"firmware-abc-2.7.1.mt.json", manifest("nrf52840", {"firmware-abc-2.7.1.uf2"})},
          abc_uf2,
          {"firmware-abc-2.7.1.uf2", "new"}},
         "abc",
         "uf2 firmware-abc-2.7.0.uf2"},
        // Manifests and files in folders, found by their base names; ".MT.JSON" is no manifest.
        {{{"rel/a/firmware-abc-2.7.0.mt.json", uf2_manifest("abc")},
          {"rel/firmware-abc-2.7.1.MT.JSON", "{}"},
          {"b\\firmware-abc-2.7.0.uf2", "abc"}},
         std::nullopt,
         "uf2 firmware-abc-2.7.0.uf2"},
        // The first ".uf2" listed; an upper-case ".UF2" is passed over.
        {{{"m.mt.json", manifest("nrf52840", {"A.UF2", "b.uf2", "c.uf2"})},
          {"A.UF2", "a"},
          {"b.uf2", "b"},
          {"c.uf2", "c"}},
         std::nullopt,
         "uf2 b.uf2"},
        {{{"m.mt.json", manifest("rp2040", {"a.bin"})}, {"a.bin", "a"}},
         std::nullopt,
         "This build has no UF2 file"},
        {{{"m.mt.json", uf2_manifest("abc")}},
         std::nullopt,
         "firmware-abc-2.7.0.uf2 missing from zip"},
        // A listed file the road doesn't need may be missing.
        {{{"m.mt.json", manifest("nrf52840", {"gone.bin", "x.uf2"})}, {"x.uf2", "x"}},
         std::nullopt,
         "uf2 x.uf2"},
        // An ESP32 build for an nRF52 radio takes the ESP32 road.
        {{{"m.mt.json",
           manifest("esp32s3", {"firmware-b-2.7.0.bin", "firmware-b-2.7.0.factory.bin"})},
          {"firmware-b-2.7.0.bin", "app"},
          {"firmware-b-2.7.0.factory.bin", "factory"}},
         std::nullopt,
         "esp32 firmware-b-2.7.0.bin@10000"},
        {{{"m.mt.json", "<html>"}}, std::nullopt, "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto got =
            extract_release_zip(make_zip(c.entries), {}, request(c.board), ChipFamily::nrf52);
        // The board is printed on failure because cases can share all their entries and differ
        // only in it.
        EXPECT_EQ(outcome(std::move(got)), c.want) << (c.board ? *c.board : "(no board)");
    }
}

// A needed file that can't be read for its size is said to be too large, not missing; names from
// outside are echoed on one line.
TEST(ReleaseZip, TooLargeIsSaidAndEchoedNamesStayOnOneLine) {
    const std::string big(4096, 'b');
    struct Case {
        Bytes zip;
        std::optional<std::string> board;
        std::string want;
    };
    // Changes only the size that the entry of big.uf2 declares; its data still unpacks to 4096
    // bytes. Declaring 0xFFFFFFF0 is far over the 2 MiB bound, so the entry is refused for its
    // size, while 16 is within the bound and fails because more than 16 bytes come out.
    auto declared = [&](std::uint32_t size) {
        auto zip = make_zip({{"m.mt.json", manifest("nrf52840", {"big.uf2"})}, {"big.uf2", big}});
        testing::declare_size(zip, "big.uf2", size);
        return zip;
    };
    // A line break gets in by two ways: the board holds a real one, and the manifest's file name
    // holds the JSON escape for one. Both must come back in the message as a backslash and an n.
    const std::vector<Case> cases = {
        {declared(0xFFFFFFF0), std::nullopt,
         "big.uf2 is larger than the firmware of an nRF52 radio can be (2 MiB)"},
        {declared(16), std::nullopt,
         "big.uf2 is too large: it unpacks to more than its entry declares"},
        {make_zip({{"firmware-abc-2.7.0.uf2", "abc"}}), "abc\nx",
         "This zip has no build for abc\\nx"},
        {make_zip({{"m.mt.json", manifest("nrf52840", {"a\\nb.uf2"})}}), std::nullopt,
         "The manifest lists a file named \"a\\nb.uf2\", which is not allowed: a file's name "
         "must be a plain name, without folders or \"..\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(extract_release_zip(c.zip, {}, request(c.board), ChipFamily::nrf52)),
                  c.want);
}

// Each file is bounded by what the radio's flash can hold, so a small zip that unpacks to far
// more is refused before it is unpacked.
TEST(ReleaseZip, AFileIsBoundedByWhatTheRadioCanHold) {
    const std::string app = "firmware-b-2.7.0.bin";
    const std::string app_manifest = manifest("esp32", {app});
    struct Case {
        std::string manifest;
        std::string file;
        std::size_t size;
        ChipFamily family;
        std::string want;
    };
    // The sizes sit around each chip's bound. Exactly 16 MiB is taken for an ESP32 and 4 bytes
    // more is refused; one byte over 2 MiB is refused for an nRF52, while 3 MiB passes for an
    // RP2040. When the radio's family is unknown, the rp2040 build is still held to 8 MiB.
    const std::vector<Case> cases = {
        {app_manifest, app, (16u << 20) + 4, ChipFamily::esp32,
         app + " is larger than the firmware of an ESP32 radio can be (16 MiB)"},
        {app_manifest, app, 16u << 20, ChipFamily::esp32, "esp32 " + app + "@10000"},
        {manifest("nrf52840", {"x.uf2"}), "x.uf2", (2u << 20) + 1, ChipFamily::nrf52,
         "x.uf2 is larger than the firmware of an nRF52 radio can be (2 MiB)"},
        {manifest("rp2040", {"x.uf2"}), "x.uf2", 3u << 20, ChipFamily::rp2040, "uf2 x.uf2"},
        {manifest("rp2040", {"x.uf2"}), "x.uf2", (8u << 20) + 1, ChipFamily::unknown,
         "x.uf2 is larger than the firmware of an RP2040 or RP2350 radio can be (8 MiB)"},
    };
    for (const auto& c : cases) {
        // A run of zeros packs down to very little, which keeps the zip small however large the
        // file is.
        const auto zip = make_zip({{"m.mt.json", c.manifest}, {c.file, std::string(c.size, '\0')}});
        EXPECT_EQ(outcome(extract_release_zip(zip, {}, request(std::nullopt), c.family)), c.want)
            << c.file << " " << c.size;
    }
}

// The manifest says nrf52840 while the radio is an ESP32, the reverse of the mixed case in
// ManifestChoice, and both end on the ESP32 road. A full install puts the factory image at 0, the
// loader at the offset of the ota_1 partition and the filesystem at that of the spiffs partition.
TEST(ReleaseZip, Esp32RoadReportsEachImage) {
    const auto zip = make_zip(
        {{"m.mt.json",
          R"({"version":"2.7.0","mcu":"nrf52840","files":[{"name":"f.factory.bin"},{"name":"bleota.bin"},{"name":"littlefs.bin"}],
          "part":[{"name":"app1","type":"app","subtype":"ota_1","offset":"0x310000","size":"1"},
                  {"name":"spiffs","type":"data","subtype":"spiffs","offset":"0x3B0000","size":"1"}]})"},
         {"f.factory.bin", "F"},
         {"bleota.bin", "L"},
         {"littlefs.bin", "S"}});
    std::vector<std::string> events;
    // Keeps each event's JSON as text, so the checks below also cover how the numbers are written.
    EventSink sink(
        [&](std::string_view, JsonPayload p) { events.push_back(std::get<JsonText>(p).text); });
    auto got =
        extract_release_zip(zip, sink, request(std::nullopt, InstallMode::Full), ChipFamily::esp32);
    EXPECT_EQ(outcome(std::move(got)),
              "esp32 f.factory.bin@0 bleota.bin@310000 littlefs.bin@3b0000");
    // Has to stop the test on a mismatch, because events[0] and events[2] are read next.
    ASSERT_EQ(events.size(), 3u);
    // One image of three is a third of the way; 33.333332 is how a single-precision 33.33... is
    // written in its shortest form.
    EXPECT_NE(events[0].find(R"x("message":"Downloading firmware (1/3)","percent":33.333332)x"),
              std::string::npos)
        << events[0];
    EXPECT_NE(events[2].find(R"x("message":"Downloading filesystem (3/3)","percent":100.0)x"),
              std::string::npos)
        << events[2];  // The end of the board's last partition goes with the images.
    // The first result was moved into outcome, so the zip is extracted a second time to look at
    // the images themselves.
    auto again =
        extract_release_zip(zip, {}, request(std::nullopt, InstallMode::Full), ChipFamily::esp32);
    ASSERT_TRUE(again.ok()) << again.message();
    // The last partition starts at 0x3B0000 and has size 1, so the layout ends at 0x3B0001.
    EXPECT_EQ(std::get<Esp32Images>(*again).layout_end, 0x3B0001u);
}

// One archive holds a different trouble in each entry: 0 is encrypted, 1 has damaged data, 2
// unpacks to more than it declares, 3 has a name in code page 437 and 4 is a folder. The archive
// must still open, and a bad entry fails only when it is read.
TEST(ZipArchive, DamagedEntries) {
    const std::string big(4096, 'x');
    auto zip = make_zip({{"m.mt.json", uf2_manifest("abc"), true},
                         {"stored.bin", "0123456789abcdef", false, true},
                         {"big.bin", big},
                         {"\x81"
                          "ber.uf2",
                          "cp437", false, true, true},
                         {"folder/", ""}});
    // stored.bin is kept uncompressed so that its text stands literally in the zip, where it can
    // be found and altered.
    testing::damage(zip, "0123456789abcdef");
    testing::declare_size(zip, "big.bin", 16);
    auto opened = ZipArchive::open(zip);
    ASSERT_TRUE(opened.ok()) << opened.message();
    const auto& names = opened->names();
    ASSERT_EQ(names.size(), 5u);
    // Byte 0x81 is a u with two dots in code page 437, which UTF-8 writes as c3 bc. The literals
    // are split because the b and e that follow are hex digits and would be taken into the escape.
    EXPECT_EQ(names[3],
              "\xc3\xbc"
              "ber.uf2");  // code page 437 read as such
    EXPECT_EQ(names[4], "folder/");
    // A folder's name ends in a slash, so nothing is left as its base name and it can't match a
    // file looked up by name.
    EXPECT_EQ(zip_base_name(names[4]), "");
    auto cp437 = opened->read(3);
    ASSERT_TRUE(cp437.ok()) << cp437.message();
    EXPECT_EQ(std::string(cp437->begin(), cp437->end()), "cp437");
    struct Case {
        std::size_t index;
        std::string starts;
    };
    // Only the start of each message is compared, since the text in the brackets comes from the
    // zip reader.
    for (const auto& c : std::vector<Case>{{0, "Couldn't read m.mt.json from the zip ("},
                                           {1, "Couldn't read stored.bin from the zip ("},
                                           {2, "big.bin is too large: it unpacks to more than"}}) {
        auto r = opened->read(c.index);
        ASSERT_FALSE(r.ok()) << c.index;
        EXPECT_TRUE(r.message().starts_with(c.starts)) << r.message();
    }
    // The limit of 4 bytes is checked before the entry is decrypted: the entry is encrypted, yet
    // the answer is about its size.
    EXPECT_EQ(opened->read(0, 4).message(), "m.mt.json is too large");
    EXPECT_EQ(opened->read(0, 4).kind(), ErrorKind::too_large);
    EXPECT_EQ(opened->read(1).kind(), ErrorKind::unreadable);
    // An encrypted manifest stops the archive with the reader's text.
    auto got = extract_release_zip(zip, {}, request(std::nullopt), ChipFamily::nrf52);
    EXPECT_TRUE(got.message().starts_with("Couldn't read m.mt.json from the zip ("))
        << got.message();
    EXPECT_TRUE(ZipArchive::open(Bytes{1, 2, 3}).message().starts_with("Couldn't open the zip ("));
}

// A package reads only with a manifest.json at its root that names both files, and with both files
// present and of a fitting size. Unknown manifest keys and extra entries are ignored.
TEST(DfuPackage, Reader) {
    // One byte more than the largest image that counts as empty: 1024 bytes are refused below and
    // 1025 are read.
    const std::string app1025(1025, 'a');
    const std::string good_manifest =
        R"({"manifest":{"application":{"dat_file":"fw.dat","bin_file":"fw.bin"},"x":1},"y":2})";
    struct Case {
        Bytes package;
        std::string want;  // "" when it reads
    };
    const std::vector<Case> cases = {
        {make_zip({{"manifest.json", good_manifest},
                   {"fw.dat", "d"},
                   {"fw.bin", app1025},
                   {"extra", "e"}}),
         ""},
        {Bytes{0x55, 0x46, 0x32, 0x0A}, "Not a firmware update package (.zip)"},
        {make_zip({{"pkg/manifest.json", good_manifest}}),
         "This zip isn't an nRF52 update package (no manifest.json): use the release's -ota.zip"},
        {make_zip({{"manifest.json", R"({"manifest":{"bootloader":{}}})"}}),
         "The package has no application in it"},
        {make_zip({{"manifest.json", R"({"manifest":{"application":{"dat_file":3}}})"}}),
         "The package names no dat_file"},
        {make_zip({{"manifest.json", R"({"manifest":{"application":{"dat_file":"a"}}})"}}),
         "The package names no bin_file"},
        {make_zip({{"manifest.json", R"({"manifest":{"application":[]}})"}}),
         "The package names no dat_file"},
        {make_zip({{"manifest.json", good_manifest}, {"fw.bin", app1025}}),
         "Couldn't read fw.dat from the zip (No such file)"},
        {make_zip({{"manifest.json", good_manifest},
                   {"fw.dat", "d"},
                   {"fw.bin", std::string(1024, 'a')}}),
         "The package looks empty"},
        {make_zip({{"manifest.json", good_manifest}, {"fw.dat", ""}, {"fw.bin", app1025}}),
         "The package looks empty"},
        {make_zip({{"manifest.json", "{} {}"}}), "trailing characters at line 1 column 4"},
        // More than an nRF52 can take is refused before it is unpacked.
        {make_zip({{"manifest.json", good_manifest},
                   {"fw.dat", "d"},
                   {"fw.bin", std::string((1u << 20) + 1, '\0')}}),
         "fw.bin is larger than an nRF52 radio can take (1024 KiB)"},
    };
    for (const auto& c : cases) {
        auto r = read_dfu_package(c.package);
        if (c.want.empty()) {
            ASSERT_TRUE(r.ok()) << r.message();
            // The two files must not be swapped: the init packet is the one byte of fw.dat and the
            // image the 1025 bytes of fw.bin.
            EXPECT_EQ(r->init_packet, Bytes{'d'});
            EXPECT_EQ(r->application_image.size(), 1025u);
        } else {
            EXPECT_EQ(r ? "read" : r.message(), c.want);
        }
    }
}

}  // namespace
}  // namespace vantrel::firmware
