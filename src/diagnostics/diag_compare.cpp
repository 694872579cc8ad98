/*
 * Reads the other person's diagnostic file, builds one for the connected radio about the other's
 * node, and answers with their comparison as JSON. The comparison starts with the two labels and
 * the table of settings rows; then a fixed list of finding steps runs over both files, some of
 * them reading those rows and labels, so the rows must come first. The steps share one `Sides`
 * value, which refers to both files and to the comparison being filled. A file that is about some
 * third node still has its radio settings compared, but its held key, hops and traffic are left
 * out. Sent packets are matched by id against what the receiver noted, and the receiver's
 * listening spans decide whether a missing packet counts as lost or as unknown.
 */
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

// One minute, added at both ends of a listening span: a span from 100,000 to 200,000 covers send
// times from 40,000 to 260,000.
constexpr std::int64_t kListeningMarginMs = 60'000;
// 48 hours in milliseconds. A file exactly this much older still passes; one millisecond more
// gives the finding.
constexpr std::int64_t kOldFileMs = 172'800'000;
// An inclusive threshold: a radio that knows 80 nodes already counts as full, one with 79 doesn't.
constexpr std::uint64_t kFullNodeList = 80;
constexpr std::size_t kShortKeyChars = 8;

std::string decimal(std::uint64_t value) {
    return std::to_string(value);
}

// The first eight characters of a key text and an ellipsis; a character is never split.
std::string short_key(const std::string& key) {
    // `pos` is a byte offset while `n` counts characters, so a multi-byte character moves `pos` by
    // its whole length. A key with fewer than eight characters is kept whole and still gets the
    // ellipsis.
    std::size_t pos = 0;
    for (std::size_t n = 0; n < kShortKeyChars && pos < key.size(); ++n) {
        std::size_t len = 1;
        (void)utf8::decode_at(key, pos, len);
        pos += len;
    }
    return key.substr(0, pos) + "…";
}

