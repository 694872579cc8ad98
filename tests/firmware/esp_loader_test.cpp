// ESP32 serial flashing: the SLIP framing, the progress scale, and our bootloader client against
// the simulated chip on an in-process port whose DTR and RTS reach its reset circuit.
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include <random>

#include <nlohmann/json.hpp>

#include "firmware/downloads.h"
#include "firmware/esp32_road.h"
#include "firmware/esp_protocol.h"
#include "platform/flash_port.h"
#include "sim/esp_rom_sim.h"

namespace vantrel::firmware {
namespace {

using namespace std::chrono_literals;

Bytes noise(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(size);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

TEST(Slip, FramesRoundTripThroughBootTextAndSplitReads) {
    const std::vector<std::uint8_t> packet = {0x01, 0xC0, 0x02, 0xDB, 0xDB, 0xDC, 0xC0};
    std::vector<std::uint8_t> wire = {'b', 'o', 'o', 't', '\r', '\n'};
    esp::slip_encode(packet, wire);
    EXPECT_EQ(std::count(wire.begin() + 7, wire.end() - 1, esp::kSlipEnd), 0);
    esp::slip_encode(std::vector<std::uint8_t>{0x05}, wire);
    esp::SlipDecoder decoder;
    std::vector<esp::SlipDecoder::Piece> pieces;
    for (std::uint8_t b : wire)
        for (auto& p : decoder.feed(std::span(&b, 1))) pieces.push_back(std::move(p));
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_FALSE(pieces[0].frame);
    EXPECT_EQ(std::string(pieces[0].bytes.begin(), pieces[0].bytes.end()), "boot\r\n");
    EXPECT_TRUE(pieces[1].frame);
    EXPECT_EQ(pieces[1].bytes, packet);
    EXPECT_EQ(pieces[2].bytes, (std::vector<std::uint8_t>{0x05}));
}

TEST(PaddedToWord, AddsOneToThreeBytesOfFF) {
    EXPECT_TRUE(padded_to_word({}).empty());
    EXPECT_EQ(padded_to_word({1}), (Bytes{1, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(padded_to_word({1, 2, 3, 4}), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(padded_to_word({1, 2, 3, 4, 5, 6, 7}), (Bytes{1, 2, 3, 4, 5, 6, 7, 0xFF}));
}

// Records "flash" events as (message, percent).
struct EventRecorder {
    std::vector<std::pair<std::string, std::optional<float>>> seen;
    EventSink sink() {
        return EventSink([this](std::string_view, JsonPayload payload) {
            auto j = nlohmann::json::parse(std::get<JsonText>(payload).text);
            seen.emplace_back(
                j["message"].get<std::string>(),
                j["percent"].is_null() ? std::nullopt : std::optional(j["percent"].get<float>()));
        });
    }
};

TEST(FlashProgressScale, SpreadsOneScaleOverTheSegments) {
    EventRecorder r;
    FlashProgress p(r.sink(), {"firmware", "update loader", "filesystem"});
    p.on_segment_start(0, 0);  // a total of 0 counts as 1
    p.on_blocks_written(1);
    p.on_check_start();
    p.on_segment_done(false);
    p.on_segment_start(0x260000, 4);
    p.on_blocks_written(2);
    p.on_check_start();
    p.on_segment_done(false);
    p.on_segment_start(0x300000, 2);
    p.on_blocks_written(2);
    p.on_check_start();
    p.on_segment_done(false);
    p.on_blocks_written(9);  // past the end: no label, capped at 100
    const std::vector<std::pair<std::string, float>> want = {
        {"Writing firmware", 0.0f},
        {"Writing firmware", 33.333f},
        {"Checking what was written", 33.333f},
        {"Writing update loader", 33.333f},
        {"Writing update loader", 50.0f},
        {"Checking what was written", 66.667f},
        {"Writing filesystem", 66.667f},
        {"Writing filesystem", 100.0f},
        {"Checking what was written", 100.0f},
        {"Writing ", 100.0f},
    };
    ASSERT_EQ(r.seen.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(r.seen[i].first, want[i].first) << i;
        ASSERT_TRUE(r.seen[i].second);
        EXPECT_NEAR(*r.seen[i].second, want[i].second, 0.01) << i;
    }
}

struct EspLoaderTest : ::testing::Test {
    EspLoaderTiming timing() {
        EspLoaderTiming t;
        t.reset_hold = t.boot_hold = t.baud_settle = 0ms;
        t.sync_wait = 20ms;
        t.sync_attempts = 2;
        t.connect_attempts = 1;
        return t;
    }
    Result<std::unique_ptr<EspLoader>> connect(sim::EspRomSim& chip, bool reset,
                                               std::optional<std::uint32_t> baud = 460800) {
        EspConnectOptions o;
        o.reset = reset;
        o.baud = baud;
        return EspLoader::connect(std::make_unique<sim::EspSimPort>(chip, 500ms, clock), o, clock,
                                  timing());
    }
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    Esp32Images images(std::vector<std::pair<std::uint32_t, std::size_t>> parts) {
        const char* labels[] = {"firmware", "update loader", "filesystem"};
        Esp32Images out;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // Appended rather than `"f" + std::to_string(i)`, which g++ 12 at -O3 takes for an
            // overflowing copy (-Wstringop-overflow, a false positive).
            std::string name = "f";
            name += std::to_string(i);
            out.parts.push_back(
                Esp32Part{PlannedImage{ManifestFile{std::move(name), {}, {}, {}}, labels[i % 3],
                                       parts[i].first},
                          noise(parts[i].second, static_cast<std::uint32_t>(i + 1))});
        }
        return out;
    }
    EventRecorder events;
};

// The automatic reset: a running radio is put into download mode through DTR and RTS, written,
// checked, and started again.
TEST_F(EspLoaderTest, ResetsARunningRadioWritesChecksAndRestartsIt) {
    sim::EspSimConfig config;
    config.starts_in_download_mode = false;
    sim::EspRomSim chip(config);
    auto flasher = connect(chip, true);
    ASSERT_TRUE(flasher.ok()) << flasher.message();
    EXPECT_EQ((*flasher)->chip(), "esp32");
    EXPECT_EQ((*flasher)->baud(), 460800u);
    EXPECT_EQ(chip.resets(), 1u);

    const auto segs = images({{0x0, 5000}, {0x260000, 3001}, {0x300000, 2048}});
    auto written = write_esp32_image(events.sink(), segs, std::move(*flasher), InstallMode::Update);
    ASSERT_TRUE(written.ok()) << written.message();
    for (const auto& part : segs.parts)
        EXPECT_EQ(chip.flash(part.image.offset, part.bytes.size()), part.bytes);
    EXPECT_EQ(chip.flash(0x260000 + 3001, 3), (std::vector<std::uint8_t>(3, 0xFF)));
    EXPECT_EQ(chip.mode(), sim::EspRomSim::Mode::app);
    EXPECT_EQ(chip.refusals(), 0u);
    const auto speeds = chip.speeds_seen();
    EXPECT_EQ(speeds.front(), 115200u);
    EXPECT_EQ(speeds.back(), 460800u);

    ASSERT_FALSE(events.seen.empty());
    EXPECT_EQ(events.seen.front(),
              (std::pair<std::string, std::optional<float>>{"Writing firmware", 0.0f}));
    EXPECT_EQ(events.seen.back(), (std::pair<std::string, std::optional<float>>{
                                      "Written and checked. Restarting the radio.", 100.0f}));
    std::size_t checks = 0, rechecks = 0;
    for (const auto& [message, percent] : events.seen) {
        checks += message == "Checking what was written";
        rechecks += message == "Checking every image again";
    }
    EXPECT_EQ(checks, 3u);
    EXPECT_EQ(rechecks, 1u);
}

// The ROM has no chip erase: a full install erases through a FLASH_BEGIN over the whole flash,
// so an old firmware is gone and the flash holds the new images and nothing else.
TEST_F(EspLoaderTest, AFullInstallErasesTheWholeFlashThroughTheRom) {
    sim::EspSimConfig config;
    config.initial_fill = 0x00;  // an old firmware everywhere
    sim::EspRomSim chip(config);
    auto flasher = connect(chip, false);
    ASSERT_TRUE(flasher.ok()) << flasher.message();
    const auto segs = images({{0x1000, 5000}, {0x10000, 3001}});
    auto written = write_esp32_image(events.sink(), segs, std::move(*flasher), InstallMode::Full);
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_TRUE(chip.erased());
    EXPECT_EQ(chip.refusals(), 0u);
    std::vector<std::uint8_t> want(config.flash_size, 0xFF);
    for (const auto& part : segs.parts)
        std::copy(part.bytes.begin(), part.bytes.end(), want.begin() + part.image.offset);
    EXPECT_TRUE(chip.flash(0, config.flash_size) == want);
    EXPECT_EQ(events.seen.front(),
              (std::pair<std::string, std::optional<float>>{
                  "Erasing the radio's flash (4 MiB; this can take up to a minute)", 0.0f}));
}

// The ROM knows only its own commands; those of a stub loader get status 1, error 0x05.
TEST(EspRomSimulator, RefusesTheStubLoadersCommands) {
    sim::EspRomSim chip;
    (void)chip.take_output();
    for (std::uint8_t op = 0xD0; op <= 0xD3; ++op) {
        std::vector<std::uint8_t> wire;
        esp::slip_encode(esp::command_packet(op, {}), wire);
        chip.receive(wire, 115200);
        esp::SlipDecoder decoder;
        const auto pieces = decoder.feed(chip.take_output());
        ASSERT_EQ(pieces.size(), 1u) << int(op);
        auto r = esp::parse_response(pieces[0].bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->op, op);
        ASSERT_GE(r->data.size(), 2u);
        EXPECT_EQ(r->data[0], 1);
        EXPECT_EQ(r->data[1], esp::kInvalidMessage);
    }
}

// The flash's size comes from its id: SPI_SET_PARAMS gets it, and an image past the chip's end
// is refused before anything is written. An id that says nothing leaves the largest size.
TEST_F(EspLoaderTest, TakesTheFlashSizeFromItsIdAndRefusesAnImagePastTheEnd) {
    struct Case {
        std::size_t flash_size;
        std::optional<std::uint32_t> id;
        std::uint32_t claimed;
    };
    for (const Case& c : std::vector<Case>{{4u << 20, std::nullopt, 4u << 20},
                                           {8u << 20, std::nullopt, 8u << 20},
                                           {4u << 20, 0xFFFFFFFF, 16u << 20}}) {
        sim::EspSimConfig config;
        config.flash_size = c.flash_size;
        config.flash_id = c.id;
        sim::EspRomSim chip(config);
        auto flasher = connect(chip, false);
        ASSERT_TRUE(flasher.ok()) << flasher.message();
        EXPECT_EQ((*flasher)->flash_size(), c.claimed);
        EXPECT_EQ(chip.claimed_flash_size(), c.claimed);
    }
    sim::EspRomSim chip;
    auto flasher = connect(chip, false);
    ASSERT_TRUE(flasher.ok()) << flasher.message();
    auto written = write_esp32_image(events.sink(), images({{0x1000, 100}, {0x3FF000, 8192}}),
                                     std::move(*flasher), InstallMode::Full);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.message(),
              "The update loader image at 0x3FF000 (8192 bytes) ends past the end of the radio's "
              "4 MiB flash, so nothing was written.");
    const auto ops = chip.ops_seen();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), esp::kFlashDeflBegin), 0);
    EXPECT_FALSE(chip.erased());
}

// A flash whose id tells no size: a full install erases only what it writes (the ROM refuses
// an erase past the chip's end), and the owner hears that the end couldn't be checked.
TEST_F(EspLoaderTest, AFlashWithoutASizeIsErasedOnlyWhereWritten) {
    sim::EspSimConfig config;
    config.flash_id = 0xFFFFFF;  // nothing on the line: the id reads all ones
    config.initial_fill = 0x00;
    sim::EspRomSim chip(config);
    auto flasher = connect(chip, false);
    ASSERT_TRUE(flasher.ok()) << flasher.message();
    EXPECT_FALSE((*flasher)->flash_size_known());
    const auto segs = images({{0x1000, 5000}, {0x10000, 3001}});
    auto written = write_esp32_image(events.sink(), segs, std::move(*flasher), InstallMode::Full);
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(chip.refusals(), 0u);
    EXPECT_FALSE(chip.erased());
    for (const auto& part : segs.parts)
        EXPECT_EQ(chip.flash(part.image.offset, part.bytes.size()), part.bytes);
    EXPECT_EQ(chip.flash(0x100000, 4), (std::vector<std::uint8_t>(4, 0x00)));
    EXPECT_EQ(events.seen.front(),
              (std::pair<std::string, std::optional<float>>{
                  "The radio's flash didn't tell its size, so the end of the flash couldn't be "
                  "checked and only the parts being written are erased.",
                  0.0f}));
    EXPECT_EQ(*written,
              "The radio's chip didn't tell its flash size, so only the parts written were "
              "erased: old settings and files may still be on the radio.");
}

// A flash whose id tells no size, with the board's partitions known: a full install erases up
// to where they end, so no old sector stays behind, and an image past that end is refused
// before the bootloader is touched. The outcome says the chip's size couldn't be read.
TEST_F(EspLoaderTest, WithoutASizeTheBoardsPartitionsBoundTheEraseAndTheCheck) {
    sim::EspSimConfig config;
    config.flash_id = 0xFFFFFF;
    config.initial_fill = 0x00;  // an old image everywhere
    {
        sim::EspRomSim chip(config);
        auto flasher = connect(chip, false);
        ASSERT_TRUE(flasher.ok()) << flasher.message();
        auto segs = images({{0x1000, 5000}, {0x10000, 3001}});
        segs.layout_end = 4u << 20;
        auto written =
            write_esp32_image(events.sink(), segs, std::move(*flasher), InstallMode::Full);
        ASSERT_TRUE(written.ok()) << written.message();
        EXPECT_TRUE(chip.erased());
        EXPECT_EQ(chip.flash(0x200000, 4), (std::vector<std::uint8_t>(4, 0xFF)));
        for (const auto& part : segs.parts)
            EXPECT_EQ(chip.flash(part.image.offset, part.bytes.size()), part.bytes);
        EXPECT_EQ(*written,
                  "The radio's chip didn't tell its flash size, so Vantrel erased and checked "
                  "the flash up to the end of the board's partitions (4 MiB).");
    }
    sim::EspRomSim chip(config);
    auto flasher = connect(chip, false);
    ASSERT_TRUE(flasher.ok()) << flasher.message();
    auto segs = images({{0x1000, 5000}, {0x3F0000, 131072}});
    segs.layout_end = 4u << 20;
    auto written = write_esp32_image(events.sink(), segs, std::move(*flasher), InstallMode::Full);
    EXPECT_EQ(written.message(),
              "The update loader image at 0x3F0000 (131072 bytes) ends past 0x400000, where the "
              "board's partitions end, so nothing was written.");
    const auto ops = chip.ops_seen();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), esp::kFlashBegin), 0);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), esp::kFlashDeflBegin), 0);
    EXPECT_EQ(chip.flash(0x1000, 4), (std::vector<std::uint8_t>(4, 0x00)));
}

