// Image preparation: chosen files by their extension and content, and releases fetched from the
// loopback server down the UF2 or the ESP32 road.
#include "firmware/prepare.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "firmware/downloads.h"
#include "firmware/firmware_fixture.h"
#include "runtime/runtime.h"

namespace vantrel::firmware {
namespace {

using runtime::block_on;

// Writes the value with its lowest byte first, whatever the byte order of the machine: 0x0A324655
// becomes 55 46 32 0A, which is "UF2" and a newline. Nothing checks the range, so the string must
// already hold at least at + 4 bytes.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A UF2 image of `count` blocks, each numbered in turn and announcing `count`, for the nRF52840.
std::string uf2_file(std::uint32_t count) {
    // Blocks are 512 bytes each and start out zeroed, so a field that isn't set below, such as the
    // payload length, reads as 0.
    std::string b(std::size_t{count} * 512, '\0');
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = std::size_t{i} * 512;
        put32(b, at, 0x0A324655);
        put32(b, at + 4, 0x9E5D5157);
        // In the UF2 format this flag says that the word at offset 28 is a chip family. The family
        // written there below counts as one only with the flag set.
        put32(b, at + 8, 0x2000);
        // Block numbers start at 0, so the last one is count - 1, while the next field carries the
        // full count in each block.
        put32(b, at + 20, i);
        put32(b, at + 24, count);
        put32(b, at + 28, 0xADA52840);
        put32(b, at + 508, 0x0AB16F30);
    }
    return b;
}

// Runs the preparation against the fixture's temporary folder and loopback server, and reduces
// each outcome to one string, so the tests below can compare errors, UF2 images and ESP32 plans in
// the same way.
class Prepare : public testing::FirmwareTest {
  protected:
    // Grows over all the runs of a test. A test that counts events or looks at the last one has to
    // clear it first.
    std::vector<std::string> events;
    // Keeps the JSON text and ignores the sink's first argument. A payload of another kind would
    // make std::get throw, which fails the test.
    EventSink sink{
        [this](std::string_view, JsonPayload p) { events.push_back(std::get<JsonText>(p).text); }};

