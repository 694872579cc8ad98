// espsim: a simulated ESP32 in download mode on a new pty, for flashing by hand (for example
// `vantrel-dev flash --port PTY --file F`) without a board. After the flasher restarts it, a
// simulated radio answers on the same pty.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "firmware/downloads.h"
#include "sim/esp_rom_sim.h"
#include "util/hex.h"
#include "util/int_text.h"

namespace {

// Turns the command line into an EspSimConfig, serves one EspRomSim on a pty, and waits for SIGINT
// or SIGTERM before it reports. Nothing starts until the whole command line has been accepted; a
// bad one ends with status 2, a pty that can't be started with 1. While the chip is served, the
// main thread only sleeps and looks at g_stop. The --check regions are collected during parsing
// but hashed after the stop, so the sums describe the flash as it was left.
constexpr const char* kUsage =
    "usage: espsim [--version TEXT] [--app] [--secure] [--corrupt-block N] [--stale-seq N]\n"
    "              [--hang-up-after N] [--wrong-md5] [--no-flash-id] [--wraps] [--busy-ms N]\n"
    "              [--flash-mib N] [--old-firmware] [--check OFFSET:SIZE]...\n"
    "Serves one simulated ESP32 in download mode on a new pty and prints its path; after the\n"
    "flasher restarts it, a simulated radio answers on the same pty. On Ctrl-C it prints the\n"
    "MD5 of each --check region of its flash (OFFSET and SIZE in hexadecimal).\n"
    "  --version TEXT      the firmware the radio reports after the restart (2.7.15.sim)\n"
    "  --app               starts as the radio, not in download mode\n"
    "  --secure            an ESP32-S3 in its secure download mode, which refuses register\n"
    "                      reads and the MD5 check\n"
    "  --no-flash-id       a flash that tells no size (its id reads all ones)\n"
    "  --wraps             a ROM that bounds addresses by the size the flasher claims and takes\n"
    "                      those past the chip's end for ones at its start\n"
    "  --flash-mib N       the chip's flash in MiB (4 by default)\n"
    "  --old-firmware      fills the flash's first 64 KiB as a radio flashed before holds them,\n"
    "                      where a blank flash reads the same everywhere\n"
    "  --busy-ms N         keeps the pty locked for N ms from the start, as a probe holds a port\n"
    "Faults of the writing:\n"
    "  --corrupt-block N   spoils data block N (counting from 0), which fails its checksum\n"
    "  --stale-seq N       takes data block N for one it has seen before, and refuses it\n"
    "  --hang-up-after N   hangs up after N data blocks\n"
    "  --wrong-md5         answers the MD5 check with a wrong sum\n";

// A volatile sig_atomic_t is what a signal handler may portably write. The handler does nothing
// else, as printing isn't allowed there; main prints once its loop has ended.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vantrel;
    sim::EspSimConfig config;
    config.radio.firmware_version = "2.7.15.sim";
    std::vector<std::pair<std::size_t, std::size_t>> checks;
    std::chrono::milliseconds busy_for{0};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Tested ahead of number(n) or argv[++i] in each condition below, which keeps the index
        // within argv.
        const bool has = i + 1 < argc;
        // Moves on to the next argument even when that is no number. The option's condition then
        // fails, no later branch matches the copy in a, and the last else prints the usage:
        // "--busy-ms x" ends with status 2.
        auto number = [&](std::size_t& out) {
            auto n = parse_u32(argv[++i]);
            if (!n) return false;
            out = *n;
            return true;
        };
        std::size_t n = 0;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version" && has) {
            config.radio.firmware_version = argv[++i];
        } else if (a == "--app") {
            config.starts_in_download_mode = false;
        } else if (a == "--secure") {
            config.magic = 9;  // an ESP32-S3, which has a secure download mode
            config.chip_id = 9;
            config.status_len = 2;
            config.secure_download = true;
        } else if (a == "--corrupt-block" && has && number(n)) {
            config.corrupt_block = n;
        } else if (a == "--stale-seq" && has && number(n)) {
            config.stale_sequence_at = n;
        } else if (a == "--hang-up-after" && has && number(n)) {
            config.hang_up_after_blocks = n;
        } else if (a == "--wrong-md5") {
            config.wrong_md5 = true;
        } else if (a == "--no-flash-id") {
            config.flash_id = 0xFFFFFF;
        } else if (a == "--wraps") {
            // The range belongs to the condition, so 0 or 17 falls through to the usage text.
            config.wraps_past_end = true;
        } else if (a == "--flash-mib" && has && number(n) && n >= 1 && n <= 16) {
            // MiB to bytes: 4 << 20 is 4194304.
            config.flash_size = n << 20;
        } else if (a == "--old-firmware") {
            config.held_at_start.resize(0x10000);
            // k * 131 alone would repeat every 256 bytes, as bytes 0 and 256 would both be 0.
            // Adding k >> 8 makes byte 256 a 1, and over these 64 KiB no two 256-byte pages come
            // out equal.
            for (std::size_t k = 0; k < config.held_at_start.size(); ++k)
                config.held_at_start[k] = static_cast<std::uint8_t>(k * 131 + (k >> 8));
        } else if (a == "--busy-ms" && has && number(n)) {
            busy_for = std::chrono::milliseconds(n);
        } else if (a == "--check" && has) {
            const std::string_view spec = argv[++i];
            const auto colon = spec.find(':');
            // Without a colon both halves become nullopt, so one test below covers a missing colon
            // and bad digits. "10000:4000" gives offset 65536 and size 16384.
            const auto off = colon == std::string_view::npos
                                 ? std::nullopt
                                 : parse_hex_digits(spec.substr(0, colon), SIZE_MAX);
            const auto size = colon == std::string_view::npos
                                  ? std::nullopt
                                  : parse_hex_digits(spec.substr(colon + 1), SIZE_MAX);
            if (!off || !size) {
                std::fprintf(stderr, "%s", kUsage);
                return 2;
            }
            checks.emplace_back(*off, *size);
        } else {
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    // Declared before pty and so destroyed after it: the chip outlives what serves it.
    sim::EspRomSim chip(config);
    auto pty = sim::EspSimPty::start(chip, busy_for);
    if (!pty) {
        std::fprintf(stderr, "espsim: %s\n", pty.message().c_str());
        return 1;
    }
    std::printf("espsim: ESP32 on %s\n", (*pty)->port_path().c_str());
    // Into a pipe stdout is fully buffered, and a script waiting for the path would wait until the
    // exit.
    std::fflush(stdout);
    // Until here Ctrl-C ends the program at once without a report; from here on it ends the loop
    // below within about 50 ms.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Printed in the order given, with offset and size back in hexadecimal, as 0x10000+0x4000.
    // Without --check there are no such lines.
    for (const auto& [off, size] : checks)
        std::printf("espsim: 0x%zx+0x%zx md5 %s\n", off, size,
                    firmware::firmware_md5_hex(chip.flash(off, size)).c_str());
    std::printf("espsim: %zu resets, %zu refusals\n", chip.resets(), chip.refusals());
    return 0;
}