// A flash whose id tells no size, without the board's partitions: an image that ends past 4 MiB,
// the smallest flash of the known boards, is refused before anything is written. On a ROM that
// wraps addresses past the chip's end, such an image would land over the bootloader and the
// partition table, and its check would still pass.
TEST_F(EspLoaderTest, WithoutASizeOrPartitionsAnImagePastFourMiBIsRefusedFirst) {
    sim::EspSimConfig config;
    config.flash_id = 0xFFFFFF;  // 4 MiB, not told
    config.wraps_past_end = true;
    config.initial_fill = 0x00;  // an old firmware everywhere
    for (const InstallMode mode : {InstallMode::Update, InstallMode::Full}) {
        const bool erase = mode == InstallMode::Full;
        SCOPED_TRACE(erase);
        sim::EspRomSim chip(config);
        auto flasher = connect(chip, false);
        ASSERT_TRUE(flasher.ok()) << flasher.message();
        auto segs = images({{0x1000, 5000}, {0x8000, 3072}, {0x3F0000, 131072}});
        auto written = write_esp32_image(events.sink(), segs, std::move(*flasher), mode);
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.message(),
                  "The filesystem image at 0x3F0000 (131072 bytes) ends past 4 MiB, the smallest "
                  "flash of the boards Vantrel knows. The radio's chip didn't tell its flash size "
                  "and the firmware names no partitions, so Vantrel can't tell that it fits: "
                  "nothing was written.");
        const auto ops = chip.ops_seen();
        EXPECT_EQ(std::count(ops.begin(), ops.end(), esp::kFlashBegin), 0);
        EXPECT_EQ(std::count(ops.begin(), ops.end(), esp::kFlashDeflBegin), 0);
        EXPECT_EQ(chip.flash(0, 0x10000), std::vector<std::uint8_t>(0x10000, 0x00));
    }
    // Up to 4 MiB it is written where it belongs.
    sim::EspRomSim chip(config);
    auto flasher = connect(chip, false);
    ASSERT_TRUE(flasher.ok()) << flasher.message();
    auto segs = images({{0x1000, 5000}, {0x3F0000, 65536}});
    auto written = write_esp32_image(events.sink(), segs, std::move(*flasher), InstallMode::Update);
    ASSERT_TRUE(written.ok()) << written.message();
    for (const auto& part : segs.parts)
        EXPECT_EQ(chip.flash(part.image.offset, part.bytes.size()), part.bytes);
}

