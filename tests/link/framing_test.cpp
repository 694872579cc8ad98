/*
 * Checks the code that splits a byte stream into binary frames and lines of text, and the encoder
 * that writes such frames. stream_framer takes one chunk at a time and keeps what it cannot finish
 * in a FramerState: the bytes of a possible frame in pending, the text of an open line in line.
 * The table feeds its chunks through a single state and compares the items after each chunk and
 * what is held at the end. The last test sends encoded bytes back through the framer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/framing.h"

namespace vantrel::link {
namespace {

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Two marker bytes, then the length in 16 bits with the high byte first: 513 gives 02 01.
Bytes header(std::size_t len) {
    return {0x94, 0xC3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}
Bytes filled(std::size_t n, std::uint8_t b) {
    return Bytes(n, b);
}

LinkItem frame(Bytes b) {
    return LinkItem::frame(std::move(b));
}
LinkItem line(std::string s) {
    return LinkItem::line(std::move(s));
}

struct FramerCase {
    std::string name;
    std::vector<Bytes> chunks;
    // What each chunk gives, one list per chunk.
    std::vector<std::vector<LinkItem>> expected;
    // Bytes the state still holds after the last chunk, here in pending and below in line.
    std::size_t pending_after = 0;
    std::size_t line_after = 0;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw
// bytes.
void PrintTo(const FramerCase& c, std::ostream* os) {
    *os << c.name;
}

std::string show(const std::vector<LinkItem>& items) {
    std::string s;
    for (const auto& i : items) s += describe(i) + " ";
    return s;
}

class FramerTable : public ::testing::TestWithParam<FramerCase> {};

TEST_P(FramerTable, DeliversItemsInStreamOrder) {
    const auto& c = GetParam();
    ASSERT_EQ(c.chunks.size(), c.expected.size());
    // One state serves all chunks of a case, since a frame or a line may span several of them.
    FramerState st;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        auto got = stream_framer(st, c.chunks[i]);
        EXPECT_EQ(got, c.expected[i]) << "chunk " << i << ": got " << show(got);
    }
    EXPECT_EQ(st.pending.size(), c.pending_after);
    EXPECT_EQ(st.line.size(), c.line_after);
    if (st.pending.empty()) {
        // An empty pending must also have given back its memory, not just have size 0.
        EXPECT_EQ(st.pending.capacity(), 0u);
    } else {
        // Bytes wait only from a possible frame start onwards; text before it has already gone to
        // the line.
        EXPECT_EQ(st.pending[0], 0x94);
    }
}

const std::string kFffd = "\xEF\xBF\xBD";

// IncompleteFrameStaysPending holds 4 header and 2 payload bytes, with ab in the line. In
// TextAroundFrameJoins the frame comes first because the line around it ends later. Trailing
// blanks are trimmed while escapes are still in place, so a space before an escape survives.
// LongLineFlushesAt4097 leaves 5000 - 4097 = 903 bytes in the line.
INSTANTIATE_TEST_SUITE_P(
    Framing, FramerTable,
    ::testing::Values(
        FramerCase{"EmptyFrame", {header(0)}, {{frame({})}}},
        FramerCase{
            "LargestFrame", {cat({header(512), filled(512, 0x41)})}, {{frame(filled(512, 0x41))}}},
        // 513 bytes is no header: the 0x94 becomes text and the scan resumes at the C3.
        FramerCase{"OversizeHeaderIsText",
                   {cat({header(513), bytes("x\n")})},
                   {{line(kFffd + kFffd + "\x02\x01x")}}},
        // 94 94 C3: the first 0x94 is text, the second starts a frame.
        FramerCase{"FalseHeaderRemovesOnlyThe94",
                   {cat({{0x94}, header(1), {0x07}}), bytes("z\n")},
                   {{frame({0x07})}, {line(kFffd + "z")}}},
        FramerCase{"SplitFrameCompletesOnLastByte",
                   {{0x94}, {0xC3}, {0x00}, {0x02, 0x01}, {0x02}},
                   {{}, {}, {}, {}, {frame({0x01, 0x02})}}},
        FramerCase{
            "ChunkEndingInHeaderWaits", {{0x94, 0xC3, 0x00}, {0x01, 0x09}}, {{}, {frame({0x09})}}},
        FramerCase{
            "IncompleteFrameStaysPending", {cat({bytes("ab"), header(5), {1, 2}})}, {{}}, 6, 2},
        FramerCase{"CrLfLine", {bytes("hello\r\n")}, {{line("hello")}}},
        FramerCase{"BlankLinesGiveNothing", {bytes("\r\n   \n\t\n")}, {{}}},
        FramerCase{"AnsiColourRemoved", {bytes("\x1b[1;32mOK\x1b[0m\n")}, {{line("OK")}}},
        FramerCase{"TrailingSpaceBeforeEscapeStays", {bytes("OK \x1b[0m\n")}, {{line("OK ")}}},
        FramerCase{"LoneEscStays",
                   {bytes("a\x1b"
                          "b\n")},
                   {{line("a\x1b"
                          "b")}}},
        FramerCase{"UnterminatedEscapeRunsToEnd", {bytes("ab\x1b[12\n")}, {{line("ab")}}},
        FramerCase{"LeadingSpaceAndControlsStay",
                   {bytes(std::string_view("  a\tb\x07\0c \t\n", 11))},
                   {{line(std::string("  a\tb\x07\0c", 8))}}},
        FramerCase{"InvalidUtf8Replaced",
                   {bytes("a\xFF"
                          "b\xE2\x94\n")},
                   {{line("a" + kFffd + "b" + kFffd)}}},
        // 0x94 inside a valid character (U+2500 is E2 94 80) stays part of it.
        FramerCase{"Byte94InsideCharacter", {bytes("\xE2\x94\x80\n")}, {{line("\xE2\x94\x80")}}},
        FramerCase{"TextAroundFrameJoins",
                   {cat({bytes("abc"), header(1), {0x05}, bytes("def\n")})},
                   {{frame({0x05}), line("abcdef")}}},
        FramerCase{
            "LongLineFlushesAt4097", {filled(5000, 'x')}, {{line(std::string(4097, 'x'))}}, 0, 903},
        FramerCase{"UnfinishedLineIsHeld", {bytes("abc")}, {{}}, 0, 3}),
    [](const auto& info) { return info.param.name; });

TEST(EncodeFrame, HeaderIsBigEndianAndLengthIsClamped) {
    EXPECT_EQ(encode_frame({}), header(0));
    const Bytes small = {1, 2, 3};
    EXPECT_EQ(encode_frame(small), cat({header(3), small}));
    // 70000 does not fit the two length bytes, so the payload is cut to 65535, written FF FF.
    const Bytes big = filled(70000, 0x5A);
    const Bytes framed = encode_frame(big);
    ASSERT_EQ(framed.size(), 4u + 65535u);
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), (Bytes{0x94, 0xC3, 0xFF, 0xFF}));
}

TEST(EncodeFrame, RoundTripsThroughTheFramerByteByByte) {
    const Bytes payload = {0x94, 0xC3, 0x00, 0x01, 0x0A, 0x0D};  // header-like bytes inside
    const Bytes wire = cat({bytes("boot\n"), encode_frame(payload), bytes("x\n")});
    FramerState st;
    std::vector<LinkItem> all;
    // Single bytes put a chunk border at each possible place. The payload opens with 94 C3 00 01,
    // which could itself pass as a header, and contains a newline; once a frame has begun, its
    // length alone decides where it ends.
    for (auto b : wire) {
        auto got = stream_framer(st, std::span(&b, 1));
        all.insert(all.end(), got.begin(), got.end());
    }
    EXPECT_EQ(all, (std::vector<LinkItem>{line("boot"), frame(payload), line("x")}));
}

}  // namespace
}  // namespace vantrel::link
