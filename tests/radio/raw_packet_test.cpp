// The raw packet's payload forms and checks, which all come before the radio is looked at.
#include "radio/raw_packet.h"

#include <gtest/gtest.h>

namespace vantrel::radio {
namespace {

// Turns a decoding result into one string, lowercase hex for bytes or "error: " and the message,
// so that one table can state good and bad payloads alike. The payloads go straight through
// decode_raw_payload; check_raw_packet then gets a single packet that is changed step by step,
// each check building on the fields left before it. No connection or radio is made.
std::string shown(const Result<proto::Bytes>& r) {
    if (!r) return "error: " + r.message();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : *r) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

TEST(RawPayload, EncodingsAndTheirTexts) {
    struct Case {
        const char* encoding;
        std::string payload;
        const char* want;
    };
    const Case cases[] = {
        {"hex", "0x01 02:03", "010203"},
        {"hex",
         "aB\n\tcD\xC2\xA0"
         "0f",
         "abcd0f"},  // any Unicode white space groups digits
        {"hex", "", ""},
        {"hex", "0x", ""},
        {"hex", "0X0102", "error: That isn't valid hex"},
        {"hex", "0x0x01", "error: That isn't valid hex"},
        {"hex", "abc", "error: Hex needs two digits per byte"},
        {"hex", "+a", "error: That isn't valid hex"},
        {"hex", "zz", "error: That isn't valid hex"},
        {"hex", "\xC3\xA9", "error: That isn't valid hex"},
        {"base64", " AQID\n", "010203"},
        {"base64", "AQI=", "0102"},
        {"base64", "", ""},
        {"base64", "AQI", "error: That isn't valid base64"},
        {"base64", "AQ ID", "error: That isn't valid base64"},
        {"base64", "AQJ=", "error: That isn't valid base64"},
        {"text", "h\xC3\xA9llo", "68c3a96c6c6f"},
        {"text", " x ", "207820"},
        {"HEX", "01", "error: Unknown encoding"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(decode_raw_payload(c.encoding, c.payload)), c.want)
            << c.encoding << " " << c.payload;
}

TEST(RawPayload, AdminPortAndSize) {
    RawPacket p;
    p.to = 1;
    p.encoding = "text";
    p.payload = std::string(233, 'a');
    EXPECT_EQ(check_raw_packet(p).value().size(), 233u);
    p.payload += 'a';
    EXPECT_EQ(check_raw_packet(p).message(), "Too long: 234 bytes (at most 233 fit in a packet)");
    // The limit counts decoded bytes, not typed characters: 468 hex digits make 234 bytes.
    p.encoding = "hex";
    p.payload = std::string(468, 'f');
    EXPECT_EQ(check_raw_packet(p).message(), "Too long: 234 bytes (at most 233 fit in a packet)");
    // The payload is still one byte too long here, so the admin message also shows that the port
    // is checked before the size.
    p.port = 6;
    EXPECT_EQ(check_raw_packet(p).message(),
              "Admin packets can't be sent from here. Use Radio settings or the command line "
              "(meshtastic --set \xE2\x80\xA6).");
}

}  // namespace
}  // namespace vantrel::radio