// A release whose partitions end at 16 MiB, on a chip that tells no flash size: a flash chip
// takes an address past its end for one near its start, so on a 4 MiB chip the filesystem
// would land over the bootloader. Nothing is written unless the flash shows, by holding other
// bytes at each power of two from 4 MiB than at its start, that it reaches the layout's end.
TEST_F(EspLoaderTest, WithoutASizeALayoutPastFourMiBIsWrittenOnlyWhereTheFlashShowsItReaches) {
    const Bytes old_start = noise(0x10000, 99);  // an old firmware's bootloader and partitions
    struct Case {
        std::string name;
        std::size_t flash_size;
        Bytes held;
        bool written;
    };
    const std::vector<Case> cases = {
        {"4 MiB", 4u << 20, old_start, false},
        {"8 MiB", 8u << 20, old_start, false},
        {"16 MiB but blank", 16u << 20, {}, false},
        {"16 MiB", 16u << 20, old_start, true},
    };
    const std::string refused =
        "The board's partitions end at 16 MiB, past 4 MiB, the smallest flash of the boards "
        "Vantrel knows, and the radio's chip neither told its flash size nor showed that it has "
        "more. On a smaller flash what lies past its end would be written over its start, where "
        "the bootloader is, so nothing was written.";
    for (const auto& c : cases) {
        for (const InstallMode mode : {InstallMode::Update, InstallMode::Full}) {
            const bool erase = mode == InstallMode::Full;
            SCOPED_TRACE(c.name + (erase ? ", full install" : ", update"));
            sim::EspSimConfig config;
            config.flash_size = c.flash_size;
            config.flash_id = 0xFFFFFF;  // nothing on the line: the id reads all ones
            config.wraps_past_end = true;
            config.held_at_start = c.held;
            sim::EspRomSim chip(config);
            auto flasher = connect(chip, false);
            ASSERT_TRUE(flasher.ok()) << flasher.message();
            auto segs = images({{0x0, 0x20000}, {0x260000, 4096}, {0xC10000, 8192}});
            segs.layout_end = 16u << 20;
            auto written = write_esp32_image(events.sink(), segs, std::move(*flasher), mode);
            const auto ops = chip.ops_seen();
            if (!c.written) {
                EXPECT_EQ(written.message(), refused);
                EXPECT_EQ(std::count(ops.begin(), ops.end(), esp::kFlashBegin), 0);
                EXPECT_EQ(std::count(ops.begin(), ops.end(), esp::kFlashDeflBegin), 0);
                EXPECT_EQ(chip.flash(0, c.held.size()), c.held);
                continue;
            }
            ASSERT_TRUE(written.ok()) << written.message();
            for (const auto& part : segs.parts)
                EXPECT_EQ(chip.flash(part.image.offset, part.bytes.size()), part.bytes);
            EXPECT_EQ(chip.erased(), erase);
            EXPECT_EQ(*written, erase ? "The radio's chip didn't tell its flash size, so Vantrel "
                                        "erased and checked the flash up to the end of the "
                                        "board's partitions (16 MiB)."
                                      : "The radio's chip didn't tell its flash size, so Vantrel "
                                        "checked the firmware up to the end of the board's "
                                        "partitions (16 MiB).");
        }
    }
}

