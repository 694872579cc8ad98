// The stream framer of the serial and TCP links: the items do not depend on how the stream is
// cut into reads, console lines are valid UTF-8 and not blank, frames are within their bound,
// the framer holds at most one incomplete frame, and each frame written again reads back alone.
#include <algorithm>
#include <vector>

#include "fuzz_target.h"
#include "link/framing.h"
#include "util/text.h"
#include "util/utf8.h"

namespace {
namespace framer_fuzz {

using namespace vantrel::link;

std::vector<LinkItem> frame_all(std::span<const std::uint8_t> stream, std::size_t chunk) {
    FramerState state;
    std::vector<LinkItem> items;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        auto got = stream_framer(state, stream.subspan(at, std::min(chunk, stream.size() - at)));
        items.insert(items.end(), got.begin(), got.end());
        vantrel::fuzz::check(state.pending.size() < kFrameHeaderLen + kMaxReceivedPayload,
                             "the framer holds more than one incomplete frame");
    }
    flush_console_line(state, items);
    return items;
}

}  // namespace framer_fuzz
}  // namespace

VANTREL_FUZZ_TARGET(framer) {
    using namespace framer_fuzz;
    if (size == 0) return 0;
    // The first byte chooses the read size; the rest is the stream.
    const std::size_t chunk = 1 + data[0] % kReadChunk;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const auto whole = frame_all(stream, stream.size() + 1);
    vantrel::fuzz::check(frame_all(stream, chunk) == whole, "items depend on the read size");
    for (const auto& item : whole) {
        if (const auto* line = item.as_line()) {
            vantrel::fuzz::check(vantrel::utf8::valid(line->text), "a console line is not UTF-8");
            vantrel::fuzz::check(!vantrel::trim(line->text).empty(), "a console line is blank");
        } else if (const auto* frame = item.as_frame()) {
            vantrel::fuzz::check(frame->payload.size() <= kMaxReceivedPayload,
                                 "a frame is too long");
            FramerState again;
            const auto read = stream_framer(again, encode_frame(frame->payload));
            vantrel::fuzz::check(read.size() == 1 && read[0] == item && again.pending.empty(),
                                 "a frame written again does not read back");
        } else {
            vantrel::fuzz::fault("the framer returned Closed");
        }
    }
    return 0;
}
