// The command pipe's request lines (pipe::read_request): any line reads or is refused with a
// one-line description, and a request that reads is written as a line that reads as itself.
#include <string>

#include "fuzz_target.h"
#include "pipe/protocol.h"

VANTREL_FUZZ_TARGET(pipe_request) {
    using namespace vantrel;
    std::string buffer(fuzz::text_of(data, size));
    const auto line = pipe::take_line(buffer);
    const std::string_view text = line ? std::string_view(*line) : fuzz::text_of(data, size);
    auto request = pipe::read_request(text);
    if (!request) {
        fuzz::check(request.message().find('\n') == std::string::npos,
                    "a refused request's description spans two lines: " + request.message());
        return 0;
    }
    std::string written = pipe::request_line(*request);
    fuzz::check(
        !written.empty() && written.back() == '\n' && written.find('\n') == written.size() - 1,
        "a request is written on more than one line");
    written.pop_back();
    auto again = pipe::read_request(written);
    fuzz::check(again.ok() && *again == *request,
                "a written request doesn't read back: " + written);
    return 0;
}
