#include "diagnostics/diag_compare.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_set>

#include "diagnostics/diag_export.h"
#include "diagnostics/value_names.h"
#include "json/json_text.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "util/text.h"
#include "util/utf8.h"
#include "vault/files.h"

namespace vantrel::diagnostics {

namespace {

using L = FindingLevel;

constexpr std::int64_t kListeningMarginMs = 60'000;
constexpr std::int64_t kOldFileMs = 172'800'000;
constexpr std::uint64_t kFullNodeList = 80;
constexpr std::size_t kShortKeyChars = 8;

std::string decimal(std::uint64_t value) {
    return std::to_string(value);
}

// The first eight characters of a key text and an ellipsis; a character is never split.
std::string short_key(const std::string& key) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < kShortKeyChars && pos < key.size(); ++n) {
        std::size_t len = 1;
        (void)utf8::decode_at(key, pos, len);
        pos += len;
    }
    return key.substr(0, pos) + "…";
}

void air_findings(const std::vector<ComparisonRow>& rows, const std::string& mine_label,
                  const std::string& theirs_label, std::vector<Finding>& out) {
    for (const ComparisonRow& row : rows) {
        if (!row.mustMatch || row.same) continue;
        if (row.label == "Region" && (row.mine == "UNSET" || row.theirs == "UNSET")) {
            out.push_back(make_finding(
                "air-Region", L::problem,
                fmt::format("{}'s radio has no region set",
                            row.mine == "UNSET" ? mine_label : theirs_label),
                "A radio without a LoRa region doesn't transmit. Set the region you're in (Radio "
                "settings → LoRa); both radios need the same one."));
            continue;
        }
        out.push_back(make_finding(
            "air-" + row.label, L::problem,
            fmt::format("{} differs: {} vs {}", row.label, row.mine, row.theirs),
            "Radios must use the same region, preset, frequency slot and offset to hear each "
            "other at all. Change one radio to match the other (Radio settings → LoRa)."));
    }
}

std::optional<Finding> firmware_finding(const File& mine, const File& theirs,
                                        const std::string& mine_label,
                                        const std::string& theirs_label) {
    const auto a = firmware_version_numbers(mine.radio.firmware);
    const auto b = firmware_version_numbers(theirs.radio.firmware);
    if (a.size() < 2 || b.size() < 2) return std::nullopt;
    const bool a_recent = firmware_is_recent(mine.radio.firmware);
    const bool b_recent = firmware_is_recent(theirs.radio.firmware);
    if (a_recent != b_recent)
        return make_finding(
            "firmware", L::problem, "Only one radio has end-to-end encrypted messages",
            fmt::format("{} is on firmware {} and {} on {}. Before 2.5, direct messages aren't "
                        "end-to-end encrypted and key problems go unreported; update the older "
                        "one.",
                        mine_label, mine.radio.firmware, theirs_label, theirs.radio.firmware));
    const std::uint32_t minor_gap = a[1] > b[1] ? a[1] - b[1] : b[1] - a[1];
    if (a[0] == b[0] && minor_gap >= 2)
        return make_finding(
            "firmware", L::warn, "Firmware versions far apart",
            fmt::format("{} vs {}. Routing changed between these versions (next-hop routing came "
                        "in 2.6); update the older one if messages fail.",
                        mine.radio.firmware, theirs.radio.firmware));
    return std::nullopt;
}

