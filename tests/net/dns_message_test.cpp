/*
 * Checks the DNS message reader and writer against packets spelled out in hex and against each
 * other. The reading tests feed hand-made bytes to parse_dns_message and look at the records, or
 * at the exact cause of a refusal, with most effort spent on compressed names, where a pointer
 * sends the reader back to earlier bytes. The writing tests pass a DnsMessage through
 * build_dns_message and parse the result, so a mistake in either direction shows as a difference
 * from the message they began with.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/dns_message.h"

namespace vantrel::net {
namespace {

// Skips whatever is not a hex digit, so packets can be spaced by field, and then takes the digits
// in pairs: "c0 0c" gives the bytes 192 and 12. An odd digit at the end is dropped.
Bytes hex(std::string_view text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p);
    return out;
}

// A response header with one answer, and the name "_m._tcp.local." (written at offset 12).
constexpr std::string_view kHeaderOneAnswer = "0000 8400 0000 0001 0000 0000";
constexpr std::string_view kServiceName = "025f6d 045f746370 056c6f63616c 00";

// The pointers are offsets from the start of the packet. The header takes 12 bytes, the first name
// 15 and the fixed record fields 10, so the PTR data starts at 37, which is 0x25 in c025. The SRV
// target starts at 61, or 0x3d, which the A record's owner c03d points to.
TEST(DnsMessage, ReadsACompressedResponse) {
    // PTR _m._tcp.local. -> "a b._m._tcp.local." (pointer to 12), SRV and A for host "h.local."
    // with the target and owner names compressed.
    const Bytes packet = hex(std::string(
        "0000 8400 0000 0003 0000 0000"
        "025f6d 045f746370 056c6f63616c 00 000c 0001 00001194 0006 03612062 c00c"
        "c025 0021 8001 00000078 000a 0000 0000 115c 0168 c014"  // SRV: owner -> 37, "local" -> 20
        "c03d 0001 8001 00000078 0004 c0a8 0128"));              // A: owner -> "h.local." at 61
    auto msg = parse_dns_message(packet);
    ASSERT_TRUE(msg.ok()) << msg.error().cause;
    ASSERT_EQ(msg->records.size(), 3u);
    EXPECT_TRUE(msg->is_response());
    EXPECT_EQ(msg->records[0].name, "_m._tcp.local.");
    EXPECT_EQ(std::get<DnsPtr>(msg->records[0].data).target, "a b._m._tcp.local.");
    EXPECT_EQ(msg->records[1].name, "a b._m._tcp.local.");
    EXPECT_EQ(msg->records[1].klass, kDnsClassIn);  // cache-flush bit removed
    EXPECT_EQ(std::get<DnsSrv>(msg->records[1].data), (DnsSrv{0, 0, 4444, "h.local."}));
    EXPECT_EQ(msg->records[2].name, "h.local.");
    EXPECT_EQ(std::get<DnsA>(msg->records[2].data).address,
              (std::array<std::uint8_t, 4>{192, 168, 1, 40}));
}

TEST(DnsMessage, RefusesDamagedPackets) {
    const std::string head(kHeaderOneAnswer), svc(kServiceName);
    struct Case {
        const char* what;
        std::string packet;
        const char* cause;
    };
    // The causes depend on a few exact bytes. The first name sits at offset 12, so c00c there
    // points at itself and c00e points ahead to 14. 0x40 has the top bits 01, which mark neither a
    // label nor a pointer. The PTR with a data length of 1 has its whole name in the packet, yet
    // the name must end within its own record. Four counts of 65535 make 262140, refused by the
    // counts themselves and not as a truncated record.
    const Case cases[] = {
        {"short header", "0000 8400 0000", "truncated header"},
        {"truncated label", cat({head, "05 6162"}), "label runs past the end"},
        {"name without end", cat({head, "01 61"}), "name runs past the end"},
        {"pointer to itself", cat({head, "c00c"}), "compression pointer does not point back"},
        {"pointer forward", cat({head, "c00e 00"}), "compression pointer does not point back"},
        {"truncated pointer", cat({head, "c0"}), "truncated compression pointer"},
        {"reserved label type", cat({head, "4001 00"}), "unknown label type"},
        {"truncated record header", cat({head, svc, "000c 0001"}), "truncated record"},
        {"data past the end", cat({head, svc, "000c 0001 00000078 0010 01 61"}),
         "truncated record data"},
        {"PTR name past its data", cat({head, svc, "000c 0001 00000078 0001 01 61 00"}),
         "name runs past its record"},
        {"A of 3 bytes", cat({head, svc, "0001 0001 00000078 0003 010203"}),
         "A record of the wrong size"},
        {"AAAA of 4 bytes", cat({head, svc, "001c 0001 00000078 0004 01020304"}),
         "AAAA record of the wrong size"},
        {"SRV too short", cat({head, svc, "0021 0001 00000078 0006 000000000000"}),
         "SRV record too short"},
        {"huge counts", "0000 8400 ffff ffff ffff ffff", "262140 entries in one message"},
    };
    for (const auto& c : cases) {
        auto r = parse_dns_message(hex(c.packet));
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.message(), "The network answer was damaged") << c.what;
        EXPECT_EQ(r.error().cause, c.cause) << c.what;
    }
}

TEST(DnsMessage, BoundsPointerChainsAndNameLength) {
    // A label followed by a pointer back to it: a loop that only the hop bound ends.
    auto loop = parse_dns_message(hex(cat({kHeaderOneAnswer, "0161 c00c"})));
    ASSERT_FALSE(loop.ok());
    EXPECT_EQ(loop.error().cause, "too many compression pointers");

    // A chain of 40 pointers, each to the one before, inside a TXT record; then a PTR whose
    // target is the last of them: strictly backwards, but too many hops.
    Bytes p = hex("0000 8400 0000 0002 0000 0000 0161 00 0010 0001 00000078 0050");
    // Offset 12 holds the name "a.", where the chain ends. The TXT data starts at 25 and its
    // length 0x50 is 80 bytes, room for 40 pointers of two bytes, so the last one sits at 103. A
    // pointer is two set top bits followed by a 14-bit offset.
    std::size_t prev = 12;
    for (int i = 0; i < 40; ++i) {
        const std::size_t here = p.size();
        p.push_back(static_cast<std::uint8_t>(0xC0 | prev >> 8));
        p.push_back(static_cast<std::uint8_t>(prev));
        prev = here;
    }
    Bytes ptr = hex("c00c 000c 0001 00000078 0002");
    ptr.push_back(static_cast<std::uint8_t>(0xC0 | prev >> 8));
    ptr.push_back(static_cast<std::uint8_t>(prev));
    p.insert(p.end(), ptr.begin(), ptr.end());
    auto chain = parse_dns_message(p);
    ASSERT_FALSE(chain.ok());
    EXPECT_EQ(chain.error().cause, "too many compression pointers");
    // The same chain cut to 30 hops reads.
    p[p.size() - 1] = static_cast<std::uint8_t>(prev - 20);
    // The target now points to 103 - 20 = 83, which is the 30th pointer of the chain, since 25 + 2
    // * 29 = 83. Changing the last byte is enough because these offsets all fit in one byte.
    auto shorter = parse_dns_message(p);
    ASSERT_TRUE(shorter.ok()) << shorter.error().cause;
    EXPECT_EQ(std::get<DnsPtr>(shorter->records[1].data).target, "a.");

    // 5 labels of 63 bytes: longer than a name may be.
    std::string longname(kHeaderOneAnswer);
    // 126 hex digits are 63 bytes, the longest a label can be. With its length byte 3f each label
    // takes 64 bytes, so five take 320, over the 255 a DNS name may have.
    const std::string label(126, '6');
    for (int i = 0; i < 5; ++i) longname = cat({longname, "3f", label});
    longname += "00 000c 0001 00000078 0000";
    auto big = parse_dns_message(hex(longname));
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().cause, "name too long");
}

TEST(DnsMessage, BuildsAndReadsBackEveryRecordKind) {
    DnsMessage m;
    m.id = 0x1234;
    m.flags = 0x8400;
    m.questions.push_back({"_meshtastic._tcp.local.", 12, kDnsClassIn});
    m.records.push_back(
        {"_meshtastic._tcp.local.", 12, 1, 4500, DnsPtr{"My\\.Radio._meshtastic._tcp.local."}});
    m.records.push_back(
        {"My\\.Radio._meshtastic._tcp.local.", 33, 1, 120, DnsSrv{1, 2, 4403, "radio.local."}});
    m.records.push_back({"radio.local.", 1, 1, 120, DnsA{{10, 0, 0, 7}}});
    m.records.push_back({"radio.local.", 28, 1, 120,
                         DnsAaaa{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}});
    // A TXT record comes back as raw data, length byte included. The escaped dot in the owner name
    // is part of one label and must not split it in two on the way through.
    m.records.push_back(
        {"My\\.Radio._meshtastic._tcp.local.", 16, 1, 120, DnsOther{{3, 'a', '=', 'b'}}});
    auto bytes = build_dns_message(m);
    ASSERT_TRUE(bytes.ok());
    auto back = parse_dns_message(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().cause;
    EXPECT_EQ(back->id, 0x1234);
    EXPECT_EQ(back->questions, m.questions);
    EXPECT_EQ(back->records, m.records);
    // "_meshtastic._tcp.local." is written once in full; later uses are 2-byte pointers.
    const std::string text(bytes->begin(), bytes->end());
    EXPECT_EQ(text.find("_meshtastic"), text.rfind("_meshtastic"));
}

// A pointer stands only for the very same label bytes: not another spelling of a name's case,
// nor labels that join to the same text.
TEST(DnsMessage, CompressesOnlyIdenticalLabels) {
    // Sharing the tail of the first pair would read the second name back as "x.lOcal.". In the
    // second pair one name is a single label of three bytes with a zero in the middle and the
    // other is two labels, so they must stay apart.
    const std::vector<std::string> cases[] = {
        {"_http._tcp.lOcal.", "x.local."},
        {std::string("a\0b.", 4), "a.b."},
    };
    for (const auto& names : cases) {
        DnsMessage m;
        for (const auto& name : names) m.questions.push_back({name, 255, kDnsClassIn});
        auto bytes = build_dns_message(m);
        ASSERT_TRUE(bytes.ok());
        auto back = parse_dns_message(*bytes);
        ASSERT_TRUE(back.ok()) << back.error().cause;
        EXPECT_EQ(back->questions, m.questions) << names[0];
    }
}
TEST(DnsMessage, RefusesNamesThatCannotBeWritten) {
    const std::string label63(63, 'a'), label64(64, 'a');
    // Four labels of 63 take 64 bytes each with their length byte, and the closing zero brings the
    // name to 257, over the limit of 255 though each label is allowed.
    std::string too_long;
    for (int i = 0; i < 4; ++i) too_long += label63 + ".";
    const std::pair<std::string, bool> cases[] = {
        {"radio.local.", true}, {"radio.local", true},       {".", true},
        {"a..local.", false},   {label63 + ".local.", true}, {label64 + ".local.", false},
        {too_long, false},
    };
    for (const auto& [name, ok] : cases) {
        DnsMessage m;
        m.questions.push_back({name, 1, 1});
        EXPECT_EQ(build_dns_message(m).ok(), ok) << name;
    }
}

TEST(DnsMessage, NamesCompareWithoutAsciiCase) {
    EXPECT_TRUE(dns_name_equal("_Meshtastic._TCP.local.", "_meshtastic._tcp.LOCAL."));
    EXPECT_FALSE(dns_name_equal("a.local.", "b.local."));
    // These are É and é in UTF-8, whose last bytes 0x89 and 0xa9 differ by 0x20 just as ASCII
    // letters of two cases do, so folding by that bit alone would wrongly match them.
    EXPECT_FALSE(dns_name_equal("\xc3\x89.local.", "\xc3\xa9.local."));  // only ASCII folds
}

}  // namespace
}  // namespace vantrel::net