    // Waits for the preparation to finish. A failure gives its bare message and a UF2 image its
    // name and size. ESP32 parts read name@offset:label:bytes:md5, with the offset in hex; "-"
    // stands for no checksum and 0 for a size the manifest doesn't give, so a missing size and a
    // size of 0 look alike here.
    std::string run(const FlashRequest& r, ChipFamily family = ChipFamily::unknown) {
        auto got = block_on(prepare_firmware_image(fw, sink, r, family));
        if (!got) return got.message();
        if (auto* u = std::get_if<Uf2Image>(&got.value()))
            return fmt::format("uf2 {} {}", u->name, u->bytes.size());
        std::string s = "esp32";
        for (const auto& p : std::get<Esp32Images>(got.value()).parts)
            s += fmt::format(" {}@{:x}:{}:{}:{}", p.image.file.name, p.image.offset, p.image.label,
                             p.image.file.bytes.value_or(0), p.image.file.md5 ? "md5" : "-");
        return s;
    }
    FlashRequest file(std::string path, InstallMode mode = InstallMode::Update) {
        return FlashRequest{"k", FileSource{std::move(path)}, mode, false, {}, {}, {}};
    }
    // The version carries a leading "v", while the server paths in these tests have plain 2.7.0:
    // the prefix has to be dropped on the way.
    FlashRequest release(std::optional<std::string> board, InstallMode mode = InstallMode::Update) {
        return FlashRequest{"k", ReleaseSource{"v2.7.0"}, mode, false, {}, std::move(board), {}};
    }
};

TEST_F(Prepare, ChosenFiles) {
    const auto dir = temp.path();
    write_file(dir / "ok.UF2", uf2_file(1));
    write_file(dir / "short.uf2", uf2_file(1).substr(0, 511));
    write_file(dir / "App.Bin", "\xE9rest");
    // The literal is split because a hex escape takes in as many hex digits as follow it. Joined
    // up, the "fac" of "factory" would become part of the escape.
    write_file(dir / "x.FACTORY.bin",
               "\xE9"
               "factory");
    write_file(dir / "bad.bin", "\x00");
    write_file(dir / "empty.bin", "");
    write_file(dir / "notes.txt", "hello");
    write_file(dir / "a", "x");
    struct Case {
        std::string path;
        InstallMode mode;
        std::string want;
        std::size_t events;
    };
    const std::string p = dir.string() + "/";
    // Extensions match in any letter case. A factory name sends the image to offset 0 even under
    // Update, while a plain app image goes to 0x10000 with one notice and is refused for a full
    // install. The missing gone.txt is reported as missing and not as an unsupported type, so the
    // file is looked up before its extension is judged.
    const std::vector<Case> cases = {
        {p + "ok.UF2", InstallMode::Full, "uf2 ok.UF2 512", 0},
        {p + "short.uf2", InstallMode::Update, "short.uf2 isn't a valid UF2 file", 0},
        {p + "App.Bin", InstallMode::Update, "esp32 App.Bin@10000:firmware:5:-", 1},
        {p + "App.Bin", InstallMode::Full,
         "A full install needs the .factory.bin file. App.Bin is an app-only image: choose Update, "
         "or pick the factory file.",
         0},
        {p + "x.FACTORY.bin", InstallMode::Update, "esp32 x.FACTORY.bin@0:firmware:8:-", 0},
        {p + "bad.bin", InstallMode::Update, "bad.bin doesn't look like an ESP32 firmware image",
         0},
        {p + "empty.bin", InstallMode::Update,
         "empty.bin doesn't look like an ESP32 firmware image", 0},
        {p + "notes.txt", InstallMode::Update,
         "Vantrel can flash .bin, .uf2 and .zip firmware files", 0},
        {p + "a", InstallMode::Update, "Vantrel can flash .bin, .uf2 and .zip firmware files", 0},
        {p + "gone.txt", InstallMode::Update, "Couldn't read gone.txt: there is no such file", 0},
        {p + "not.zip", InstallMode::Update, "Couldn't read not.zip: there is no such file", 0},
        {p, InstallMode::Update,
         fmt::format("Couldn't read {}: it is a folder", dir.filename().string()), 0},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the count below belongs to this run alone.
        events.clear();
        EXPECT_EQ(run(file(c.path, c.mode)), c.want) << c.path;
        EXPECT_EQ(events.size(), c.events) << c.path;
    }
    // A file's name is shown escaped, the file helper's path too: the error is known by its
    // kind, and the helper's reason is still all that follows the file's name.
    write_file(dir / "big\x01.uf2", uf2_file(1));
    std::filesystem::create_directories(dir / "d\x01r.bin");
    EXPECT_EQ(run(file(p + "d\x01r.bin")), "Couldn't read d\\x01r.bin: it is a folder");
    // The UF2 file is exactly 512 bytes, so 511 refuses it and 512, set further down, accepts it:
    // the limit itself is still allowed.
    fw.max_chosen_file_bytes = 511;
    EXPECT_EQ(run(file(p + "ok.UF2")), "ok.UF2 is too large");
    EXPECT_EQ(run(file(p + "big\x01.uf2")), "big\\x01.uf2 is too large");
    fw.max_chosen_file_bytes = 512;
    EXPECT_EQ(run(file(p + "ok.UF2")), "uf2 ok.UF2 512");
    events.clear();
    run(file(p + "App.Bin"));
    // Must stop the test on a mismatch, since events[0] is read next.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(
        events[0],
        R"({"stage":"prepare","message":"Flashing an app-only image at 0x10000; the OTA loader is left as it is.","percent":null,"instructions":null})");
    // A folder's root has no name; the read fails first.
    EXPECT_TRUE(run(file("/")).starts_with("Couldn't read : ")) << run(file("/"));
    // A trailing slash doesn't hide the last folder's name, and ".." yields no name at all. The
    // byte 0xFF is never valid UTF-8 and comes back as the replacement character U+FFFD, whose
    // bytes are EF BF BD.
    EXPECT_EQ(firmware_file_name("/a/b/"), "b");
    EXPECT_EQ(firmware_file_name("/a/.."), "");
    EXPECT_EQ(firmware_file_name("/a/\xff.bin"), "\xef\xbf\xbd.bin");
}