// Each image is checked again once the last is written, so one that a later image landed on
// fails whatever made it land there: here a flash whose id claims 8 MiB and which has 4 MiB.
TEST_F(EspLoaderTest, AnImageALaterOneLandedOnFailsTheCheckAfterTheLastWrite) {
    sim::EspSimConfig config;
    config.flash_id = 0x1740EF;  // 8 MiB, says the id
    config.wraps_past_end = true;
    sim::EspRomSim chip(config);
    auto flasher = connect(chip, false);
    ASSERT_TRUE(flasher.ok()) << flasher.message();
    ASSERT_EQ((*flasher)->flash_size(), 8u << 20);
    const auto segs = images({{0x0, 0x10000}, {0x401000, 4096}});
    auto written = write_esp32_image(events.sink(), segs, std::move(*flasher), InstallMode::Update);
    EXPECT_EQ(written.message(),
              "Once every image was written, the one at 0x0 no longer held what was sent: a later "
              "image landed on it, as happens on a flash smaller than the firmware's layout. " +
                  std::string(kNoWorkingFirmware));
    for (const auto& [message, percent] : events.seen)
        EXPECT_EQ(message.find("Restarting"), std::string::npos) << message;
    EXPECT_NE(chip.mode(), sim::EspRomSim::Mode::app);
}