void channel_findings(const File& mine, const File& theirs, std::vector<Finding>& out) {
    std::vector<std::string> shared;
    if (!theirs.channels.empty()) {
        for (const ChannelPart& own : mine.channels) {
            const auto same = std::find_if(
                theirs.channels.begin(), theirs.channels.end(), [&](const ChannelPart& other) {
                    return other.keyId == own.keyId && other.name == own.name;
                });
            if (same != theirs.channels.end()) {
                shared.push_back(fmt::format("{} (your {}, their {})",
                                             own.name.empty() ? "unnamed" : own.name, own.index,
                                             same->index));
                continue;
            }
            if (own.name.empty()) continue;
            const auto named = std::find_if(
                theirs.channels.begin(), theirs.channels.end(),
                [&](const ChannelPart& other) { return other.name == own.name; });
            if (named == theirs.channels.end()) continue;
            out.push_back(make_finding(
                "chan-" + own.name, L::problem,
                fmt::format("Channel \"{}\" has different keys", own.name),
                fmt::format("Same name, but your key fingerprint is {} and theirs is {}: you "
                            "can't read each other's messages there.",
                            own.keyId, named->keyId)));
        }
    }
    if (!shared.empty()) {
        std::string detail;
        for (const std::string& entry : shared) {
            if (!detail.empty()) detail += ", ";
            detail += entry;
        }
        out.push_back(make_finding("shared", L::ok, "Channels you share", std::move(detail)));
    } else {
        out.push_back(make_finding("shared", L::warn, "No channel in common",
                                   "Without a shared channel, direct messages only work end to "
                                   "end encrypted (both radios need each other's keys)."));
    }
}

// The receiver's listening spans widened by the margin, sorted and merged, so that a send
// time is looked up in logarithmic time whatever the other file holds.
class ListeningIndex {
  public:
    explicit ListeningIndex(const std::vector<ListeningPair>& spans) {
        for (const ListeningPair& s : spans) {
            const std::int64_t lo = store::saturating_sub(s.start, kListeningMarginMs);
            const std::int64_t hi = store::saturating_sub(s.end, -kListeningMarginMs);
            if (lo <= hi) spans_.push_back({lo, hi});
        }
        std::sort(spans_.begin(), spans_.end(),
                  [](const ListeningPair& a, const ListeningPair& b) { return a.start < b.start; });
        std::vector<ListeningPair> merged;
        for (const ListeningPair& s : spans_) {
            if (!merged.empty() && s.start <= merged.back().end)
                merged.back().end = std::max(merged.back().end, s.end);
            else
                merged.push_back(s);
        }
        spans_ = std::move(merged);
    }
    bool covers(std::int64_t time) const {
        auto it = std::upper_bound(
            spans_.begin(), spans_.end(), time,
            [](std::int64_t t, const ListeningPair& s) { return t < s.start; });
        if (it == spans_.begin()) return false;
        --it;
        return time <= it->end;
    }

  private:
    std::vector<ListeningPair> spans_;
};

void write_comparison_row(json::JsonWriter& w, const ComparisonRow& row) {
    w.begin_object();
    json::json_write_str_field(w, "label", row.label);
    json::json_write_str_field(w, "mine", row.mine);
    json::json_write_str_field(w, "theirs", row.theirs);
    json::json_write_bool_field(w, "mustMatch", row.mustMatch);
    json::json_write_bool_field(w, "same", row.same);
    w.end_object();
}

}  // namespace

std::string file_label(const File& file) {
    return file.radio.name.empty() ? node_id_text(file.radio.num) : file.radio.name;
}

std::string frequency_offset_text(float offset) {
    return plain_float_text(offset) + " Hz";
}

void push_comparison_row(std::vector<ComparisonRow>& rows, std::string label, std::string mine,
                         std::string theirs, bool must_match) {
    const bool same = mine == theirs;
    rows.push_back(
        ComparisonRow{std::move(label), std::move(mine), std::move(theirs), must_match, same});
}

