// Firmware downloads and the catalogue against a loopback server: network first, the cached copy
// with one warning when the server fails, checksums, and cache files that are never left
// truncated or replaced by a bad download.
#include "firmware/downloads.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "firmware/catalogue.h"
#include "firmware/firmware_fixture.h"
#include "runtime/runtime.h"
#include "util/text.h"

namespace vantrel::firmware {
namespace {

using runtime::block_on;

const std::string kManifest =
    R"({"version":"2.7.0","mcu":"esp32s3","files":[{"name":"firmware-b-2.7.0.bin","md5":"x"}]})";

class Downloads : public testing::FirmwareTest {};

void put_le32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// An ESP32 image with segments of these sizes, its checksum and, when asked, its SHA-256 digest.
std::string esp32_image(const std::vector<std::size_t>& segments, bool digest) {
    std::string b(24, '\0');
    b[0] = static_cast<char>(0xE9);
    b[1] = static_cast<char>(segments.size());
    b[23] = digest ? 1 : 0;
    std::uint8_t checksum = 0xEF;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::string header(8, '\0');
        put_le32(header, 0, 0x3F400020 + static_cast<std::uint32_t>(i) * 0x100000);
        put_le32(header, 4, static_cast<std::uint32_t>(segments[i]));
        b += header;
        for (std::size_t k = 0; k < segments[i]; ++k) {
            const auto c = static_cast<std::uint8_t>(k * 7 + i * 31 + 3);
            b.push_back(static_cast<char>(c));
            checksum ^= c;
        }
    }
    while (b.size() % 16 != 15) b.push_back('\0');
    b.push_back(static_cast<char>(checksum));
    if (digest) {
        unsigned char d[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(b.data()), b.size());
        b.append(reinterpret_cast<const char*>(d), sizeof d);
    }
    return b;
}

// A UF2 image of `count` blocks for the nRF52840.
std::string uf2_blocks(std::uint32_t count) {
    std::string b(std::size_t{count} * 512, '\0');
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = std::size_t{i} * 512;
        put_le32(b, at, 0x0A324655);
        put_le32(b, at + 4, 0x9E5D5157);
        put_le32(b, at + 8, 0x2000);
        put_le32(b, at + 20, i);
        put_le32(b, at + 24, count);
        put_le32(b, at + 28, 0xADA52840);
        put_le32(b, at + 508, 0x0AB16F30);
    }
    return b;
}

TEST_F(Downloads, ManifestNetworkFirstThenCachedCopy) {
    const std::string path = "/fw/2.7.0/firmware-b-2.7.0.mt.json";
    server.set(path, {200, kManifest});
    // Leading "v"s are trimmed from address and cache name alike.
    for (const char* version : {"v2.7.0", "vv2.7.0", "2.7.0"}) {
        auto m = block_on(download_firmware(fw, version, "b"));
        ASSERT_TRUE(m.ok()) << m.message();
        EXPECT_EQ(m->mcu, "esp32s3");
    }
    EXPECT_EQ(server.hits(path), 3);
    EXPECT_EQ(read_file(fw.folder / "b-2.7.0.mt.json"), kManifest);
    EXPECT_TRUE(warns->taken().empty());

    // A body that isn't a manifest is a failed fetch: the cached copy, one warning, unreplaced.
    server.set(path, {200, "<html>"});
    auto m = block_on(download_firmware(fw, "2.7.0", "b"));
    ASSERT_TRUE(m.ok()) << m.message();
    const auto lines = warns->taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              fmt::format("{}{} unavailable (expected value at line 1 column 1); using cached copy",
                          server.base(), path));
    EXPECT_EQ(read_file(fw.folder / "b-2.7.0.mt.json"), kManifest);

    // No usable cache: the network failure, never the cache's.
    write_file(fw.folder / "b-2.7.0.mt.json", "{broken");
    server.set(path, {404, "no"});
    m = block_on(download_firmware(fw, "2.7.0", "b"));
    EXPECT_EQ(m.message(),
              fmt::format("No b build in firmware 2.7.0 (HTTP status client error (404 Not "
                          "Found) for url ({}{}))",
                          server.base(), path));
    EXPECT_TRUE(warns->taken().empty());
    // An upper-case V stays, and a version doesn't begin with it.
    server.set("/fw/V2.7.0/firmware-b-V2.7.0.mt.json", {200, kManifest});
    EXPECT_EQ(block_on(download_firmware(fw, "V2.7.0", "b")).message(),
              "\"V2.7.0\" isn't a firmware version (like 2.7.15)");
    EXPECT_EQ(server.hits("/fw/V2.7.0/firmware-b-V2.7.0.mt.json"), 0);
}

