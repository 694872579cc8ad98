// What a radio link delivers to its owner, and the three ends through which the owner uses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/unbounded_queue.h"

namespace vantrel::link {

using Bytes = std::vector<std::uint8_t>;

struct LinkItem {
    // The payload of one received frame, header removed.
    struct Frame {
        Bytes payload;
        friend bool operator==(const Frame&, const Frame&) = default;
    };
    // One console line of the radio: valid UTF-8, never blank.
    struct Line {
        std::string text;
        friend bool operator==(const Line&, const Line&) = default;
    };
    // The end of the link; without a reason when the owner stopped it.
    struct Closed {
        std::optional<std::string> reason;
        friend bool operator==(const Closed&, const Closed&) = default;
    };

    std::variant<Frame, Line, Closed> value;

    static LinkItem frame(Bytes payload) { return {Frame{std::move(payload)}}; }
    static LinkItem line(std::string text) { return {Line{std::move(text)}}; }
    static LinkItem closed(std::optional<std::string> reason = std::nullopt) {
        return {Closed{std::move(reason)}};
    }
    const Frame* as_frame() const { return std::get_if<Frame>(&value); }
    const Line* as_line() const { return std::get_if<Line>(&value); }
    const Closed* as_closed() const { return std::get_if<Closed>(&value); }

    friend bool operator==(const LinkItem&, const LinkItem&) = default;
};

using WriterQueue = runtime::UnboundedQueue<Bytes>;
using ItemQueue = runtime::UnboundedQueue<LinkItem>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

// What opening any link gives its owner. The owner ends the link by setting `stop` and
// dropping the handle (and every copy of `writer`); the link's reader and writer then end by
// themselves and are never joined.
struct LinkHandle {
    WriterQueue::Sender writer;  // encoded ToRadio messages, one per entry
    ItemQueue::Receiver items;   // what the link delivers, in arrival order
    StopFlag stop;               // set by the owner, never cleared
};

// A short description of an item for test output and debug logs (never the payload).
std::string describe(const LinkItem& item);

}  // namespace vantrel::link
