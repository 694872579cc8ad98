// The stream framing of the serial and TCP links: 0x94 0xC3, a 16-bit big-endian length, the
// payload; console text of the radio between frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/link_item.h"
#include "proto/engine.h"

namespace vantrel::link {

inline constexpr std::uint8_t kFrameStart1 = 0x94;
inline constexpr std::uint8_t kFrameStart2 = 0xC3;
inline constexpr std::size_t kFrameHeaderLen = 4;
inline constexpr std::size_t kMaxReceivedPayload = 512;
inline constexpr std::size_t kMaxSentPayload = 65535;
// A console line is delivered once it reaches this many bytes without a line feed.
inline constexpr std::size_t kMaxConsoleLine = 4097;
// Readers hand the framer chunks of at most this many bytes.
inline constexpr std::size_t kReadChunk = 1024;

// One per stream reader, never shared.
struct FramerState {
    Bytes pending;     // empty, or starts with 0x94: an incomplete header or frame
    std::string line;  // the console line being assembled; never holds CR or LF
};

// Appends `chunk` to the state and returns the frames and console lines it completes, in
// stream order. Never fails; never returns Closed.
std::vector<LinkItem> stream_framer(FramerState& state, std::span<const std::uint8_t> chunk);

// Turns the assembled console line into a Line item (when it is not blank) and clears it.
void flush_console_line(FramerState& state, std::vector<LinkItem>& out);

// Appends the header followed by the payload; the length is clamped to 65535 bytes. A link's
// writer frames every message into the one buffer it keeps.
void append_frame(std::span<const std::uint8_t> payload, proto::EncodeBuffer& out);
// The same frame in a new vector.
Bytes encode_frame(std::span<const std::uint8_t> payload);

// Drops ANSI "ESC [ ... letter" sequences; an unterminated one runs to the end.
std::string strip_ansi(std::string_view text);

}  // namespace vantrel::link