// The ROM answers a FLASH_DEFL_DATA packet once it has written what the packet unpacks to: a
// packet of a sparse image that unpacks to a megabyte is given the time of a megabyte.
TEST(DeflDataWaits, GrowWithWhatThePacketUnpacksTo) {
    EspLoaderTiming timing;
    timing.command_wait = 3000ms;
    timing.write_per_mb = 10000ms;
    Bytes sparse(2u << 20, 0x00);
    uLongf size = compressBound(static_cast<uLong>(sparse.size()));
    Bytes z(size);
    ASSERT_EQ(compress2(z.data(), &size, sparse.data(), static_cast<uLong>(sparse.size()), 9),
              Z_OK);
    z.resize(size);
    const auto waits = defl_data_waits(z, 1024, timing);
    ASSERT_EQ(waits.size(), (z.size() + 1023) / 1024);
    std::chrono::milliseconds total{0};
    for (const auto w : waits) {
        EXPECT_GE(w, timing.command_wait);
        total += w - timing.command_wait;
    }
    // Two megabytes unpacked in all, most of it from the first two packets.
    EXPECT_NEAR(static_cast<double>(total.count()), 20000.0, 10.0);
    EXPECT_GT(waits[0], 3000ms + 5000ms);  // over half a megabyte
}

// The chip on a pty can be held as a probe holds a port: opens find it in use until then.
TEST(EspSimPty, ABusyPtyIsInUseUntilItsTimeIsUp) {
    sim::EspRomSim chip;
    auto pty = sim::EspSimPty::start(chip, 200ms);
    ASSERT_TRUE(pty.ok()) << pty.message();
    auto first = platform::open_flash_port((*pty)->port_path(), 115200, 1s);
    auto* error = std::get_if<platform::PortError>(&first);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, platform::PortError::Kind::Busy);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    bool opened = false;
    while (!opened && std::chrono::steady_clock::now() < limit) {
        auto again = platform::open_flash_port((*pty)->port_path(), 115200, 1s);
        opened = std::holds_alternative<std::unique_ptr<platform::FlashPort>>(again);
        if (!opened) std::this_thread::yield();
    }
    EXPECT_TRUE(opened);
}