// Judges the finished rows rather than the files, so a difference here is a difference of the
// displayed text. Rows that needn't match are skipped whatever they hold.
void air_findings(const std::vector<ComparisonRow>& rows, const std::string& mine_label,
                  const std::string& theirs_label, std::vector<Finding>& out) {
    for (const ComparisonRow& row : rows) {
        if (!row.mustMatch || row.same) continue;
        // Equal rows were skipped above, so at most one side is UNSET here and testing `mine`
        // alone is enough to name the right radio. This case goes first because the general text
        // below would ask to match a region that one radio doesn't have.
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
    // Major and minor are both read below, so a version text that yields fewer than two numbers
    // gets no verdict instead of an index out of range.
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
    // Larger minus smaller, so the unsigned result can't wrap. 2.5 against 2.7 gives 2 and warns;
    // 2.5 against 2.6 gives 1 and doesn't. The gap counts only within one major version.
    const std::uint32_t minor_gap = a[1] > b[1] ? a[1] - b[1] : b[1] - a[1];
    if (a[0] == b[0] && minor_gap >= 2)
        return make_finding(
            "firmware", L::warn, "Firmware versions far apart",
            fmt::format("{} vs {}. Routing changed between these versions (next-hop routing came "
                        "in 2.6); update the older one if messages fail.",
                        mine.radio.firmware, theirs.radio.firmware));
    return std::nullopt;
}

// A channel is shared when name and key fingerprint both agree; its index may differ between the
// radios, which is why both indexes are shown. The closing "shared" finding is made in either
// case, as ok or as a warning, and the warning can stand beside "chan-" problems.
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
            // An empty name is no sign that two channels were meant to be the same, so unnamed
            // channels with different keys aren't reported as a mismatch.
            if (own.name.empty()) continue;
            // Reached only when no channel of theirs had both the name and the key, so whatever is
            // found by name here is sure to have another key.
            const auto named =
                std::find_if(theirs.channels.begin(), theirs.channels.end(),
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
    // Subtracting the negative margin adds it, with saturation at the ends of the 64-bit range:
    // times from the other file can't overflow the sum. A span that ends before it starts is
    // dropped when it is still reversed after widening: 500,000 to 100,000 becomes 440,000 to
    // 160,000 and goes.
    explicit ListeningIndex(const std::vector<ListeningPair>& spans) {
        for (const ListeningPair& s : spans) {
            const std::int64_t lo = store::saturating_sub(s.start, kListeningMarginMs);
            const std::int64_t hi = store::saturating_sub(s.end, -kListeningMarginMs);
            if (lo <= hi) spans_.push_back({lo, hi});
        }
        // Both the merge below and the binary search in `covers` rely on the order by start.
        std::sort(spans_.begin(), spans_.end(),
                  [](const ListeningPair& a, const ListeningPair& b) { return a.start < b.start; });
        std::vector<ListeningPair> merged;
        for (const ListeningPair& s : spans_) {
            // Overlapping and touching spans become one. The larger end is kept because a later
            // span may lie wholly inside the previous one: 0 to 100 followed by 50 to 80 must stay
            // 0 to 100.
            if (!merged.empty() && s.start <= merged.back().end)
                merged.back().end = std::max(merged.back().end, s.end);
            else
                merged.push_back(s);
        }
        // From here on the spans are sorted and apart from each other, so a time can lie in one of
        // them at most.
        spans_ = std::move(merged);
    }
    // Finds the first span that starts after `time` and steps back one: that is the only span that
    // can hold it. With spans 0 to 100 and 300 to 400, time 250 steps back to the first and fails
    // on its end. Both ends of a span count as covered.
    bool covers(std::int64_t time) const {
        auto it =
            std::upper_bound(spans_.begin(), spans_.end(), time,
                             [](std::int64_t t, const ListeningPair& s) { return t < s.start; });
        // Either there are no spans or all of them start later; stepping back from the first would
        // leave the vector.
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

// Names a side in the findings' texts, so it falls back to the node id when the radio has no name.
std::string file_label(const File& file) {
    return file.radio.name.empty() ? node_id_text(file.radio.num) : file.radio.name;
}

std::string frequency_offset_text(float offset) {
    return plain_float_text(offset) + " Hz";
}

void push_comparison_row(std::vector<ComparisonRow>& rows, std::string label, std::string mine,
                         std::string theirs, bool must_match) {
    // Taken before the strings are moved into the row; compared afterwards they would be in an
    // unspecified state.
    const bool same = mine == theirs;
    rows.push_back(
        ComparisonRow{std::move(label), std::move(mine), std::move(theirs), must_match, same});
}

// Compares the key one radio holds for another with the key that other radio really uses. No
// `holder_key` means the file can't tell and gives no finding, whereas an empty one means the
// holder has no key and is a problem.
std::optional<Finding> check_key_held(std::string id, const std::string& holder_label,
                                      const std::string& owner_label,
                                      const std::optional<std::string>& holder_key,
                                      const std::string& owner_key) {
    if (!holder_key) return std::nullopt;
    // Tested before the holder's side: when the owner has no key at all, neither a missing nor an
    // old key at the holder is the cause to report.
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
    // The whole key texts are compared; they are shortened only for the message.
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

// Appends one entry to `messages` for each sent packet, in the order of `sent`, and returns the
// summary for this direction. With nothing sent there is no finding, so that "0 of 0" is never
// shown.
std::optional<Finding> match_messages(const std::string& direction, const std::vector<Sent>& sent,
                                      const File& receiver, const std::string& sender_label,
                                      const std::string& receiver_label,
                                      std::vector<MessageMatch>& messages) {
    if (sent.empty()) return std::nullopt;
    // Ids in a set keep the matching fast for long lists, and a packet the receiver noted twice
    // still counts as one arrival.
    std::unordered_set<std::uint32_t> received;
    received.reserve(receiver.received.size());
    for (const Received& r : receiver.received) received.insert(r.packetId);
    const ListeningIndex listening(receiver.listening);
    // `counted` is arrivals plus lost, the messages with a verdict. `unconfirmed_arrivals` is a
    // part of `arrivals`, and `unknown` stays outside `counted`.
    std::int32_t counted = 0, arrivals = 0, lost = 0, unconfirmed_arrivals = 0, unknown = 0;
    // The counters are 32-bit; a list longer than they count saturates them.
    const auto raise = [](std::int32_t& counter) {
        if (counter < std::numeric_limits<std::int32_t>::max()) ++counter;
    };
    for (const Sent& s : sent) {
        // Has three states: true, false, and empty for a message nobody can judge.
        std::optional<bool> arrived;
        const bool confirmed = s.outcome == "confirmed";
        // The receiver's own note decides first. A packet found there without a confirmation at
        // the sender shows that the way out worked and the way back didn't.
        if (received.contains(s.packetId)) {
            arrived = true;
            raise(counted);
            raise(arrivals);
            if (!confirmed) raise(unconfirmed_arrivals);
        } else if (confirmed) {
            // The sender's confirmation is proof enough, even when the receiver's file doesn't
            // list the packet.
            arrived = true;
            raise(counted);
            raise(arrivals);
        } else if (listening.covers(s.time)) {
            // A missing packet is lost only if the receiver was listening around the time it was
            // sent; otherwise its absence from the list proves nothing.
            arrived = false;
            raise(counted);
            raise(lost);
        } else {
            raise(unknown);
        }
        messages.push_back(MessageMatch{direction, s.packetId, s.time, s.outcome, arrived});
    }
    const std::string id = "match-" + direction;
    // `sent` isn't empty, so no verdict at all means that every message was counted in `unknown`,
    // and that number is the one to show.
    if (counted == 0)
        return make_finding(
            id, L::info,
            fmt::format("Can't tell whether {}'s {} messages reached {}", sender_label, unknown,
                        receiver_label),
            fmt::format("{}'s Vantrel wasn't connected to their radio when they were sent, so it "
                        "couldn't note them. Keep Vantrel connected on both sides while testing.",
                        receiver_label));
    // For example, of 5 sent, 3 were received (1 of them unconfirmed), 1 is missing while the
    // receiver listened and 1 while it didn't. The title then says 3 of 4, the level is a warning,
    // and all three sentences appear. Unknown messages alone don't raise the level.
    std::string detail;
    if (lost > 0) detail += fmt::format("{} never arrived: lost on the way there. ", lost);
    if (unconfirmed_arrivals > 0)
        detail += fmt::format(
            "{} arrived but {}'s radio never got the confirmation: the answers were lost on the "
            "way back. So \"not confirmed\" doesn't always mean \"not delivered\"; the return "
            "path is the weak one. ",
            unconfirmed_arrivals, sender_label);
    if (unknown > 0)
        detail += fmt::format(
            "{} more were sent while {}'s Vantrel wasn't connected, so there's "
            "no telling.",
            unknown, receiver_label);
    return make_finding(id, lost > 0 || unconfirmed_arrivals > 0 ? L::warn : L::ok,
                        fmt::format("{} of {} messages from {} reached {}", arrivals, counted,
                                    sender_label, receiver_label),
                        std::move(detail));
}

namespace {

// One row of the settings table: its label, whether the two radios must agree on it, and a
// side's value as text.
struct RowSpec {
    std::string_view label;
    bool must_match;
    // A plain function pointer; lambdas without captures convert to it, which lets the table below
    // be a constant.
    std::string (*text)(const RadioPart&);
};

std::string on_off(bool value) {
    return value ? "on" : "off";
}

std::string true_false(bool value) {
    return value ? "true" : "false";
}

// The order here is the order of the rows in the answer. Labels are more than display text:
// `air_findings` looks for "Region" by name and builds finding ids from the labels of rows that
// must match, so renaming such a row changes its id.
constexpr RowSpec kComparisonRows[] = {
    {"Region", true, [](const RadioPart& r) { return r.region; }},
    {"Preset", true, [](const RadioPart& r) { return r.preset; }},
    {"Frequency slot", true, [](const RadioPart& r) { return decimal(r.channelNum); }},
    {"Frequency offset", true,
     [](const RadioPart& r) { return frequency_offset_text(r.frequencyOffset); }},
    {"Transmit", false, [](const RadioPart& r) { return on_off(r.txEnabled); }},
    {"Hop limit", false, [](const RadioPart& r) { return decimal(r.hopLimit); }},
    {"Firmware", false, [](const RadioPart& r) { return r.firmware; }},
    {"Hardware", false, [](const RadioPart& r) { return r.hwModel; }},
    {"Role", false, [](const RadioPart& r) { return r.role; }},
    {"Relaying", false, [](const RadioPart& r) { return r.rebroadcast; }},
    {"Licensed (no encryption)", false, [](const RadioPart& r) { return true_false(r.licensed); }},
    {"Nodes in the list", false, [](const RadioPart& r) { return decimal(r.nodeCount); }},
};

// The two documents and the comparison being made: its labels and rows are there before the
// findings, which each add theirs to it.
struct Sides {
    const File& mine;
    const File& theirs;
    // A reference, so the const steps can still append through it. The comparison and both files
    // must outlive this value.
    Comparison& c;

    const RadioPart& a() const { return mine.radio; }
    const RadioPart& b() const { return theirs.radio; }
    void add(Finding f) const { c.findings.push_back(std::move(f)); }
    // Lets a step pass on the result of a check directly: an empty one adds nothing, and a present
    // one goes to the overload above.
    void add(std::optional<Finding> f) const {
        if (f) add(std::move(*f));
    }
};

// Doesn't end the comparison; the other steps still run and add their findings after this one.
void self_finding(const Sides& s) {
    if (s.a().num != s.b().num) return;
    s.add(make_finding("self", L::problem, "That's your own file",
                       "Open the file the other person saved."));
}

void other_radio_finding(const Sides& s) {
    const auto& about = s.theirs.about;
    if (!about || about->num == s.a().num) return;
    s.add(make_finding("otherRadio", L::warn, "Their file is about a different radio",
                       fmt::format("It was saved about {}, not your radio ({}).",
                                   node_id_text(about->num), node_id_text(s.a().num))));
}

void air_settings_findings(const Sides& s) {
    air_findings(s.c.rows, s.c.mine, s.c.theirs, s.c.findings);
}

void their_tx_finding(const Sides& s) {
    if (s.b().txEnabled) return;
    s.add(make_finding("theirTx", L::problem,
                       fmt::format("{}'s radio has transmitting turned off", s.c.theirs),
                       "It can hear you but never answers or sends anything."));
}

void firmware_versions_finding(const Sides& s) {
    s.add(firmware_finding(s.mine, s.theirs, s.c.mine, s.c.theirs));
}

// As the row "Licensed (no encryption)" says, a licensed radio doesn't encrypt, so one such side
// is enough to make the key findings pointless.
bool neither_licensed(const Sides& s) {
    return !s.a().licensed && !s.b().licensed;
}

// The key the file's radio holds for the node it is about; none without an about part.
std::optional<std::string> key_held_in(const File& f) {
    // Empty optional, not empty string: `check_key_held` reads the first as "can't tell" and the
    // second as "has no key".
    if (!f.about) return std::nullopt;
    return f.about->keyIHave;
}

// Whether `file` is about a radio other than `other`'s. Its node part (the key it holds, hops,
// favourite flag) and its traffic (sent, received) are then another node's, and say nothing about
// these two radios: no finding is made from them.
bool about_elsewhere(const File& file, const File& other) {
    // A file without an about part gives false, so its traffic is still used.
    return file.about && file.about->num != other.radio.num;
}

// A file about a radio other than the other side's holds another node's key: neither key
// finding is made.
bool about_each_other(const Sides& s) {
    return !about_elsewhere(s.theirs, s.mine) && !about_elsewhere(s.mine, s.theirs);
}

// Their file tells which key they hold for this radio, and this radio's own public key is what it
// is measured against. `key_i_have_finding` does the same with the sides swapped.
void key_they_have_finding(const Sides& s) {
    if (!neither_licensed(s) || !about_each_other(s)) return;
    s.add(check_key_held("keyTheyHave", s.c.theirs, s.c.mine, key_held_in(s.theirs),
                         s.a().publicKey));
}

void key_i_have_finding(const Sides& s) {
    if (!neither_licensed(s) || !about_each_other(s)) return;
    s.add(check_key_held("keyIHave", s.c.mine, s.c.theirs, key_held_in(s.mine), s.b().publicKey));
}

// Two radios without keys would compare equal, hence the test for an empty key. What the files are
// about doesn't matter here, as each radio's own key is compared.
void both_keys_same_finding(const Sides& s) {
    if (!neither_licensed(s) || s.a().publicKey.empty() || s.a().publicKey != s.b().publicKey)
        return;
    s.add(make_finding("sameKey", L::problem, "Both radios have the same key",
                       "They were restored from the same backup. Give one a new key."));
}

void shared_channel_findings(const Sides& s) {
    channel_findings(s.mine, s.theirs, s.c.findings);
}

// The distance comes from this side's file alone, but it is held against both hop limits, since
// messages must get through both ways.
void hops_apart_finding(const Sides& s) {
    const auto& about = s.mine.about;
    if (!about || !about->hopsAway || about_elsewhere(s.mine, s.theirs)) return;
    const std::uint32_t apart = *about->hopsAway;
    // A distance equal to the limit is still within reach. At 4 hops with limits 3 and 5 the
    // finding is made, because one direction falls short.
    if (apart <= s.a().hopLimit && apart <= s.b().hopLimit) return;
    s.add(make_finding(
        "hops", L::problem, fmt::format("You're {} hops apart", apart),
        fmt::format("But the hop limits are {} (yours) and {} (theirs): messages run out of "
                    "hops before arriving. Raise the lower one.",
                    s.a().hopLimit, s.b().hopLimit)));
}

void their_list_finding(const Sides& s) {
    if (s.b().nodeCount < kFullNodeList || (s.theirs.about && s.theirs.about->favorite) ||
        about_elsewhere(s.theirs, s.mine))
        return;
    s.add(make_finding("theirList", L::warn, fmt::format("{}'s node list is full", s.c.theirs),
                       fmt::format("Their radio knows {} nodes and hasn't favourited you, so it "
                                   "may drop your key when busy. Ask them to favourite you.",
                                   s.b().nodeCount)));
}

// A file about another radio lists what was sent to that one: none of it was meant for the
// other side.
const std::vector<Sent>& sent_to(const File& sender, const File& receiver) {
    // Static, so that the returned reference stays valid after the call; both choices are existing
    // vectors and nothing is copied.
    static const std::vector<Sent> kNone;
    return about_elsewhere(sender, receiver) ? kNone : sender.sent;
}

// One direction is matched only when the receiver's file is about the sender: otherwise what it
// received and when it listened concern another node, and no message gets a verdict from it.
void match_direction(const Sides& s, const std::string& direction, const File& sender,
                     const File& receiver, const std::string& sender_label,
                     const std::string& receiver_label) {
    // Covers the receiver's file only. A sender's file about another node is handled by `sent_to`,
    // whose empty list makes `match_messages` return no finding.
    if (about_elsewhere(receiver, sender)) return;
    s.add(match_messages(direction, sent_to(sender, receiver), receiver, sender_label,
                         receiver_label, s.c.messages));
}

void match_out_finding(const Sides& s) {
    match_direction(s, "out", s.mine, s.theirs, s.c.mine, s.c.theirs);
}

// The roles swap: their sent list is matched against what this side received and when it listened.
void match_in_finding(const Sides& s) {
    match_direction(s, "in", s.theirs, s.mine, s.c.theirs, s.c.mine);
}

// Uses the same filter as the matching, so a file full of messages to some third node still counts
// as having none between these two.
void no_messages_finding(const Sides& s) {
    if (!sent_to(s.mine, s.theirs).empty() || !sent_to(s.theirs, s.mine).empty()) return;
    s.add(make_finding("noMessages", L::info, "No messages between you in either file",
                       "Send each other a few messages (or run a connection test), then save "
                       "the files again."));
}

// The difference is this file's time minus theirs, so only theirs can be called old: at three days
// it is 259,200,000 and over the limit, while a file newer than this one gives a negative number.
void old_file_finding(const Sides& s) {
    // Times from the other file may be anything: the difference saturates.
    if (store::saturating_sub(s.mine.created, s.theirs.created) <= kOldFileMs) return;
    s.add(make_finding("old", L::info, "Their file is a few days old",
                       "Settings and keys may have changed since. Ask for a fresh one."));
}

// The findings in the order they are listed; the air and channel steps may give several.
constexpr void (*kComparisonFindings[])(const Sides&) = {
    self_finding,               // "self"
    other_radio_finding,        // "otherRadio"
    air_settings_findings,      // "air-" and a row label, one per differing row
    their_tx_finding,           // "theirTx"
    firmware_versions_finding,  // "firmware"
    key_they_have_finding,      // "keyTheyHave"
    key_i_have_finding,         // "keyIHave"
    both_keys_same_finding,     // "sameKey"
    shared_channel_findings,    // "chan-" and a channel name, then "shared"
    hops_apart_finding,         // "hops"
    their_list_finding,         // "theirList"
    match_out_finding,          // "match-out"
    match_in_finding,           // "match-in"
    no_messages_finding,        // "noMessages"
    old_file_finding,           // "old"
};

}  // namespace

Comparison diag_compare_configs(const File& mine, const File& theirs) {
    Comparison c;
    c.mine = file_label(mine);
    c.theirs = file_label(theirs);
    for (const RowSpec& row : kComparisonRows)
        push_comparison_row(c.rows, std::string(row.label), row.text(mine.radio),
                            row.text(theirs.radio), row.must_match);
    // An upper bound: each sent message adds one entry, and a direction that can't be matched adds
    // none.
    c.messages.reserve(sent_to(mine, theirs).size() + sent_to(theirs, mine).size());
    // Holds references to `c`, so the steps below fill the very comparison that is returned.
    const Sides sides{mine, theirs, c};
    for (const auto finding : kComparisonFindings) finding(sides);
    // Brings both directions into one timeline. The sort is stable, so messages with the same time
    // keep their order, outgoing before incoming.
    std::stable_sort(c.messages.begin(), c.messages.end(),
                     [](const MessageMatch& x, const MessageMatch& y) { return x.time < y.time; });
    return c;
}

std::string comparison_to_json(const Comparison& c) {
    std::string out;
    // The writer and the findings' writer append to the same string, so the order of the calls
    // below is the order of the members.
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
        // Passed on as an optional, so an unknown arrival isn't turned into false.
        json::json_write_opt_bool_field(w, "arrived", m.arrived);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

Error not_a_diagnostic_file_error(const Error& reader_error) {
    return prefixed("Not a Vantrel diagnostic file (", reader_error, ")");
}

// The checks go from the outside in: the read with its size limit, the encoding, the JSON form,
// then the format mark and the version. Each failure has its own text, so the user learns whether
// the file is unreadable, of another kind or too new.
Result<File> read_diag_file(const std::filesystem::path& path) {
    const auto content =
        VANTREL_TRY_VALUE(vault::read_whole_file(path, kDiagFileMaxBytes, vault::Links::follow));
    // The read can succeed and yet bring no content; that is reported as a file that doesn't
    // exist.
    if (!content) return vault::file_error(vault::FileAction::read, ENOENT, path);
    // Only a view of the bytes: `content` must stay alive until the parsing is done.
    const std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
    if (!utf8::valid(text))
        return fail("Couldn't read " + one_line(path.native()) + ": it isn't UTF-8 text");
    auto file = diag_file_from_json(text);
    if (!file.ok()) return not_a_diagnostic_file_error(file.error());
    // Text that parses can still carry another format mark, so this is checked apart from the
    // reader's own errors.
    if (file->format != kDiagFormat) return fail("Not a Vantrel diagnostic file");
    if (file->version >= 2)
        return fail(fmt::format("This file is from a newer Vantrel (format {}); update to read it",
                                file->version));
    return std::move(*file);
}

// Their file is read first because its radio number decides which node this side's file is built
// about. It also means that a bad file is refused before the radio is needed at all.
runtime::Task<Result<std::string>> diag_compare(std::shared_ptr<zozi::Zozi> zozi,
                                                std::shared_ptr<radio::Radio> radio,
                                                std::string path) {
    // The file is read through `run_blocking` to keep disk access out of the coroutine, and the
    // lambda owns the path, so the reading doesn't depend on the parameter.
    auto reading = runtime::run_blocking(
        [path = std::filesystem::path(std::move(path))] { return read_diag_file(path); });
    VANTREL_CO_TRY_ASSIGN(theirs, co_await std::move(reading));
    VANTREL_CO_TRY_ASSIGN(session, co_await radio::connected_session(std::move(radio)));
    auto store = zozi::current_store(*zozi->history);
    // Without an open history store this side's file can't be built, so the command ends with the
    // history's own error.
    if (!store) co_return zozi::history_not_open(*zozi->history);
    auto building = build_diag_file(session, std::move(store), theirs.radio.num, 30, zozi->clock);
    VANTREL_CO_TRY_ASSIGN(mine, co_await std::move(building));
    co_return comparison_to_json(diag_compare_configs(mine, theirs));
}

}  // namespace vantrel::diagnostics
