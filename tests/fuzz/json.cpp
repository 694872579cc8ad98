// The strict JSON reader and the protobuf JSON readers on it. Whatever the strict reader
// accepts, our writer writes (compact and indented) as text that reads back as the same tree;
// a tree is then read as each record read from outside, and what reads is encoded.
#include <nlohmann/json.hpp>

#include "fuzz_target.h"
#include "json/json_parse.h"
#include "json/json_text.h"
#include "proto/engine.h"
#include "proto/json_read.h"
#include "proto/tables.h"

namespace {
namespace json_fuzz {

using namespace vantrel;

// Records whose JSON comes from outside: commands of the page and the pipe, configure files.
constexpr const char* kJsonRecords[] = {"AdminMessage", "Config",        "ModuleConfig",
                                        "Channel",      "User",          "Position",
                                        "Waypoint",     "DeviceProfile", "ZoziPacket"};

void read_as_records(const Json& tree) {
    for (const char* name : kJsonRecords) {
        const proto::MessageInfo* info = proto::find_message(name);
        if (info == nullptr) continue;
        for (auto texts : {proto::ReadTexts::Settings, proto::ReadTexts::Messages}) {
            proto::AnyRecord record = proto::make_record(*info);
            if (proto::read_message_json(*info, tree, record.get(), texts).ok())
                (void)proto::encode_message(*info, record.get());
        }
    }
}

}  // namespace json_fuzz
}  // namespace

VANTREL_FUZZ_TARGET(json) {
    using namespace vantrel;
    const std::string_view text = fuzz::text_of(data, size);
    (void)json::parse_json_text(text);
    for (auto keys : {json::RepeatedKeys::Reject, json::RepeatedKeys::KeepLast}) {
        auto tree = json::parse_json(text, {.depth_limit = 128, .repeated_keys = keys});
        if (!tree) continue;
        for (auto style : {json::JsonStyle::Compact, json::JsonStyle::Indented}) {
            const std::string written = json::json_to_text(*tree, style);
            auto again = json::parse_json(written);
            fuzz::check(again.ok(), "written JSON does not read back: " +
                                        (again.ok() ? std::string() : again.message()));
            fuzz::check(*again == *tree, "written JSON reads back as another tree");
        }
        if (keys == json::RepeatedKeys::KeepLast) json_fuzz::read_as_records(*tree);
    }
    return 0;
}