TEST_F(Downloads, NamesMustBeOnePathComponent) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2.7.0", "../b"}, {"2.7.0", "a\\b"}, {"2.7.0", ".."},  {"2.7.0", ""},
        {"2.7.0", "C:b"},  {"2.7/0", "b"},    {"2.7.0\n", "b"}, {"v", "b"},
    };
    for (const auto& [version, board] : cases) {
        auto m = block_on(download_firmware(fw, version, board));
        ASSERT_FALSE(m.ok()) << version << " " << board;
        EXPECT_TRUE(m.message().ends_with("can't be used as a file name") ||
                    m.message().ends_with("isn't a firmware version (like 2.7.15)"))
            << m.message();
        EXPECT_EQ(m.message().find('\n'), std::string::npos) << m.message();
    }
    auto f = block_on(download_firmware_file(fw, "2.7.0", {"../../x.bin", {}, {}, {}}, {}));
    EXPECT_EQ(f.message(), "The file name \"../../x.bin\" can't be used as a file name");
    EXPECT_EQ(server.total_hits(), 0);
}

TEST_F(Downloads, FilesAreCheckedAndCachedWhole) {
    const std::string body(3000, 'z');
    const std::string md5 = firmware_md5_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    const auto cached = fw.folder / "2.7.0" / "app.bin";
    const std::string path = "/fw/2.7.0/app.bin";
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    auto record = [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); };

    // Declared length missing: the entry's size is the total.
    server.set(path, {200, body, false});
    std::string upper = md5;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    auto got = block_on(download_firmware_file(fw, "v2.7.0", {"app.bin", upper, 3000, {}}, record));
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got->size(), 3000u);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{3000, 3000}));
    EXPECT_EQ(read_file(cached), body);

    // A matching cached copy: no request, one progress call (size, size).
    calls.clear();
    got = block_on(download_firmware_file(fw, "2.7.0", {"app.bin", md5, {}, {}}, record));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(server.hits(path), 1);
    EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3000, 3000}}));

    // A download that fails its checksum leaves the cached copy byte for byte.
    server.set(path, {200, std::string(3000, 'y')});
    const std::string other_md5(32, '0');
    got = block_on(download_firmware_file(fw, "2.7.0", {"app.bin", other_md5, {}, {}}, {}));
    EXPECT_EQ(got.message(),
              "app.bin failed its checksum. The download was corrupted or tampered with; nothing "
              "was flashed.");
    EXPECT_EQ(read_file(cached), body);
    // An md5 of another length never matches, from the cache or the network.
    got = block_on(download_firmware_file(fw, "2.7.0", {"app.bin", md5 + "0", {}, {}}, {}));
    EXPECT_TRUE(got.message().starts_with("app.bin failed its checksum."));

    // Without an md5 the cached copy is taken as it is.
    got = block_on(download_firmware_file(fw, "2.7.0", {"app.bin", {}, {}, {}}, {}));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), 3000u);
}

// An error page is not the file: its body makes no progress, so no "Downloading firmware" step
// reaches 100 % before the error.
TEST_F(Downloads, AnErrorPageMakesNoProgress) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    auto record = [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); };
    for (const int status : {404, 500}) {
        SCOPED_TRACE(status);
        server.set("/fw/2.7.0/gone.bin", {status, std::string(5000, 'e')});
        auto got =
            block_on(download_firmware_file(fw, "2.7.0", {"gone.bin", {}, 5000, {}}, record));
        EXPECT_FALSE(got.ok());
        EXPECT_TRUE(calls.empty()) << calls.size();
    }
}

TEST_F(Downloads, ACutDownloadLeavesNoFileUnderTheFinalName) {
    const std::string body(200000, 'q');
    server.set("/fw/2.7.0/cut.bin", {200, body, true, 100000});
    auto got = block_on(download_firmware_file(fw, "2.7.0", {"cut.bin", {}, {}, {}}, {}));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(
        got.message().ends_with(fmt::format("for url ({}/fw/2.7.0/cut.bin)", server.base())))
        << got.message();
    EXPECT_FALSE(std::filesystem::exists(fw.folder / "2.7.0" / "cut.bin"));
    for (const auto& entry : std::filesystem::directory_iterator(fw.folder / "2.7.0"))
        ADD_FAILURE() << "left behind: " << entry.path();
    // An older copy that no longer matches stays as it was when the new one is cut off.
    write_file(fw.folder / "2.7.0" / "cut.bin", "old");
    got = block_on(
        download_firmware_file(fw, "2.7.0", {"cut.bin", std::string(32, 'a'), {}, {}}, {}));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(read_file(fw.folder / "2.7.0" / "cut.bin"), "old");
    // A body past the bound is refused by its name.
    fw.max_file_bytes = 150000;
    server.set("/fw/2.7.0/big.bin", {200, body});
    got = block_on(download_firmware_file(fw, "2.7.0", {"big.bin", {}, {}, {}}, {}));
    EXPECT_EQ(got.message(), "big.bin is too large");
}

