/*
 * Checks the way from the system's mount table to the list of UF2 boot drives. The table is parsed
 * into FAT and exFAT volumes, each volume's INFO_UF2.TXT is read for a model and board id, and a
 * board family is guessed from them. Most tests run on a recorded table and folders in the
 * fixtures, with the scan fed by the parser's output; the rest use small inline texts or a
 * temporary folder.
 */
#include "discovery/uf2_drives.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vault/temp_folder.h"

namespace vantrel::discovery {
namespace {

using platform::MountedVolume;

const std::string kVolumes = std::string(VANTREL_DISCOVERY_FIXTURES) + "/volumes";

// Mount paths in the table must be absolute, but the fixtures lie wherever the sources are. The
// recorded table therefore holds @ROOT@, which is replaced here by the real folder so that the
// scan can open the files.
std::string fixture_mountinfo() {
    std::ifstream in(std::filesystem::path(VANTREL_DISCOVERY_FIXTURES) / "mountinfo");
    std::stringstream s;
    s << in.rdbuf();
    const std::string raw = s.str();
    const std::string_view marker = "@ROOT@";
    std::string text;
    std::size_t from = 0;
    for (auto at = raw.find(marker); at != std::string::npos; at = raw.find(marker, from)) {
        text.append(raw, from, at - from);
        text += kVolumes;
        from = at + marker.size();
    }
    // The text after the last marker, or the whole table if it has none.
    text.append(raw, from);
    return text;
}

TEST(Mountinfo, KeepsFatAndExfatMountsOfBlockDevices) {
    // The parser filters by file system and device only: /boot/efi stays although it is no board,
    // and the second mount of RPI-RP2 is kept as a row of its own.
    const std::vector<MountedVolume> expected = {
        {"/boot/efi", "/dev/nvme0n1p1"},       {kVolumes + "/RPI-RP2", "/dev/sdb1"},
        {kVolumes + "/NICE NANO", "/dev/sdc"}, {kVolumes + "/XIAO", "/dev/sdd1"},
        {kVolumes + "/BADTEXT", "/dev/sde1"},  {kVolumes + "/USBSTICK", "/dev/sdf1"},
        {kVolumes + "/RPI-RP2", "/dev/sdb1"},
    };
    EXPECT_EQ(platform::parse_mountinfo(fixture_mountinfo()), expected);
}

TEST(Mountinfo, ReadsTheTableFile) {
    const auto dir = std::filesystem::path(VANTREL_DISCOVERY_FIXTURES);
    auto volumes = platform::list_mounted_volumes(dir / "mountinfo");
    ASSERT_TRUE(volumes.ok());
    EXPECT_EQ(volumes->size(), 7u);
    // Read straight from the file, so the marker is still in place.
    EXPECT_EQ(volumes->at(2).mount_path, "@ROOT@/NICE NANO");
    EXPECT_FALSE(platform::list_mounted_volumes(dir / "no-such-table"));
}

TEST(Mountinfo, OctalEscapes) {
    // A backslash and exactly three octal digits make one byte: \040 is 4 * 8 = 32, a space, and
    // \303\251 gives the two UTF-8 bytes of one letter. Anything else stays as written, such as
    // \04 with too few digits or \089, since 8 is not octal.
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {R"(/media/a\040b)", "/media/a b"}, {R"(/x\011y\012z\134w)", "/x\ty\nz\\w"},
        {R"(/m\303\251)", "/m\xC3\xA9"},    {R"(/keep\x41\04)", R"(/keep\x41\04)"},
        {R"(/nine\089)", R"(/nine\089)"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::decode_mount_escapes(c.in), c.out) << c.in;
}

TEST(Uf2Scan, FixtureVolumesGiveTheExactDrives) {
    const auto drives = scan_uf2_drives(platform::parse_mountinfo(fixture_mountinfo()));
    // Seven volumes give three drives: RPI-RP2 is listed once despite its two mounts, and
    // /boot/efi, BADTEXT and USBSTICK yield nothing. XIAO shows that a drive counts without model
    // or board id; its label is the name of the mount folder.
    const std::vector<Uf2Drive> expected = {
        {"uf2:" + kVolumes + "/RPI-RP2", "RPI-RP2", "RPI-RP2", "Raspberry Pi RP2",
         kVolumes + "/RPI-RP2", "/dev/sdb1", BoardFamily::rp2040},
        {"uf2:" + kVolumes + "/NICE NANO", "NICE NANO", "nRF52840-nicenano", "nice!nano",
         kVolumes + "/NICE NANO", "/dev/sdc", BoardFamily::nrf52},
        {"uf2:" + kVolumes + "/XIAO", "XIAO", "", "", kVolumes + "/XIAO", "/dev/sdd1",
         BoardFamily::esp32},
    };
    EXPECT_EQ(drives, expected);
}

TEST(Uf2Scan, OversizedInfoFileAndInvalidMountBytes) {
    vault::testing::TempFolder tmp;
    const auto big = tmp.path() / "BIG";
    // The byte 0xff is not valid UTF-8. The info file has to be opened under the real name, while
    // the key, mount and label show U+FFFD (EF BF BD) in its place.
    const auto odd = tmp.path() / "odd\xff";
    std::filesystem::create_directories(big);
    std::filesystem::create_directories(odd);
    // The model line makes the file 11 bytes larger than the limit. The volume is dropped,
    // although its first line could be read.
    std::ofstream(big / "INFO_UF2.TXT") << "Model: Big\n" << std::string(kMaxInfoUf2Bytes, 'x');
    std::ofstream(odd / "INFO_UF2.TXT") << "Board-ID: RPI-RP2\n";
    const auto drives = scan_uf2_drives({{big.string(), "/dev/sdx"}, {odd.string(), "/dev/sdy"}});
    ASSERT_EQ(drives.size(), 1u);
    const std::string text = tmp.path().string() + "/odd\xEF\xBF\xBD";
    EXPECT_EQ(drives[0].key, "uf2:" + text);
    EXPECT_EQ(drives[0].mount, text);
    EXPECT_EQ(drives[0].label, "odd\xEF\xBF\xBD");
}

TEST(Uf2Scan, FailedVolumeListingGivesNoDrives) {
    EXPECT_TRUE(
        scan_uf2_drives([]() -> Result<std::vector<MountedVolume>> { return fail("no"); }).empty());
}

TEST(Uf2Info, ModelAndBoardIdLines) {
    // The expected pair is model, then board id. Names match only at the start of a line and in
    // exact case, the last of several Model lines wins, and the blank after the colon is optional.
    // Trimming covers Unicode blanks such as the em space (E2 80 83), not just ASCII.
    struct Case {
        std::string_view text;
        Uf2Info info;
    } cases[] = {
        {"Model: Raspberry Pi RP2\nBoard-ID: RPI-RP2\n", {"Raspberry Pi RP2", "RPI-RP2"}},
        {"Model: a\r\nModel: b\r\n", {"b", ""}},
        {" Model: no\nmodel: no\nBoard-Id: no\n", {"", ""}},
        {"Board-ID: x\nModel:y", {"y", "x"}},
        {"Model:\n", {"", ""}},
        {"Model: \xE2\x80\x83wide\xE2\x80\x83\n", {"wide", ""}},
        {"", {"", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_info_uf2(c.text), c.info) << c.text;
}

TEST(Uf2Info, FamilyGuess) {
    // Matching ignores case. "nrf" is preferred to "esp32" wherever the two stand in the text, so
    // "ESP32 before nrfx" is still nrf52.
    struct Case {
        std::string_view board_id, text;
        BoardFamily family;
    } cases[] = {
        {"RPI-RP2", "Model: Raspberry Pi RP2", BoardFamily::rp2040},
        {"", "nRF52840 and ESP32", BoardFamily::nrf52},
        {"", "ESP32 before nrfx", BoardFamily::nrf52},
        {"nRF5-x", "", BoardFamily::nrf52},
        {"", "RASPBERRY", BoardFamily::rp2040},
        {"ESP32-S3", "", BoardFamily::esp32},
        {"SAMD21", "Adafruit", BoardFamily::unknown},
        // The board id and text are joined by a space, never run together.
        {"rp", "2040", BoardFamily::unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uf2_family_guess(c.board_id, c.text), c.family) << c.board_id << "|" << c.text;
}

}  // namespace
}  // namespace vantrel::discovery
