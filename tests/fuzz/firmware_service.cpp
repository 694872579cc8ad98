// The firmware service's answers: the release list, a release's targets and the hardware list,
// as the service sends them or as their cache files hold them. Any text gives the records or a
// sentence, and the records the page is sent are JSON that reads back. The board manifests the
// release server sends are the zip harness's.
#include <nlohmann/json.hpp>

#include "firmware/catalogue.h"
#include "fuzz_target.h"
#include "json/json_parse.h"

namespace {
namespace firmware_service_fuzz {

void reads_back(const vantrel::JsonText& written, std::string_view what) {
    auto parsed = vantrel::json::parse_json(written.text);
    vantrel::fuzz::check(parsed.ok(), std::string(what) + " written for the page doesn't read: " +
                                          (parsed.ok() ? std::string() : parsed.message()));
}

}  // namespace firmware_service_fuzz
}  // namespace

VANTREL_FUZZ_TARGET(firmware_service) {
    using namespace vantrel::firmware;
    const std::string_view text = vantrel::fuzz::text_of(data, size);
    if (auto list = read_release_list(text))
        firmware_service_fuzz::reads_back(release_list_json(*list), "the release list");
    if (auto targets = read_release_targets(text))
        firmware_service_fuzz::reads_back(release_targets_json(*targets), "the release's targets");
    if (auto hardware = read_hardware_list(text))
        firmware_service_fuzz::reads_back(hardware_list_json(*hardware), "the hardware list");
    return 0;
}