std::optional<Finding> check_key_held(std::string id, const std::string& holder_label,
                                      const std::string& owner_label,
                                      const std::optional<std::string>& holder_key,
                                      const std::string& owner_key) {
    if (!holder_key) return std::nullopt;
    if (owner_key.empty())
        return make_finding(
            std::move(id), L::problem, fmt::format("{}'s radio has no key", owner_label),
            fmt::format("Without a key nobody can send {} end-to-end encrypted direct messages. "
                        "Generate one on {}'s radio (Radio settings → Security).",
                        owner_label, owner_label));
    if (holder_key->empty())
        return make_finding(
            std::move(id), L::problem,
            fmt::format("{}'s radio doesn't have {}'s key", holder_label, owner_label),
            fmt::format("Messages from {} to {} can't be encrypted for {}. Exchange keys "
                        "(Diagnostics → this node → Exchange keys), and favourite each other so "
                        "the key isn't dropped.",
                        holder_label, owner_label, owner_label));
    if (*holder_key != owner_key)
        return make_finding(
            std::move(id), L::problem,
            fmt::format("{}'s radio has an old key for {}", holder_label, owner_label),
            fmt::format("{} holds {} but {}'s radio now uses {}: {}'s radio was re-flashed or "
                        "reset. {}'s radio must forget the old one: accept the new key, or remove "
                        "{} from the node list and exchange keys again.",
                        holder_label, short_key(*holder_key), owner_label, short_key(owner_key),
                        owner_label, holder_label, owner_label));
    return make_finding(std::move(id), L::ok,
                        fmt::format("{}'s radio has {}'s current key", holder_label, owner_label),
                        "");
}

std::optional<Finding> match_messages(const std::string& direction, const std::vector<Sent>& sent,
                                      const File& receiver, const std::string& sender_label,
                                      const std::string& receiver_label,
                                      std::vector<MessageMatch>& messages) {
    if (sent.empty()) return std::nullopt;
    std::unordered_set<std::uint32_t> received;
    received.reserve(receiver.received.size());
    for (const Received& r : receiver.received) received.insert(r.packetId);
    const ListeningIndex listening(receiver.listening);
    std::int32_t counted = 0, arrivals = 0, lost = 0, unconfirmed_arrivals = 0, unknown = 0;
    // The counters are 32-bit; a list longer than they count saturates them.
    const auto raise = [](std::int32_t& counter) {
        if (counter < std::numeric_limits<std::int32_t>::max()) ++counter;
    };
    for (const Sent& s : sent) {
        std::optional<bool> arrived;
        const bool confirmed = s.outcome == "confirmed";
        if (received.contains(s.packetId)) {
            arrived = true;
            raise(counted);
            raise(arrivals);
            if (!confirmed) raise(unconfirmed_arrivals);
        } else if (confirmed) {
            arrived = true;
            raise(counted);
            raise(arrivals);
        } else if (listening.covers(s.time)) {
            arrived = false;
            raise(counted);
            raise(lost);
        } else {
            raise(unknown);
        }
        messages.push_back(MessageMatch{direction, s.packetId, s.time, s.outcome, arrived});
    }
    const std::string id = "match-" + direction;
    if (counted == 0)
        return make_finding(
            id, L::info,
            fmt::format("Can't tell whether {}'s {} messages reached {}", sender_label, unknown,
                        receiver_label),
            fmt::format("{}'s Vantrel wasn't connected to their radio when they were sent, so it "
                        "couldn't note them. Keep Vantrel connected on both sides while testing.",
                        receiver_label));
    std::string detail;
    if (lost > 0) detail += fmt::format("{} never arrived: lost on the way there. ", lost);
    if (unconfirmed_arrivals > 0)
        detail += fmt::format(
            "{} arrived but {}'s radio never got the confirmation: the answers were lost on the "
            "way back. So \"not confirmed\" doesn't always mean \"not delivered\"; the return "
            "path is the weak one. ",
            unconfirmed_arrivals, sender_label);
    if (unknown > 0)
        detail += fmt::format("{} more were sent while {}'s Vantrel wasn't connected, so there's "
                              "no telling.",
                              unknown, receiver_label);
    return make_finding(id, lost > 0 || unconfirmed_arrivals > 0 ? L::warn : L::ok,
                        fmt::format("{} of {} messages from {} reached {}", arrivals, counted,
                                    sender_label, receiver_label),
                        std::move(detail));
}