// A body that ends early yet looks whole to the client (a Content-Length or a chunked end that
// matches what was sent, or an end at the close) is held against the manifest's size: refused
// with a sentence, never cached; a cached copy of the wrong size is fetched again.
TEST_F(Downloads, ABodyShorterThanTheManifestSaysIsRefusedAndNotCached) {
    const std::string whole(300001, 'w');
    const std::string cut = whole.substr(0, 150000);
    sim::HttpRoute until_close{200, whole, false, 150000};
    until_close.until_close = true;
    const std::vector<sim::HttpRoute> routes = {{200, cut}, {200, cut, false}, until_close};
    const auto cached = fw.folder / "2.7.0" / "img.bin";
    const ManifestFile entry{"img.bin", {}, 300001, {}};
    for (const auto& route : routes) {
        server.set("/fw/2.7.0/img.bin", route);
        // The progress counts against the manifest's size, so a cut body never shows as whole.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
        auto record = [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); };
        auto got = block_on(download_firmware_file(fw, "2.7.0", entry, record));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.message(),
                  "img.bin came to 150000 bytes, but the manifest says 300001. The download was "
                  "cut short or the file was changed; nothing was kept.");
        EXPECT_FALSE(std::filesystem::exists(cached));
        ASSERT_FALSE(calls.empty());
        for (const auto& [done, total] : calls) EXPECT_EQ(total, 300001u) << done;
        EXPECT_EQ(calls.back().first, 150000u);
    }
    write_file(cached, cut);
    server.set("/fw/2.7.0/img.bin", {200, whole});
    auto got = block_on(download_firmware_file(fw, "2.7.0", entry, {}));
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got->size(), whole.size());
    EXPECT_EQ(read_file(cached), whole);
    EXPECT_EQ(server.hits("/fw/2.7.0/img.bin"), 4);
}

// A file the manifest gives neither a size nor an MD5 sum for, served without a length and cut
// part way, is held against what it tells of itself: an ESP32 image's segments, checksum and
// digest (a factory image's app at 0x10000 too), a UF2 file's count of blocks. Refused with a
// sentence and never cached; a cached copy that fails is fetched again. A file that tells
// nothing of itself (a filesystem image) is taken as it is.
TEST_F(Downloads, AFileNothingVouchesForIsHeldAgainstWhatItTellsOfItself) {
    const std::string app = esp32_image({100000, 100000, 99900}, true);
    std::string factory = esp32_image({20000}, true);
    factory.resize(0x10000, '\xff');
    factory += app;
    std::string damaged = app;
    damaged[5000] ^= 0x20;  // twice the same bit: the checksum holds, the digest doesn't
    damaged[5001] ^= 0x20;
    const std::string uf2 = uf2_blocks(600);
    struct Case {
        std::string name, whole;
        std::size_t cut;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"firmware-b.bin", app, 150000,
         "firmware-b.bin is cut short: its ESP32 image at 0x0 goes on past the file's end (150000 "
         "bytes). The download was cut off or the file was changed; nothing was kept."},
        {"firmware-b.factory.bin", factory, 150000,
         "firmware-b.factory.bin is cut short: its ESP32 image at 0x10000 goes on past the file's "
         "end (150000 bytes). The download was cut off or the file was changed; nothing was "
         "kept."},
        {"bleota.bin", damaged, damaged.size(),
         "bleota.bin is damaged: in its ESP32 image at 0x0, the SHA-256 digest doesn't match the "
         "contents. The download was corrupted or the file was changed; nothing was kept."},
        {"firmware-b.uf2", uf2, 150016,
         "firmware-b.uf2 is cut short or damaged: its first block announces 600 blocks (307200 "
         "bytes), but the file holds 150016 bytes. Nothing was written."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/fw/2.7.0/" + c.name;
        const auto cached = fw.folder / "2.7.0" / c.name;
        sim::HttpRoute until_close{200, c.whole.substr(0, c.cut), false};
        until_close.until_close = true;
        for (const auto& route :
             {sim::HttpRoute{200, c.whole.substr(0, c.cut), false}, until_close}) {
            server.set(path, route);
            auto got = block_on(download_firmware_file(fw, "2.7.0", {c.name, {}, {}, {}}, {}));
            EXPECT_EQ(got.message(), c.error);
            EXPECT_FALSE(std::filesystem::exists(cached));
        }
        if (c.cut == c.whole.size()) continue;
        write_file(cached, c.whole.substr(0, c.cut));
        server.set(path, {200, c.whole, false});
        auto got = block_on(download_firmware_file(fw, "2.7.0", {c.name, {}, {}, {}}, {}));
        ASSERT_TRUE(got.ok()) << got.message();
        EXPECT_EQ(got->size(), c.whole.size());
        EXPECT_EQ(read_file(cached), c.whole);
    }
    const std::string filesystem(150000, '\x5a');
    server.set("/fw/2.7.0/littlefs-b.bin", {200, filesystem, false});
    auto got = block_on(download_firmware_file(fw, "2.7.0", {"littlefs-b.bin", {}, {}, {}}, {}));
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got->size(), filesystem.size());
}

