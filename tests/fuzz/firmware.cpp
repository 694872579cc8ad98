// Release archives (a manifest per board and the files they list) and nRF52 DFU packages:
// any bytes give an image or a sentence, for each chip family and kind of install.
#include "firmware/dfu.h"
#include "firmware/flash_request.h"
#include "firmware/release_zip.h"
#include "fuzz_target.h"

VANTREL_FUZZ_TARGET(firmware) {
    using namespace vantrel::firmware;
    const vantrel::Bytes bytes(data, data + size);
    (void)read_dfu_package(bytes);
    const struct {
        std::optional<std::string> board;
        InstallMode mode;
        ChipFamily family;
    } requests[] = {{"rak4631", InstallMode::Update, ChipFamily::nrf52},
                    {"heltec-v3", InstallMode::Full, ChipFamily::esp32},
                    {std::nullopt, InstallMode::Update, ChipFamily::rp2040}};
    for (const auto& r : requests) {
        FlashRequest request;
        request.device_key = "fuzz";
        request.source = FileSource{"/release.zip"};
        request.mode = r.mode;
        request.board = r.board;
        (void)extract_release_zip(bytes, {}, request, r.family);
    }
    return 0;
}
