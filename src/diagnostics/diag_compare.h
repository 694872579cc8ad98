// Comparing the other person's diagnostic file with a fresh document of the own radio: the
// settings side by side, what keeps the two radios from hearing each other, reading each
// other's direct messages or sharing a channel, and each sent message paired with what the
// other side received.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/diag_file.h"
#include "diagnostics/findings.h"
#include "radio/radio.h"
#include "runtime/task.h"
#include "util/result.h"
#include "zozi/zozi.h"

namespace vantrel::diagnostics {

struct ComparisonRow {
    std::string label;
    std::string mine;
    std::string theirs;
    bool mustMatch = false;
    bool same = false;

    friend bool operator==(const ComparisonRow&, const ComparisonRow&) = default;
};

struct MessageMatch {
    std::string direction;  // "out": the own radio sent it; "in": the other radio did
    std::uint32_t packetId = 0;
    std::int64_t time = 0;
    std::string senderSaw;        // the sender's outcome text
    std::optional<bool> arrived;  // absent: no telling

    friend bool operator==(const MessageMatch&, const MessageMatch&) = default;
};

struct Comparison {
    std::string mine;  // labels: the radio's name, or its node id text
    std::string theirs;
    std::vector<ComparisonRow> rows;
    std::vector<Finding> findings;
    std::vector<MessageMatch> messages;  // by time
};

// The other file is read whole; a larger one is refused before reading. A file at the list
// bounds of the reader takes about 27 MB.
inline constexpr std::uint64_t kDiagFileMaxBytes = 32u << 20;

std::string file_label(const File& file);
// "{} Hz" with the offset written plainly.
std::string frequency_offset_text(float offset);

void push_comparison_row(std::vector<ComparisonRow>& rows, std::string label, std::string mine,
                         std::string theirs, bool must_match);

// Whether the holder's radio holds the owner's current key; none when the holder's document
// has no about part (holder_key absent).
std::optional<Finding> check_key_held(std::string id, const std::string& holder_label,
                                      const std::string& owner_label,
                                      const std::optional<std::string>& holder_key,
                                      const std::string& owner_key);

// One direction of the pairing: appends one entry per sent message and gives the direction's
// finding, none when nothing was sent.
std::optional<Finding> match_messages(const std::string& direction, const std::vector<Sent>& sent,
                                      const File& receiver, const std::string& sender_label,
                                      const std::string& receiver_label,
                                      std::vector<MessageMatch>& messages);

Comparison diag_compare_configs(const File& mine, const File& theirs);

// {"mine", "theirs", "rows", "findings", "messages"}, compact.
std::string comparison_to_json(const Comparison& comparison);

Error not_a_diagnostic_file_error(const Error& reader_error);
// The other person's file read, parsed and checked for its format tag and version.
Result<File> read_diag_file(const std::filesystem::path& path);

// The file first, then "No radio connected", then the history-not-open text.
runtime::Task<Result<std::string>> diag_compare(std::shared_ptr<zozi::Zozi> zozi,
                                                std::shared_ptr<radio::Radio> radio,
                                                std::string path);

}  // namespace vantrel::diagnostics
