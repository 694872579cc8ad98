// `vantrel-dev firmware`: the firmware catalogue and image preparation by hand.
//     firmware releases                      the release list, as the page gets it
//     firmware boards VERSION                the boards a release was built for
//     firmware hardware                      the hardware list
//     firmware prepare (--file PATH | --release VERSION --board BOARD) [--full]
//                      [--family esp32|nrf52|rp2040] [--out DIR]
//                                            the prepared image: one line per file (name, flash
//                                            address, size, MD5), written to DIR when given
//     firmware ble-update (--file PATH | --release VERSION --board BOARD)
//                                            the Bluetooth update of a radio already in its
//                                            bootloader, over BlueZ; events on stderr
// Options for all: --api BASE and --server BASE (the catalogue service and the release server,
// e.g. a firmsim), --folder DIR (the firmware folder). "error: TEXT" on failure.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/data_dir.h"
#include "ble/ble_link.h"
#include "dev_command.h"
#include "firmware/bluetooth_road.h"
#include "firmware/catalogue.h"
#include "firmware/downloads.h"
#include "firmware/prepare.h"
#include "runtime/runtime.h"

namespace vantrel::dev {
namespace {

using namespace vantrel::firmware;

// The usage line goes to stderr and the exit status is 2, so a mistyped command can be told from
// one that ran and failed, which ends with 1 through print_error. This text is separate from the
// one registered at the end of the file, so a new option has to be added to both.
int firmware_usage() {
    std::fprintf(
        stderr,
        "usage: vantrel-dev firmware releases|hardware|boards VERSION|prepare|ble-update "
        "(--file PATH | --release VERSION --board BOARD) [--full] [--family F] [--out DIR] "
        "[--api BASE] [--server BASE] [--folder DIR]\n");
    return 2;
}

// Prints one line per file and saves the same bytes beside it. The kind of image decides the line:
// a UF2 image is one file and prints without an address, while ESP32 images print one line per
// part with its offset in hexadecimal.
void print_images(const PreparedImage& image, const std::string& out) {
    // An empty folder name means that nothing is saved, so callers below need no check of their
    // own. The file stream creates no folders, so DIR has to exist; a file of the same name in it
    // is replaced. Binary mode keeps the bytes as they were hashed.
    auto save = [&](const std::string& name, const Bytes& bytes) {
        if (out.empty()) return;
        std::ofstream(std::filesystem::path(out) / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    if (const auto* uf2 = std::get_if<Uf2Image>(&image)) {
        std::printf("uf2 %s %zu %s\n", uf2->name.c_str(), uf2->bytes.size(),
                    firmware_md5_hex(uf2->bytes).c_str());
        save(uf2->name, uf2->bytes);
        return;
    }
    // Anything that is not UF2 is taken as ESP32 here. std::get throws on any other alternative,
    // so a further kind of image needs its own branch before this loop.
    for (const auto& part : std::get<Esp32Images>(image).parts) {
        std::printf("esp32 %s 0x%x %zu %s (%s)\n", part.image.file.name.c_str(), part.image.offset,
                    part.bytes.size(), firmware_md5_hex(part.bytes).c_str(),
                    part.image.label.c_str());
        save(part.image.file.name, part.bytes);
    }
}

// Works in three stages: collect options and plain words in any order, answer the catalogue
// commands, then build a flash request for prepare or ble-update. The block_on calls hold this
// frame until the work is done, so the locals handed to it stay alive.
int run_firmware(std::span<const std::string> args) {
    if (args.empty()) return firmware_usage();
    Firmware fw;
    // The default folder is worked out first and --folder replaces it later. The lookup copies the
    // name into a string because getenv needs a terminated one, and turns an unset variable into
    // nullopt; a variable set to nothing still counts as a value.
    fw.folder = resolve_firmware_folder(app::resolve_data_dir(),
                                        [](std::string_view name) -> std::optional<std::string> {
                                            const char* v = std::getenv(std::string(name).c_str());
                                            return v ? std::optional<std::string>(v) : std::nullopt;
                                        });
    fw.resources = shipped_resources_folder();
    std::vector<std::string> words;
    std::string file, release, board, out, family = "unknown";
    bool full = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument and moves the index past it, so that the loop does not see the
        // value again as a word. It gives null when the option is the last argument, which ends in
        // the usage line.
        auto value = [&]() -> const std::string* {
            return i + 1 < args.size() ? &args[++i] : nullptr;
        };
        const std::string* v = nullptr;
        if (a == "--full") {
            full = true;
        } else if (a == "--api" || a == "--server" || a == "--folder" || a == "--file" ||
                   a == "--release" || a == "--board" || a == "--out" || a == "--family") {
            // The value is fetched once, before the comparisons, since every call to value() uses
            // up an argument. A repeated option keeps its last value.
            if (!(v = value())) return firmware_usage();
            if (a == "--api") fw.endpoints.firmware_api_base = *v;
            if (a == "--server") fw.endpoints.release_server_base = *v;
            if (a == "--folder") fw.folder = *v;
            if (a == "--file") file = *v;
            if (a == "--release") release = *v;
            if (a == "--board") board = *v;
            if (a == "--out") out = *v;
            if (a == "--family") family = *v;
        } else {
            // Unknown options land here too, and the word counts checked below then refuse them:
            // 'releases --fast' makes two words where one is needed.
            words.push_back(a);
        }
    }
    if (words.empty()) return firmware_usage();
    if (words[0] == "releases" && words.size() == 1) {
        auto list = runtime::block_on(firmware_releases(fw));
        if (!list) return print_error(list.message());
        std::printf("%s\n", release_list_json(*list).text.c_str());
        return 0;
    }
    if (words[0] == "boards" && words.size() == 2) {
        auto targets = runtime::block_on(release_targets(fw, words[1]));
        if (!targets) return print_error(targets.message());
        std::printf("%s\n", release_targets_json(*targets).text.c_str());
        return 0;
    }
    // Unlike the two commands above, this one has no error branch: the list goes straight into the
    // JSON text.
    if (words[0] == "hardware" && words.size() == 1) {
        std::printf("%s\n", hardware_list_json(runtime::block_on(hardware_list(fw))).text.c_str());
        return 0;
    }
    // The two emptiness tests are equal when both --file and --release were given or neither was,
    // so exactly one source gets past this line. An empty value counts as not given.
    if ((words[0] != "prepare" && words[0] != "ble-update") || words.size() != 1 ||
        file.empty() == release.empty())
        return firmware_usage();
    FlashRequest request;
    request.device_key = "dev";
    if (!file.empty())
        request.source = FileSource{file};
    else
        request.source = ReleaseSource{release};
    // Without --board the request keeps its own default instead of carrying an empty name.
    if (!board.empty()) request.board = board;
    request.mode = full ? InstallMode::Full : InstallMode::Update;
    // The family is checked by exact spelling. Leaving it out and writing 'unknown' come to the
    // same; any other word is refused before an image is prepared. The chip is passed on by
    // prepare only, though ble-update has its spelling checked as well.
    ChipFamily chip = ChipFamily::unknown;
    if (family == "esp32")
        chip = ChipFamily::esp32;
    else if (family == "nrf52")
        chip = ChipFamily::nrf52;
    else if (family == "rp2040")
        chip = ChipFamily::rp2040;
    else if (family != "unknown")
        return firmware_usage();
    // Only payloads that already hold JSON text are printed; other kinds are passed over. Events
    // go to stderr so that stdout keeps just the result or the error line.
    EventSink sink([](std::string_view, JsonPayload payload) {
        if (auto* text = std::get_if<JsonText>(&payload))
            std::fprintf(stderr, "%s\n", text->text.c_str());
    });
    if (words[0] == "ble-update") {
        // Replaces the placeholder key set above, which stays in use for prepare.
        request.device_key = "bluetooth";
        // No radio connection here: the radio has to be in its bootloader already.
        const BluetoothRoadEnv parts{fw, sink, nullptr, ble::shared_ble_env(), {}};
        auto outcome = runtime::block_on(bluetooth_road(parts, request));
        if (!outcome) return print_error(outcome.message());
        std::printf("%s\n", flash_outcome_json(*outcome).text.c_str());
        return 0;
    }
    auto image = runtime::block_on(prepare_firmware_image(fw, sink, request, chip));
    if (!image) return print_error(image.message());
    print_images(*image, out);
    return 0;
}

}  // namespace

// The registration stands outside the unnamed namespace but can still name run_firmware, as both
// are in one source file. The neighbouring string literals join into a single usage text.
VANTREL_DEV_COMMAND(
    "firmware",
    "releases|hardware|boards VERSION|prepare|ble-update (--file PATH | --release VERSION "
    "--board BOARD) [--full] [--family esp32|nrf52|rp2040] [--out DIR] [--api BASE] "
    "[--server BASE] [--folder DIR]\n"
    "releases, hardware and boards print what the page gets of the catalogue; prepare prints\n"
    "each prepared file with its flash address, size and MD5 sum (--out saves them);\n"
    "ble-update runs the Bluetooth update over BlueZ on an nRF52 radio in its bootloader,\n"
    "printing each flash event. --api, --server and --folder point it at another catalogue\n"
    "service, release server and firmware folder (firmsim serves both)",
    run_firmware);

}  // namespace vantrel::dev