TEST_F(EspLoaderTest, ARunningRadioWithoutTheResetDoesNotAnswer) {
    sim::EspSimConfig config;
    config.starts_in_download_mode = false;
    sim::EspRomSim chip(config);
    auto flasher = connect(chip, false);
    ASSERT_FALSE(flasher.ok());
    EXPECT_EQ(flasher.message(),
              "The radio's bootloader didn't answer. It may not be in download mode, or the port "
              "belongs to something else.");
}

// The waits for the ROM's answers are kept on the clock: a silent chip is given up on after
// three rounds of five SYNCs, each waited for 300 ms, in clock time only.
TEST_F(EspLoaderTest, TheWaitsForAnAnswerRunOnTheClock) {
    sim::EspSimConfig config;
    config.starts_in_download_mode = false;
    sim::EspRomSim chip(config);
    EspConnectOptions o;
    o.reset = false;
    const auto t0 = clock->now();
    auto flasher =
        EspLoader::connect(std::make_unique<sim::EspSimPort>(chip, 500ms, clock), o, clock);
    ASSERT_FALSE(flasher.ok());
    const auto took = clock->now() - t0;
    EXPECT_GE(took, 15 * 300ms);
    EXPECT_LT(took, 15 * 400ms);
}

// What the chip refuses, and a cable pulled halfway: the write stops with the reason and no
// "restarting" message follows.
TEST_F(EspLoaderTest, FaultsStopTheWriteWithTheirReason) {
    struct Case {
        std::function<void(sim::EspSimConfig&)> fault;
        std::string error;
    };
    // The flash was changed part way: the owner hears how to get a working radio back.
    const std::string cut =
        " The radio now holds no working firmware, but its ROM bootloader is intact: reconnect "
        "it and flash again (if it isn't found, hold BOOT while plugging it in).";
    const std::vector<Case> cases = {
        {[](auto& c) { c.corrupt_block = 2; },
         "The radio's bootloader refused FLASH_DEFL_DATA: the data's checksum was wrong." + cut},
        {[](auto& c) { c.stale_sequence_at = 2; },
         "The radio's bootloader refused FLASH_DEFL_DATA: the message was invalid." + cut},
        {[](auto& c) { c.wrong_md5 = true; },
         "The check of what was written at 0x1000 failed: the radio holds something other than "
         "what was sent." +
             cut},
        {[](auto& c) { c.hang_up_after_blocks = 2; },
         "The connection to the radio was lost (the device was disconnected)." + cut},
    };
    for (const auto& c : cases) {
        sim::EspSimConfig config;
        c.fault(config);
        sim::EspRomSim chip(config);
        events.seen.clear();
        auto flasher = connect(chip, false);
        ASSERT_TRUE(flasher.ok()) << flasher.message();
        auto written = write_esp32_image(events.sink(), images({{0x1000, 6000}}),
                                         std::move(*flasher), InstallMode::Update);
        ASSERT_FALSE(written.ok()) << c.error;
        EXPECT_EQ(written.message(), c.error);
        for (const auto& [message, percent] : events.seen)
            EXPECT_EQ(message.find("Restarting"), std::string::npos) << message;
    }
}

// A chip in its secure download mode refuses read-back: the write goes unchecked and the last
// message says that the check was skipped.
TEST_F(EspLoaderTest, SecureDownloadModeSaysTheCheckWasSkipped) {
    sim::EspSimConfig config;
    config.magic = 9;
    config.chip_id = 9;
    config.status_len = 2;
    config.secure_download = true;
    sim::EspRomSim chip(config);
    auto flasher = connect(chip, false, std::nullopt);
    ASSERT_TRUE(flasher.ok()) << flasher.message();
    EXPECT_EQ((*flasher)->chip(), "esp32s3");
    const auto segs = images({{0x10000, 3000}});
    ASSERT_TRUE(write_esp32_image(events.sink(), segs, std::move(*flasher), InstallMode::Update));
    EXPECT_EQ(chip.flash(0x10000, 3000), segs.parts[0].bytes);
    for (const auto& [message, percent] : events.seen)
        EXPECT_NE(message, "Checking what was written");
    EXPECT_EQ(events.seen.back().first,
              "Written. The radio allowed no read-back, so the check was skipped. Restarting the "
              "radio.");
}

}  // namespace
}  // namespace vantrel::firmware