// A server that goes quiet part way ends the download after the stall limit with how far it
// came, and nothing is cached.
TEST_F(Downloads, AStalledDownloadSaysWhereItStopped) {
    fw.timing.stall = std::chrono::milliseconds(300);
    sim::HttpRoute stalls{200, std::string(5000, 's')};
    stalls.stall_after = 2000;
    server.set("/fw/2.7.0/app.bin", stalls);
    auto got = block_on(download_firmware_file(fw, "2.7.0", {"app.bin", {}, {}, {}}, {}));
    EXPECT_EQ(got.message(),
              fmt::format("The download of {}/fw/2.7.0/app.bin stopped at 2000 of 5000 bytes: the "
                          "server sent nothing more for 0.3 seconds. Nothing was kept.",
                          server.base()));
    EXPECT_FALSE(std::filesystem::exists(fw.folder / "2.7.0" / "app.bin"));
}

TEST_F(Downloads, CatalogueWithCacheFallback) {
    const std::string list =
        R"({"releases":{"stable":[{"id":"v2.7.0","title":"B","extra":1},{"id":"v2.6.0","title":"A","releaseNotes":null,"pageUrl":"u"}],"alpha":[]}})";
    server.set("/api/github/firmware/list", {200, list});
    auto releases = block_on(firmware_releases(fw));
    ASSERT_TRUE(releases.ok()) << releases.message();
    EXPECT_EQ(release_list_json(*releases).text,
              R"({"stable":[{"id":"v2.7.0","title":"B","pageUrl":null,"releaseNotes":null},)"
              R"({"id":"v2.6.0","title":"A","pageUrl":"u","releaseNotes":null}],"alpha":[]})");
    EXPECT_EQ(read_file(fw.folder / "releases.json"), list);

    server.set("/api/github/firmware/list", {200, R"({"releases":{"stable":[]}})"});
    releases = block_on(firmware_releases(fw));
    ASSERT_TRUE(releases.ok());
    EXPECT_EQ(releases->stable.size(), 2u);
    ASSERT_EQ(warns->taken().size(), 1u);
    EXPECT_EQ(read_file(fw.folder / "releases.json"), list);
    std::filesystem::remove(fw.folder / "releases.json");
    releases = block_on(firmware_releases(fw));
    EXPECT_EQ(releases.message(), "missing field `alpha`");

    // Targets: "v" trimmed in the address and the cache name; separators refused unasked.
    server.set(
        "/fw/2.7.15/firmware-2.7.15.json",
        {200, R"({"version":"2.7.15","targets":[{"board":"tbeam","platform":"esp32","x":1}]})"});
    auto targets = block_on(release_targets(fw, "vv2.7.15"));
    ASSERT_TRUE(targets.ok()) << targets.message();
    EXPECT_EQ(release_targets_json(*targets).text, R"([{"board":"tbeam","platform":"esp32"}])");
    EXPECT_TRUE(std::filesystem::exists(fw.folder / "release-2.7.15.json"));
    const int before = server.total_hits();
    // An empty version, or one of "v"s only, is no version: nothing is asked for.
    for (const char* empty : {"", "vv"})
        EXPECT_EQ(block_on(release_targets(fw, empty)).message(),
                  "\"\" isn't a firmware version (like 2.7.15)")
            << empty;
    EXPECT_FALSE(std::filesystem::exists(fw.folder / "release-.json"));
    EXPECT_FALSE(block_on(release_targets(fw, "2.7/15")).ok());
    EXPECT_FALSE(block_on(release_targets(fw, "..\\x")).ok());
    EXPECT_FALSE(block_on(release_targets(fw, "2.7\n")).ok());
    // Anything but a version is refused before an address is made, and shown cut.
    const auto huge = block_on(release_targets(fw, std::string(10 << 20, 'F')));
    EXPECT_EQ(huge.message(),
              "\"" + std::string(64, 'F') + "\u2026\" isn't a firmware version (like 2.7.15)");
    for (const char* bad : {"x2.7", "2.7 15", "2.7%2F15", "2.7.15.\u00e9"})
        EXPECT_EQ(block_on(release_targets(fw, bad)).message(),
                  "\"" + one_line(bad) + "\" isn't a firmware version (like 2.7.15)")
            << bad;
    EXPECT_TRUE(
        block_on(release_targets(fw, "v2.7.15.567b8ea-alpha")).message().find("isn't a firmware") ==
        std::string::npos);
    EXPECT_EQ(server.total_hits(), before + 1);
}