Comparison diag_compare_configs(const File& mine, const File& theirs) {
    Comparison c;
    c.mine = file_label(mine);
    c.theirs = file_label(theirs);
    const RadioPart& a = mine.radio;
    const RadioPart& b = theirs.radio;
    auto& rows = c.rows;
    push_comparison_row(rows, "Region", a.region, b.region, true);
    push_comparison_row(rows, "Preset", a.preset, b.preset, true);
    push_comparison_row(rows, "Frequency slot", decimal(a.channelNum), decimal(b.channelNum), true);
    push_comparison_row(rows, "Frequency offset", frequency_offset_text(a.frequencyOffset),
                        frequency_offset_text(b.frequencyOffset), true);
    push_comparison_row(rows, "Transmit", a.txEnabled ? "on" : "off", b.txEnabled ? "on" : "off",
                        false);
    push_comparison_row(rows, "Hop limit", decimal(a.hopLimit), decimal(b.hopLimit), false);
    push_comparison_row(rows, "Firmware", a.firmware, b.firmware, false);
    push_comparison_row(rows, "Hardware", a.hwModel, b.hwModel, false);
    push_comparison_row(rows, "Role", a.role, b.role, false);
    push_comparison_row(rows, "Relaying", a.rebroadcast, b.rebroadcast, false);
    push_comparison_row(rows, "Licensed (no encryption)", a.licensed ? "true" : "false",
                        b.licensed ? "true" : "false", false);
    push_comparison_row(rows, "Nodes in the list", decimal(a.nodeCount), decimal(b.nodeCount),
                        false);

    auto& out = c.findings;
    if (a.num == b.num)
        out.push_back(make_finding("self", L::problem, "That's your own file",
                                   "Open the file the other person saved."));
    if (theirs.about && theirs.about->num != a.num)
        out.push_back(make_finding(
            "otherRadio", L::warn, "Their file is about a different radio",
            fmt::format("It was saved about {}, not your radio ({}).",
                        node_id_text(theirs.about->num), node_id_text(a.num))));
    air_findings(rows, c.mine, c.theirs, out);
    if (!b.txEnabled)
        out.push_back(make_finding("theirTx", L::problem,
                                   fmt::format("{}'s radio has transmitting turned off", c.theirs),
                                   "It can hear you but never answers or sends anything."));
    if (auto f = firmware_finding(mine, theirs, c.mine, c.theirs)) out.push_back(std::move(*f));
    if (!a.licensed && !b.licensed) {
        const auto key_of = [](const File& f) -> std::optional<std::string> {
            if (!f.about) return std::nullopt;
            return f.about->keyIHave;
        };
        if (auto f = check_key_held("keyTheyHave", c.theirs, c.mine, key_of(theirs), a.publicKey))
            out.push_back(std::move(*f));
        if (auto f = check_key_held("keyIHave", c.mine, c.theirs, key_of(mine), b.publicKey))
            out.push_back(std::move(*f));
        if (!a.publicKey.empty() && a.publicKey == b.publicKey)
            out.push_back(
                make_finding("sameKey", L::problem, "Both radios have the same key",
                             "They were restored from the same backup. Give one a new key."));
    }
    channel_findings(mine, theirs, out);
    if (mine.about && mine.about->hopsAway &&
        (*mine.about->hopsAway > a.hopLimit || *mine.about->hopsAway > b.hopLimit))
        out.push_back(make_finding(
            "hops", L::problem, fmt::format("You're {} hops apart", *mine.about->hopsAway),
            fmt::format("But the hop limits are {} (yours) and {} (theirs): messages run out of "
                        "hops before arriving. Raise the lower one.",
                        a.hopLimit, b.hopLimit)));
    if (b.nodeCount >= kFullNodeList && !(theirs.about && theirs.about->favorite))
        out.push_back(make_finding(
            "theirList", L::warn, fmt::format("{}'s node list is full", c.theirs),
            fmt::format("Their radio knows {} nodes and hasn't favourited you, so it may drop "
                        "your key when busy. Ask them to favourite you.",
                        b.nodeCount)));

    // A file about another radio lists what was sent to that one: none of it was meant for
    // the other side.
    static const std::vector<Sent> kNone;
    const auto sent_to = [](const File& sender, const File& receiver) -> const std::vector<Sent>& {
        return sender.about && sender.about->num != receiver.radio.num ? kNone : sender.sent;
    };
    const std::vector<Sent>& mine_sent = sent_to(mine, theirs);
    const std::vector<Sent>& theirs_sent = sent_to(theirs, mine);
    c.messages.reserve(mine_sent.size() + theirs_sent.size());
    if (auto f = match_messages("out", mine_sent, theirs, c.mine, c.theirs, c.messages))
        out.push_back(std::move(*f));
    if (auto f = match_messages("in", theirs_sent, mine, c.theirs, c.mine, c.messages))
        out.push_back(std::move(*f));

    if (mine_sent.empty() && theirs_sent.empty())
        out.push_back(make_finding("noMessages", L::info, "No messages between you in either file",
                                   "Send each other a few messages (or run a connection test), "
                                   "then save the files again."));
    // Times from the other file may be anything: the difference saturates.
    if (store::saturating_sub(mine.created, theirs.created) > kOldFileMs)
        out.push_back(make_finding("old", L::info, "Their file is a few days old",
                                   "Settings and keys may have changed since. Ask for a fresh one."));

    std::stable_sort(c.messages.begin(), c.messages.end(),
                     [](const MessageMatch& x, const MessageMatch& y) { return x.time < y.time; });
    return c;
}