// A bootloader restarts only once it holds every block an image announces: a file cut short,
// or one whose blocks don't fit together, is refused before anything touches the radio, from a
// chosen file, a release and a release archive alike.
TEST_F(Prepare, RefusesAUf2ImageThatIsNotWhole) {
    // Four blocks numbered 0 to 3, 2048 bytes in all. The four copies changed below keep that
    // length, so the size check passes and each must be caught by looking into the blocks.
    const std::string whole = uf2_file(4);
    std::string missing = whole, counts = whole, families = whole, foreign = whole;
    put32(missing, 3 * 512 + 20, 1);  // two blocks numbered 1, none 3
    // Only the third block says 5; the first still says 4, which matches the file's size.
    put32(counts, 2 * 512 + 24, 5);
    put32(families, 1 * 512 + 28, 0xE48BFF59);
    // Wipes the closing magic number of block 2 and leaves its opening ones intact, so a check of
    // the block's start alone would miss it.
    put32(foreign, 2 * 512 + 508, 0);
    std::string huge = uf2_file(1);
    // The announced size is 4294967295 * 512 = 2199023255040 bytes. That doesn't fit in 32 bits,
    // so the product must be worked out in a wider type for the message to be right.
    put32(huge, 24, 0xFFFFFFFF);
    const std::string cut = "Nothing was written.";
    struct Case {
        std::string content, want;
    };
    // 1500 bytes end in the middle of a block, but 1024 are exactly two good blocks, so only the
    // announced count gives the cut away. Extra blocks at the end are refused just like missing
    // ones.
    const std::vector<Case> cases = {
        {whole, "uf2 x.uf2 2048"},
        {whole.substr(0, 1500),
         "x.uf2 is cut short or damaged: its first block announces 4 blocks (2048 bytes), but the "
         "file holds 1500 bytes. " +
             cut},
        {whole.substr(0, 1024),
         "x.uf2 is cut short or damaged: its first block announces 4 blocks (2048 bytes), but the "
         "file holds 1024 bytes. " +
             cut},
        {whole + uf2_file(1),
         "x.uf2 is cut short or damaged: its first block announces 4 blocks (2048 bytes), but the "
         "file holds 2560 bytes. " +
             cut},
        {huge,
         "x.uf2 is cut short or damaged: its first block announces 4294967295 blocks "
         "(2199023255040 bytes), but the file holds 512 bytes. " +
             cut},
        {missing, "x.uf2 is damaged: its blocks aren't numbered 0 to 3 once each. " + cut},
        {counts,
         "x.uf2 is damaged: its blocks disagree on how many blocks it has (4 and 5). " + cut},
        {families, "x.uf2 mixes blocks for different chips. " + cut},
        {foreign, "x.uf2 is damaged: its block 2 isn't a UF2 block. " + cut},
    };
    for (const auto& c : cases) {
        write_file(temp.path() / "x.uf2", c.content);
        EXPECT_EQ(run(file((temp.path() / "x.uf2").string())), c.want);
    }

    server.set("/fw/2.7.0/firmware-rak-2.7.0.mt.json",
               {200, R"({"version":"2.7.0","mcu":"nrf52840","files":[{"name":"f.uf2"}]})"});
    // The manifest gives neither a checksum nor a size for this file, so the shortened download
    // can be noticed only from its own blocks.
    server.set("/fw/2.7.0/f.uf2", {200, whole.substr(0, 1024)});
    EXPECT_EQ(run(release("rak"), ChipFamily::nrf52),
              "f.uf2 is cut short or damaged: its first block announces 4 blocks (2048 bytes), "
              "but the file holds 1024 bytes. " +
                  cut);
}

// A version goes into the release server's addresses and the firmware folder's names: every one
// goes through the version checker before any address is made from it.
TEST_F(Prepare, AVersionThatIsNotOneIsRefusedWithoutARequest) {
    for (const std::string& version :
         std::vector<std::string>{"2.7.0 ; rm -rf ~", "\u202e0.7.2", "2.7.0?x=1#y",
                                  std::string(10000, '9'), "2.8.0\u200b", "v"}) {
        // Shortened, or a failure would print all ten thousand digits.
        SCOPED_TRACE(version.substr(0, 20));
        // A board is named here, because a release request without one is refused for that reason
        // and would say nothing about the version.
        const FlashRequest r{"k", ReleaseSource{version}, InstallMode::Update, false, {}, "rak",
                             {}};
        const std::string got = run(r);
        // Two refusals are accepted: the text isn't a version, or it can't serve as a file name.
        EXPECT_TRUE(got.ends_with("isn't a firmware version (like 2.7.15)") ||
                    got.ends_with("can't be used as a file name"))
            << got;
    }
    // The count covers the whole loop, so a request made for just one of the versions would fail
    // it.
    EXPECT_EQ(server.total_hits(), 0);
}

