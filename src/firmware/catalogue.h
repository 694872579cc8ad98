// The firmware catalogue: the release list, a release's targets and the hardware list, each
// fetched afresh and kept as a cache file in the firmware folder for when the service fails.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "json/json_fwd.h"
#include "runtime/task.h"

namespace vantrel::firmware {

struct Release {
    std::string id;
    std::string title;
    std::optional<std::string> page_url;
    std::optional<std::string> release_notes;
};
struct ReleaseList {
    std::vector<Release> stable;
    std::vector<Release> alpha;
};
struct ReleaseTarget {
    std::string board;
    std::string platform;
};
struct Hardware {
    std::int32_t hw_model = 0;
    std::string hw_model_slug;
    std::string platformio_target;
    std::string architecture;
    std::string display_name;
    bool actively_supported = false;
    std::optional<std::int32_t> support_level;
    std::optional<bool> requires_dfu;
    std::optional<std::string> partition_scheme;
    std::optional<bool> has_mui;
    std::optional<bool> has_ink_hud;
    std::vector<std::string> tags;
};

// Readers of the three documents (the service's body, a cache file, the shipped list).
Result<ReleaseList> read_release_list(std::string_view text);
Result<std::vector<ReleaseTarget>> read_release_targets(std::string_view text);
Result<std::vector<Hardware>> read_hardware_list(std::string_view text);

JsonText release_list_json(const ReleaseList& list);
JsonText release_targets_json(const std::vector<ReleaseTarget>& targets);
JsonText hardware_list_json(const std::vector<Hardware>& list);

// GET `url` (a body of at most `max_bytes`); a body that `accept` takes is written to the cache
// file `cache_name` and returned. When the request or `accept` fails, a cache file that `accept`
// takes is returned with one warning "{url} unavailable ({failure}); using cached copy"; otherwise
// the request's failure.
using AcceptBody = std::function<Status(std::string_view body)>;
// A body the reader reads.
template <class Reader>
AcceptBody read_by(Reader reader) {
    return [reader](std::string_view body) -> Status {
        VANTREL_TRY(reader(body));
        return {};
    };
}
runtime::Task<Result<std::string>> fetch_cached_json(const Firmware& fw, std::string url,
                                                     std::string cache_name,
                                                     std::uint64_t max_bytes, AcceptBody accept);

runtime::Task<Result<ReleaseList>> firmware_releases(const Firmware& fw);
// The version may carry leading "v"s; one holding a separator is refused before any request.
runtime::Task<Result<std::vector<ReleaseTarget>>> release_targets(const Firmware& fw,
                                                                  std::string version);
// Never fails: the service (or its cache), else the shipped list, else nothing.
runtime::Task<std::vector<Hardware>> hardware_list(const Firmware& fw);

}  // namespace vantrel::firmware
