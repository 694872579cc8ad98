// `vantrel-dev flash`: writes ESP32 images through the serial bootloader by hand.
//     flash --port PORT --file PATH[@OFFSET] [--file PATH@OFFSET ...] [--erase] [--no-reset]
//           [--baud N]
// Each file is written at its hexadecimal offset (0x10000 when none is given). Prints each
// "flash" event as JSON, then "ok" or "error: TEXT".
#include <cstdio>
#include <string>

#include "dev_command.h"
#include "firmware/esp32_road.h"
#include "firmware/flash_job.h"
#include "firmware/manifest.h"
#include "firmware/prepare.h"
#include "runtime/runtime.h"
#include "util/int_text.h"
#include "vault/files.h"

namespace vantrel::dev {
namespace {

using namespace vantrel::firmware;

// Returns 2 for arguments that can't be used; failures in reading, connecting or writing return 1
// through print_error.
int flash_usage() {
    std::fprintf(stderr,
                 "usage: vantrel-dev flash --port PORT --file PATH[@OFFSET] ... [--erase] "
                 "[--no-reset] [--baud N]\n");
    return 2;
}

// Reads every image into memory while parsing, so a missing file or a bad offset ends the command
// before the port is opened.
int run_flash(std::span<const std::string> args) {
    std::string port;
    bool erase = false;
    bool no_reset = false;
    std::optional<std::uint32_t> baud;
    Esp32Images images;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--port" && has_value) {
            port = args[++i];
        } else if (a == "--file" && has_value) {
            std::string spec = args[++i];
            std::uint32_t offset = 0x10000;
            if (const auto at = spec.rfind('@'); at != std::string::npos) {
                const auto parsed = parse_hex_u32(spec.substr(at + 1));
                if (!parsed) return flash_usage();
                offset = *parsed;
                spec.resize(at);
            }
            // The limit is 64 MiB (64 << 20 = 67108864 bytes). The result has two layers: a failed
            // read is the outer error, and an empty inner value means there is no such file.
            auto read = vault::read_whole_file(spec, std::uint64_t{64} << 20, vault::Links::follow);
            if (!read) return print_error(read.message());
            if (!*read) return print_error("There is no file " + spec + ".");
            const std::string name = firmware_file_name(spec);
            // The size is taken before the bytes are moved out; the braces evaluate from left to
            // right, so this order has to stay.
            images.parts.push_back(Esp32Part{
                PlannedImage{ManifestFile{name, std::nullopt, (*read)->size(), std::nullopt},
                             "firmware", offset},
                std::move(**read)});
        } else if (a == "--erase") {
            erase = true;
        } else if (a == "--no-reset") {
            no_reset = true;
        } else if (a == "--baud" && has_value) {
            auto b = parse_u32(args[++i]);
            if (!b) return flash_usage();
            baud = *b;
        } else {
            // An option that lacks its value also ends here, because its branch asks for
            // has_value.
            return flash_usage();
        }
    }
    if (port.empty() || images.parts.empty()) return flash_usage();
    FlashEnv env = system_flash_env();
    env.clock = runtime::shared_runtime().clock_ptr();
    env.sink = EventSink([](std::string_view, JsonPayload payload) {
        if (auto* text = std::get_if<JsonText>(&payload)) std::printf("%s\n", text->text.c_str());
        // Flushing after each event shows progress at once even when stdout is a pipe.
        std::fflush(stdout);
    });
    auto flasher = open_esp32_flasher(env, port, std::nullopt, no_reset, baud);
    if (!flasher) return print_error(flasher.message());
    // Chip and speed are printed now because the next call takes ownership of the flasher.
    std::printf("connected: %s at %u baud\n", (*flasher)->chip().c_str(), (*flasher)->baud());
    auto written = write_esp32_image(env.sink, images, std::move(*flasher),
                                     erase ? InstallMode::Full : InstallMode::Update);
    if (!written) return print_error(written.message());
    // A successful write may still carry a note, which is printed ahead of the closing 'ok'.
    if (*written) std::printf("note: %s\n", (*written)->c_str());
    std::printf("ok\n");
    return 0;
}

}  // namespace

VANTREL_DEV_COMMAND("flash",
                    "--port PORT --file PATH[@OFFSET] ... [--erase] [--no-reset] [--baud N]\n"
                    "writes ESP32 images through the chip's serial bootloader: each --file at its\n"
                    "hexadecimal offset (0x10000 when none is given); --erase erases the whole\n"
                    "flash first, --no-reset takes a chip in download mode already, --baud is the\n"
                    "speed to switch to (espsim stands in for a chip)",
                    run_flash);

}  // namespace vantrel::dev