TEST_F(Prepare, Releases) {
    EXPECT_EQ(run(release(std::nullopt)), "Choose which board this is first");
    // The missing board is noticed before the manifest is asked for.
    EXPECT_EQ(server.total_hits(), 0);

    // Split for the same reason as the factory literal above: the "a" of "app" is a hex digit and
    // would be drawn into the escape. The result is 4 bytes long, the size the manifest below
    // states.
    const std::string app =
                          "\xE9"
                          "app",
                      ota =
                          "\xE9"
                          "ota",
                      uf2 = uf2_file(2);
    // Computes the digests from the very bytes the server hands out, so changing a body keeps its
    // manifest entry in step. The stated size of 4 has to be changed by hand.
    auto md5 = [](const std::string& s) {
        return firmware_md5_hex(
            std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    // The loader's entry leaves out "bytes", which is why the expected text shows 0 for it. Its
    // address 0x650000 comes from the app1 partition.
    server.set("/fw/2.7.0/firmware-s3-2.7.0.mt.json",
               {200, fmt::format(R"({{"version":"2.7.0","mcu":"esp32s3","files":[
                 {{"name":"firmware-s3-2.7.0.bin","md5":"{}","bytes":4,"part_name":"app0"}},
                 {{"name":"mt-esp32s3-ota.bin","md5":"{}","part_name":"app1"}}],
                 "part":[{{"name":"app0","type":"app","subtype":"ota_0","offset":"0x10000","size":"1"}},
                         {{"name":"app1","type":"app","subtype":"ota_1","offset":"0x650000","size":"1"}}]}})",
                                 md5(app), md5(ota))});
    server.set("/fw/2.7.0/firmware-s3-2.7.0.bin", {200, app});
    server.set("/fw/2.7.0/mt-esp32s3-ota.bin", {200, ota});
    // An nRF52 radio with an ESP32 build takes the ESP32 road.
    EXPECT_EQ(run(release("s3"), ChipFamily::nrf52),
              "esp32 firmware-s3-2.7.0.bin@10000:firmware:4:md5 mt-esp32s3-ota.bin@650000:update "
              "loader:0:md5");
    // Each file's last event ends its share of the whole.
    auto last_with = [&](std::string_view message) {
        std::string found;
        for (const auto& e : events)
            if (e.find(message) != std::string::npos) found = e;
        return found;
    };
    // With two files each one gets half of the scale: the first ends at 50 percent and the second
    // at 100.
    EXPECT_NE(last_with("(1/2)").find(R"x("message":"Downloading firmware (1/2)","percent":50.0)x"),
              std::string::npos);
    EXPECT_NE(
        last_with("(2/2)").find(R"x("message":"Downloading update loader (2/2)","percent":100.0)x"),
        std::string::npos);
    // A failing second download ends the call.
    std::filesystem::remove(fw.folder / "2.7.0" / "mt-esp32s3-ota.bin");
    // The copy stored by the earlier run has just been removed, so the loader must be requested
    // again and meets this 500.
    server.set("/fw/2.7.0/mt-esp32s3-ota.bin", {500, "no"});
    EXPECT_EQ(run(release("s3"), ChipFamily::esp32),
              fmt::format("HTTP status server error (500 Internal Server Error) for url "
                          "({}/fw/2.7.0/mt-esp32s3-ota.bin)",
                          server.base()));

    // Three UF2 files are listed and the expected one is in the middle, so taking simply the first
    // or the last would fail. It is also the only one of the three given a body on the server.
    server.set(
        "/fw/2.7.0/firmware-rak-2.7.0.mt.json",
        {200,
         R"({"version":"2.7.0","mcu":"nrf52840","files":[{"name":"a.UF2"},{"name":"firmware-rak-2.7.0.uf2"},{"name":"b.uf2"}]})"});
    server.set("/fw/2.7.0/firmware-rak-2.7.0.uf2", {200, uf2});
    // Drops the ESP32 runs' events, so the last event checked below comes from this download.
    events.clear();
    EXPECT_EQ(run(release("rak"), ChipFamily::nrf52), "uf2 firmware-rak-2.7.0.uf2 1024");
    // Calling back() on an empty vector is undefined, so the test has to stop here if no event
    // came.
    ASSERT_FALSE(events.empty());
    // A single download has no "(1/2)" counter in its message and uses the whole scale up to 100.
    EXPECT_NE(events.back().find(R"x("message":"Downloading firmware","percent":100.0)x"),
              std::string::npos);
    // An ESP32 radio with an nRF52 build: the ESP32 plan, which fails.
    EXPECT_EQ(run(release("rak"), ChipFamily::esp32), "The manifest lists no app image");
    // The manifest itself reads, since an empty file list is allowed; the failure comes later,
    // when a UF2 file is looked for.
    server.set("/fw/2.7.0/firmware-nouf2-2.7.0.mt.json",
               {200, R"({"version":"2.7.0","mcu":"rp2040","files":[]})"});
    EXPECT_EQ(run(release("nouf2"), ChipFamily::rp2040), "This build has no UF2 file");
}

}  // namespace
}  // namespace vantrel::firmware
