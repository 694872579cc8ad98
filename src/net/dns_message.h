// DNS messages as multicast DNS carries them: a bounded reader for answers from the network
// and a writer for our queries (and for the test responder's answers).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace vantrel::net {

using Bytes = std::vector<std::uint8_t>;

enum class DnsType : std::uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255 };
inline constexpr std::uint16_t kDnsClassIn = 1;

// Limits on what a message from outside may make us hold.
inline constexpr std::size_t kMaxDnsMessage = 9000;    // the mDNS ceiling on a packet
inline constexpr std::size_t kMaxDnsNameLength = 255;  // wire length of a name, final zero included
inline constexpr int kMaxDnsPointerHops = 32;          // compression pointers in one name
inline constexpr std::size_t kMaxDnsRecords = 256;     // questions and records in one message

struct DnsQuestion {
    std::string name;  // dotted, with the final dot ("_x._tcp.local.")
    std::uint16_t type = 0;
    std::uint16_t klass = kDnsClassIn;  // without the unicast-response bit
    friend bool operator==(const DnsQuestion&, const DnsQuestion&) = default;
};

struct DnsPtr {
    std::string target;
    friend bool operator==(const DnsPtr&, const DnsPtr&) = default;
};
struct DnsSrv {
    std::uint16_t priority = 0, weight = 0, port = 0;
    std::string target;
    friend bool operator==(const DnsSrv&, const DnsSrv&) = default;
};
struct DnsA {
    std::array<std::uint8_t, 4> address{};
    friend bool operator==(const DnsA&, const DnsA&) = default;
};
struct DnsAaaa {
    std::array<std::uint8_t, 16> address{};
    friend bool operator==(const DnsAaaa&, const DnsAaaa&) = default;
};
// Any other type, kept as its raw data.
struct DnsOther {
    Bytes data;
    friend bool operator==(const DnsOther&, const DnsOther&) = default;
};

struct DnsRecord {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t klass = kDnsClassIn;  // without the cache-flush bit
    std::uint32_t ttl = 0;
    std::variant<DnsPtr, DnsSrv, DnsA, DnsAaaa, DnsOther> data;
    friend bool operator==(const DnsRecord&, const DnsRecord&) = default;
};

struct DnsMessage {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;  // 0x8000: a response
    std::vector<DnsQuestion> questions;
    std::vector<DnsRecord> records;  // answer, authority and additional sections in order
    std::uint16_t answer_count = 0;  // how many of `records` came from the answer section
    bool is_response() const { return (flags & 0x8000) != 0; }
};

// Reads one message. Every length, offset and count is checked against the packet; names
// follow at most kMaxDnsPointerHops compression pointers, each pointing strictly backwards.
Result<DnsMessage> parse_dns_message(std::span<const std::uint8_t> packet);

// Writes a message: questions then records, all records in the answer section, names
// compressed against earlier ones. Fails on a name that cannot be written (empty label, a
// label over 63 bytes, a name over 255).
Result<Bytes> build_dns_message(const DnsMessage& message);

// DNS names compare without regard to ASCII case.
bool dns_name_equal(std::string_view a, std::string_view b);

}  // namespace vantrel::net