std::string comparison_to_json(const Comparison& c) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    json::json_write_str_field(w, "mine", c.mine);
    json::json_write_str_field(w, "theirs", c.theirs);
    w.key("rows");
    w.begin_array();
    for (const ComparisonRow& row : c.rows) write_comparison_row(w, row);
    w.end_array();
    // The findings' array comes from their one writer, appended as the key's value.
    w.key("findings");
    write_findings_json(c.findings, out);
    w.key("messages");
    w.begin_array();
    for (const MessageMatch& m : c.messages) {
        w.begin_object();
        json::json_write_str_field(w, "direction", m.direction);
        json::json_write_u32_field(w, "packetId", m.packetId);
        json::json_write_i64_field(w, "time", m.time);
        json::json_write_str_field(w, "senderSaw", m.senderSaw);
        json::json_write_opt_bool_field(w, "arrived", m.arrived);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

Error not_a_diagnostic_file_error(const Error& reader_error) {
    return fail("Not a Vantrel diagnostic file (" + reader_error.message + ")");
}

Result<File> read_diag_file(const std::filesystem::path& path) {
    auto content = vault::read_whole_file(path, kDiagFileMaxBytes, vault::Links::follow);
    if (!content.ok()) return std::move(content).error();
    if (!*content) return vault::file_error(vault::FileAction::read, ENOENT, path);
    const std::string_view text(reinterpret_cast<const char*>((*content)->data()),
                                (*content)->size());
    if (!utf8::valid(text)) return fail("Couldn't read " + path.string() + ": it isn't UTF-8 text");
    auto file = diag_file_from_json(text);
    if (!file.ok()) return not_a_diagnostic_file_error(file.error());
    if (file->format != kDiagFormat) return fail("Not a Vantrel diagnostic file");
    if (file->version >= 2)
        return fail(fmt::format("This file is from a newer Vantrel (format {}); update to read it",
                                file->version));
    return std::move(*file);
}

runtime::Task<Result<std::string>> diag_compare(std::shared_ptr<zozi::Zozi> zozi,
                                                std::shared_ptr<radio::Radio> radio,
                                                std::string path) {
    auto reading = runtime::run_blocking(
        [path = std::filesystem::path(std::move(path))] { return read_diag_file(path); });
    VANTREL_CO_TRY_ASSIGN(theirs, co_await std::move(reading));
    VANTREL_CO_TRY_ASSIGN(session, co_await radio::connected_session(std::move(radio)));
    auto store = zozi::current_store(*zozi->history);
    if (!store) co_return fail(std::string(zozi::kHistoryNotOpenText));
    auto building = build_diag_file(session, std::move(store), theirs.radio.num, 30, zozi->clock);
    VANTREL_CO_TRY_ASSIGN(mine, co_await std::move(building));
    co_return comparison_to_json(diag_compare_configs(mine, theirs));
}

}  // namespace vantrel::diagnostics
