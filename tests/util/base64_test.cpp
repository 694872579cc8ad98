/*
 * Checks Base64 in both directions against fixed tables. The encoder is compared with known texts,
 * then the two decoders are set side by side: base64::decode takes an alphabet, accepts text
 * without padding and reports a Fault, while base64_decode takes only padded standard text and
 * answers with one fixed message. The strict test decodes what base64_encode produced, so those
 * two have to agree with each other.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

using base64::Alphabet;
using base64::Fault;

TEST(Base64, Encode) {
    const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
        {{}, ""},
        {{'f'}, "Zg=="},
        {{'f', 'o'}, "Zm8="},
        {{'f', 'o', 'o'}, "Zm9v"},
        {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
        {{0xFB, 0xFF, 0xFE}, "+//+"},
        {{0x00}, "AA=="},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}

TEST(Base64, DecoderSaysWhereAndWhyItStopped) {
    // A Symbol or LastSymbol fault names the byte and its offset, and a Length fault gives the
    // symbol count instead. Fields that don't belong to the kind are expected to stay zero.
    struct Case {
        const char* text;
        Alphabet alphabet;
        Fault::Kind kind;
        std::vector<std::uint8_t> bytes;  // when it decodes
        unsigned byte = 0;
        std::size_t offset = 0;
        std::size_t symbols = 0;
    };
    // LastSymbol means that the final symbol carries bits no byte uses. "Zh" ends in h = 33 =
    // 100001, but one byte takes only the top two of those bits, so the low 0001 would be lost.
    const Case cases[] = {
        {"", Alphabet::Standard, Fault::None, {}},
        {"Zm9vYmFy", Alphabet::Standard, Fault::None, {'f', 'o', 'o', 'b', 'a', 'r'}},
        {"Zg", Alphabet::Standard, Fault::None, {'f'}},  // padding optional
        {"Zg==", Alphabet::Standard, Fault::None, {'f'}},
        {"Zm8=", Alphabet::Standard, Fault::None, {'f', 'o'}},
        {"-_-_", Alphabet::UrlSafe, Fault::None, {0xFB, 0xFF, 0xBF}},
        {"+/+/", Alphabet::Standard, Fault::None, {0xFB, 0xFF, 0xBF}},
        {"-_-_", Alphabet::Standard, Fault::Symbol, {}, '-', 0},
        {"+/+/", Alphabet::UrlSafe, Fault::Symbol, {}, '+', 0},
        {"Zm 9v", Alphabet::Standard, Fault::Symbol, {}, ' ', 2},
        {"Z===", Alphabet::Standard, Fault::Symbol, {}, '=', 1},   // "=" after one symbol
        {"Zg=x", Alphabet::Standard, Fault::Symbol, {}, '=', 2},   // "=" not at the end
        {"Zg===", Alphabet::Standard, Fault::Symbol, {}, '=', 2},  // three "="
        {"Zm9vY", Alphabet::Standard, Fault::Length, {}, 0, 0, 5},
        {"Zh", Alphabet::Standard, Fault::LastSymbol, {}, 'h', 1},
        {"Zm9=", Alphabet::Standard, Fault::LastSymbol, {}, '9', 2},
    };
    for (const Case& c : cases) {
        // The output starts with old contents, so a row passes only if decode replaces them, and
        // empties the vector on a fault.
        std::vector<std::uint8_t> out{1, 2, 3};
        const Fault fault = base64::decode(c.text, c.alphabet, out);
        EXPECT_EQ(fault.kind, c.kind) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
        EXPECT_EQ(fault.byte, c.byte) << c.text;
        EXPECT_EQ(fault.offset, c.offset) << c.text;
        EXPECT_EQ(fault.symbols, c.symbols) << c.text;
    }
}

TEST(Base64, StrictDecodeTakesCanonicalTextOnly) {
    // Seven bytes leave one over after two groups of three, so the text ends in "==" and the round
    // trip covers padding too.
    const std::vector<std::uint8_t> bytes{0, 1, 2, 253, 254, 255, 7};
    const std::string text = base64_encode(bytes);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()), bytes);
    EXPECT_TRUE(base64_decode("").ok());
    for (const char* bad :
         {"Zg", "Zg=", "Zh==", "Zg==\n", " Zg==", "Zm9vY===", "-_-_", "Zm9v===="}) {
        auto r = base64_decode(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.message(), "The text isn't valid Base64");
    }
}

}  // namespace
}  // namespace vantrel