TEST_F(Downloads, HardwareListFallsBackToTheShippedCopy) {
    const std::string path = "/api/resource/deviceHardware";
    const std::string one =
        R"([{"hwModel":4,"hwModelSlug":"TBEAM","platformioTarget":"tbeam","architecture":"esp32","displayName":"T-Beam","extra":1}])";
    const std::string want =
        R"([{"hwModel":4,"hwModelSlug":"TBEAM","platformioTarget":"tbeam","architecture":"esp32","displayName":"T-Beam",)"
        R"("activelySupported":false,"supportLevel":null,"requiresDfu":null,"partitionScheme":null,"hasMui":null,"hasInkHud":null,"tags":[]}])";
    fw.resources = temp.path() / "resources";
    write_file(fw.resources / "device-hardware.json", one);
    // Service unusable, no cache: the shipped list, no cache file, nothing logged.
    EXPECT_EQ(hardware_list_json(block_on(hardware_list(fw))).text, want);
    EXPECT_FALSE(std::filesystem::exists(fw.folder / "hardware.json"));
    EXPECT_TRUE(warns->taken().empty());
    std::filesystem::remove(fw.resources / "device-hardware.json");
    EXPECT_EQ(hardware_list_json(block_on(hardware_list(fw))).text, "[]");

    // One unreadable record spoils the document.
    struct Case {
        std::string field;
        bool reads;
    };
    for (const auto& c : std::vector<Case>{{R"("activelySupported":null)", false},
                                           {R"("tags":null)", false},
                                           {R"("supportLevel":2.5)", false},
                                           {R"("supportLevel":4294967296)", false},
                                           {R"("supportLevel":3,"tags":["a"],"hasMui":true)", true},
                                           {R"("supportLevel":null)", true}}) {
        const std::string doc = one.substr(0, one.size() - 2) + "," + c.field + "}]";
        EXPECT_EQ(read_hardware_list(doc).ok(), c.reads) << c.field;
    }
    server.set(path, {200, one});
    EXPECT_EQ(hardware_list_json(block_on(hardware_list(fw))).text, want);
    EXPECT_EQ(read_file(fw.folder / "hardware.json"), one);
    server.set(path, {503, ""});
    EXPECT_EQ(hardware_list_json(block_on(hardware_list(fw))).text, want);
    const auto lines = warns->taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], fmt::format("{}{} unavailable (HTTP status server error (503 Service "
                                    "Unavailable) for url ({}{})); using cached copy",
                                    server.base(), path, server.base(), path));
}

TEST_F(Downloads, TheShippedHardwareListReads) {
    auto list = read_hardware_list(read_file(VANTREL_SHIPPED_HARDWARE));
    ASSERT_TRUE(list.ok()) << list.message();
    EXPECT_FALSE(list->empty());
}

TEST(FirmwareFolder, NeverASharedFolder) {
    vault::testing::TempFolder temp;
    auto env = [&](std::map<std::string, std::string> vars) {
        return [vars](std::string_view name) -> std::optional<std::string> {
            auto it = vars.find(std::string(name));
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    };
    EXPECT_EQ(resolve_firmware_folder(temp.path(), env({})), temp.path() / "firmware");
    EXPECT_EQ(
        resolve_firmware_folder(std::nullopt, env({{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}})),
        std::filesystem::path("/c/vantrel/firmware"));
    EXPECT_EQ(
        resolve_firmware_folder(std::nullopt, env({{"XDG_CACHE_HOME", "rel"}, {"HOME", "/h"}})),
        std::filesystem::path("/h/.cache/vantrel/firmware"));
    const auto last = resolve_firmware_folder(std::nullopt, env({}));
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.parent_path().filename(), fmt::format("vantrel-{}", ::geteuid()));
    struct stat st {};
    ASSERT_EQ(::lstat(last.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vantrel::firmware
