// The window's argument reader (app::parse_arguments) and its frame reader: any text reads or
// is refused with a one-line sentence, what reads is an object whose written form reads back
// as itself, and the frame is zeroed whatever came of it.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "fuzz_target.h"
#include "json/json_text.h"
#include "util/utf8.h"

VANTREL_FUZZ_TARGET(arguments) {
    using namespace vantrel;
    const std::string_view text = fuzz::text_of(data, size);
    auto args = app::parse_arguments("fuzz", text);
    if (!args) {
        fuzz::check(args.message().find('\n') == std::string::npos,
                    "an argument failure spans two lines: " + args.message());
    } else if (args->is_object()) {
        const std::string written = json::json_to_text(*args);
        auto again = app::parse_arguments("fuzz", written);
        fuzz::check(again.ok() && *again == *args, "written arguments don't read back: " + written);
    }
    // The same text as the arguments of a frame (a frame's strings are UTF-8).
    if (!utf8::valid(text)) return 0;
    std::string frame =
        R"({"key":"k","cmd":"fuzz","args":)" + json::json_to_text(Json(std::string(text))) + "}";
    std::vector<char> bytes(frame.begin(), frame.end());
    auto call = app::read_page_frame(std::span<char>(bytes.data(), bytes.size()), "k");
    fuzz::check(std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; }),
                "a frame is left unwiped");
    fuzz::check(call.ok() == args.ok(), "the frame and its arguments read differently");
    return 0;
}
