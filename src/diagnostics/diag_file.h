// The diagnostic file: a snapshot of one radio (settings, channels, what it knows of one other
// node, the traffic with it, the spans the program listened, its own findings) that two users
// exchange. Its records, the pretty JSON text written, and the strict reader of such a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace vantrel::diagnostics {

inline constexpr std::string_view kDiagFormat = "vantrel-diagnostics";
inline constexpr std::uint32_t kDiagVersion = 1;

// What a read file may hold, well above what an export writes (8 channels, at most 1,000 sent
// messages, the packets and listening spans of 30 days, a few dozen checks), so that a made-up
// file is refused before it costs much memory or time.
inline constexpr std::size_t kDiagMaxChannels = 64;
inline constexpr std::size_t kDiagMaxSent = 2'000;
inline constexpr std::size_t kDiagMaxReceived = 200'000;
inline constexpr std::size_t kDiagMaxListening = 100'000;
inline constexpr std::size_t kDiagMaxChecks = 256;
inline constexpr std::size_t kDiagMaxChecksBytes = std::size_t{1} << 20;  // their text, together
// Texts are bounded as the radio bounds them: a long name in 39 bytes, a channel name in 11.
// Every other text is a word or a key (names of settings' values, a firmware version, a public
// key in base64, an outcome or error code), well within 64 bytes.
inline constexpr std::size_t kDiagMaxNameBytes = 39;
inline constexpr std::size_t kDiagMaxChannelNameBytes = 11;
inline constexpr std::size_t kDiagMaxWordBytes = 64;
// A file the program writes is one it reads: a text from the radio past its bound (a firmware
// that reports a 300-byte name) is written shortened, ending in this mark.
inline constexpr std::string_view kDiagShortenedMark = "\u2026";
// `text` as the reader will take it: invalid UTF-8 as U+FFFD, and at most `max` bytes, cut at a
// character's edge and marked when it was longer.
std::string fit_diag_text(std::string_view text, std::size_t max);

struct RadioPart {
    std::uint32_t num = 0;
    std::string name;
    std::string firmware;
    std::string hwModel;
    std::string role;
    std::string region;
    std::string preset;
    std::uint32_t channelNum = 0;
    float frequencyOffset = 0;
    std::uint32_t hopLimit = 0;
    bool txEnabled = false;
    std::string rebroadcast;
    bool licensed = false;
    std::string publicKey;  // base64; empty without a key
    std::uint64_t nodeCount = 0;

    friend bool operator==(const RadioPart&, const RadioPart&) = default;
};

struct ChannelPart {
    std::uint32_t index = 0;
    std::string name;
    std::string role;   // "PRIMARY" or "SECONDARY"
    std::string keyId;  // channel_key_id

    friend bool operator==(const ChannelPart&, const ChannelPart&) = default;
};

struct AboutPart {
    std::uint32_t num = 0;
    std::string name;
    std::string keyIHave;  // base64; empty when the radio holds none
    std::int64_t lastHeard = 0;
    std::optional<std::uint32_t> hopsAway;
    std::optional<double> snr;
    bool favorite = false;
    bool keyChanged = false;

    friend bool operator==(const AboutPart&, const AboutPart&) = default;
};

struct Sent {
    std::uint32_t packetId = 0;
    std::int64_t time = 0;
    bool pki = false;
    std::string outcome;  // confirmed, unconfirmed, failed, repeated, waiting
    std::optional<std::string> code;

    friend bool operator==(const Sent&, const Sent&) = default;
};

struct Received {
    std::uint32_t packetId = 0;
    std::int64_t time = 0;
    bool pki = false;
    std::optional<float> snr;
    std::optional<std::uint32_t> hops;

    friend bool operator==(const Received&, const Received&) = default;
};

struct ListeningPair {
    std::int64_t start = 0;
    std::int64_t end = 0;

    friend bool operator==(const ListeningPair&, const ListeningPair&) = default;
};

// Times are milliseconds since the Unix epoch.
struct File {
    std::string format;
    std::uint32_t version = 0;
    std::int64_t created = 0;
    std::int64_t since = 0;
    RadioPart radio;
    std::vector<ChannelPart> channels;
    std::optional<AboutPart> about;
    std::vector<Sent> sent;          // newest first
    std::vector<Received> received;  // oldest first
    std::vector<ListeningPair> listening;
    std::vector<nlohmann::json> checks;  // findings as value trees, whatever a read file holds

    friend bool operator==(const File&, const File&) = default;
};

// Two-space indented, keys in record order, empty lists "[]", non-finite floats null, no line
// feed after the closing brace.
std::string diag_file_to_json(const File& file);

// Strict: one document (object or array form for every record), unknown keys skipped, repeated
// keys refused, missing keys left at their defaults; the error text ends with its line and
// column. Lists and texts longer than the bounds above are refused. A null frequency offset (what
// the writer puts for a non-finite one) reads as NaN.
Result<File> diag_file_from_json(std::string_view text);

}  // namespace vantrel::diagnostics
