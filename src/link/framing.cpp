/*
 * Separates a radio's byte stream into binary frames and console text, and builds frames for
 * sending. Received chunks are added to a pending buffer; bytes that cannot belong to a frame go
 * one at a time into the console line, and what may still become a frame waits for the next chunk.
 * Both the buffer and the unfinished line live in the caller's state, so chunks must be passed in
 * the order they arrived. A finished line is decoded, stripped of terminal sequences and dropped
 * if blank.
 */
#include "link/framing.h"

#include <algorithm>

#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::link {

namespace {

// Carriage returns are dropped wherever they occur. The length limit keeps a stream without line
// feeds from growing the line forever; a longer line comes out as several items.
void console_byte(FramerState& st, std::uint8_t b, std::vector<LinkItem>& out) {
    if (b == '\n') {
        flush_console_line(st, out);
        return;
    }
    if (b == '\r') return;
    st.line.push_back(static_cast<char>(b));
    if (st.line.size() >= kMaxConsoleLine) flush_console_line(st, out);
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string strip_ansi(std::string_view text) {
    // ESC, "[" and the letters are ASCII, so a byte scan never splits a UTF-8 character.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            // Skips parameters up to and including the first letter, so "ESC[31mred" leaves "red".
            // An ESC without "[" after it is kept as ordinary text.
            std::size_t j = i + 2;
            while (j < text.size() && !is_ascii_letter(text[j])) ++j;
            i = j < text.size() ? j + 1 : text.size();
            continue;
        }
        out.push_back(text[i++]);
    }
    return out;
}

void flush_console_line(FramerState& st, std::vector<LinkItem>& out) {
    if (st.line.empty()) return;
    std::string decoded = utf8::decode_lossy(st.line);
    // Trimming the end leaves a prefix, so its size is the length to keep.
    decoded.resize(trim_end(decoded).size());
    st.line.clear();
    std::string text = strip_ansi(decoded);
    // Tested after stripping, so a line made only of colour codes produces no item.
    if (trim(text).empty()) return;
    out.push_back(LinkItem::line(std::move(text)));
}

std::vector<LinkItem> stream_framer(FramerState& st, std::span<const std::uint8_t> chunk) {
    std::vector<LinkItem> out;
    Bytes& p = st.pending;
    p.insert(p.end(), chunk.begin(), chunk.end());
    std::size_t pos = 0;  // bytes of `pending` consumed so far
    for (;;) {
        if (pos == p.size()) break;
        auto start = std::find(p.begin() + static_cast<std::ptrdiff_t>(pos), p.end(), kFrameStart1);
        const std::size_t at = static_cast<std::size_t>(start - p.begin());
        // A frame does not end the console line: "ab", a frame, then "c" and a line feed give the
        // frame first and the line "abc" after it.
        for (std::size_t i = pos; i < at; ++i) console_byte(st, p[i], out);
        pos = at;
        if (pos == p.size()) break;
        const std::size_t avail = p.size() - pos;
        if (avail < 2) break;
        // Only the 0x94 is given up as text, and the search resumes at the next byte. In 94 94 C3
        // the second 94 can therefore still start a frame.
        if (p[pos + 1] != kFrameStart2) {
            console_byte(st, p[pos++], out);
            continue;
        }
        if (avail < kFrameHeaderLen) break;
        // Big-endian: the length bytes 01 02 mean 258.
        const std::size_t len = std::size_t{p[pos + 2]} * 256 + p[pos + 3];
        // An impossible length means the two start bytes were chance data. Giving up one byte, not
        // the whole header, keeps a real frame that begins right behind them.
        if (len > kMaxReceivedPayload) {
            console_byte(st, p[pos++], out);
            continue;
        }
        // Waits for the rest of the frame. With the length already checked, at most 515 bytes stay
        // pending: a 4-byte header and 512 of payload, less the one still missing.
        if (avail < kFrameHeaderLen + len) break;
        const auto body = p.begin() + static_cast<std::ptrdiff_t>(pos + kFrameHeaderLen);
        out.push_back(LinkItem::frame(Bytes(body, body + static_cast<std::ptrdiff_t>(len))));
        pos += kFrameHeaderLen + len;
    }
    if (pos == p.size()) {
        Bytes().swap(p);  // an empty buffer keeps no storage
    } else {
        // Consumed bytes are removed once per call instead of after each item, which would shift
        // the rest of the buffer every time.
        p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    return out;
}

// Clamping keeps the length within its two header bytes; a longer payload is cut, not split. A
// payload of 300 bytes gets the length bytes 01 2C.
void append_frame(std::span<const std::uint8_t> payload, proto::EncodeBuffer& out) {
    const std::size_t len = std::min(payload.size(), kMaxSentPayload);
    const std::uint8_t header[kFrameHeaderLen] = {kFrameStart1, kFrameStart2,
                                                  static_cast<std::uint8_t>(len >> 8),
                                                  static_cast<std::uint8_t>(len & 0xFF)};
    out.append(header);
    out.append(payload.first(len));
}

Bytes encode_frame(std::span<const std::uint8_t> payload) {
    proto::EncodeBuffer frame;
    append_frame(payload, frame);
    return Bytes(frame.bytes().begin(), frame.bytes().end());
}

std::string describe(const LinkItem& item) {
    if (const auto* f = item.as_frame())
        return "Frame(" + std::to_string(f->payload.size()) + " bytes)";
    if (const auto* l = item.as_line()) return "Line(" + l->text + ")";
    // Neither a frame nor a line, so it holds the third alternative and the pointer is not null.
    const auto* c = item.as_closed();
    return c->reason ? "Closed(" + *c->reason + ")" : "Closed()";
}

}  // namespace vantrel::link
