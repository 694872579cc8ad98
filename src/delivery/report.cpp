/*
 * Turns the events of one delivery record into a verdict: an outcome word, a title, a detail text,
 * likely causes and steps to try. explain_delivery first collects the name phrases that the texts
 * share, then lets the kinds of event present in the record choose the builder, in a fixed order
 * of precedence. An error event is narrowed down further by its routing code and by who reported
 * it. The store is touched only to look up node names, and a failed lookup falls back to the id
 * text. The writers at the end put a finished verdict, alone or beside its record, into JSON.
 */
#include "delivery/report.h"

#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "json/json_values.h"
#include "proto/names.h"
#include "proto/ports.h"
#include "radio/requests.h"
#include "util/text.h"

namespace vantrel::delivery {

namespace {

// The codes that routing_code_of searches through. A code missing here can't be found by its name
// and comes out as 0, so a newly handled code has to be added to this list as well as to the
// switch in refused_by_code.
constexpr std::array<std::int32_t, 18> kRoutingCodes{0, 1,  2,  3,  4,  5,  6,  7,  8,
                                                     9, 32, 33, 34, 35, 36, 37, 38, 39};

// The routing error number of a code name; absent or unknown names count as 0 (NONE).
std::int32_t routing_code_of(const std::optional<std::string>& name) {
    if (!name) return 0;
    // The name table is only asked from number to name here, so the reverse lookup tries each
    // listed code until its name matches exactly.
    for (std::int32_t code : kRoutingCodes)
        if (auto n = proto::routing_error_name(code); n && *n == *name) return code;
    return 0;
}

std::string routing_name(std::int32_t code) {
    if (auto n = proto::routing_error_name(code)) return std::string(*n);
    return "NONE";
}

std::string one_decimal(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

// Only the lowest byte is shown, padded to two digits: 0x1234ab4c gives "4c" and 5 gives "05".
std::string hex_byte(std::uint32_t relay) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02x", relay & 0xFF);
    return buf;
}

std::string radio_ending_in(std::uint32_t relay) {
    return "a radio whose ID ends in " + hex_byte(relay);
}

// Searches from the back, so of several events of the kind the last one in the list wins. The
// pointer leads into r.events and holds only while the record lives and its events aren't changed.
const DeliveryEvent* latest(const DeliveryRecord& r, DeliveryKind kind) {
    for (auto it = r.events.rbegin(); it != r.events.rend(); ++it)
        if (it->kind == kind) return &*it;
    return nullptr;
}

bool has(const DeliveryRecord& r, DeliveryKind kind) {
    return latest(r, kind) != nullptr;
}

VerdictStep step(const char* label, const char* action) {
    return VerdictStep{label, action};
}

// Text pieces shared by the verdict builders, worked out once per explanation. sends is either
// empty or a full sentence with a leading space, so it can be appended to a text without checking.
// relays is empty when no relay_heard event names a relay, and the builders then put in their own
// wording.
struct Names {
    std::string target;
    std::string sends;
    std::optional<std::string> relays;
};

Names names_of(const DeliveryRecord& r, const ExplainContext& ctx) {
    Names n;
    n.target =
        r.to_node == proto::kBroadcastNode ? "the channel" : node_display_name(ctx, r.to_node);
    std::size_t count = 0;
    // Retries and transmissions both count as sends: one transmitted and two retry events make 3.
    // With neither, sends stays empty and the texts say nothing about a number.
    for (const auto& e : r.events)
        count += e.kind == DeliveryKind::retry || e.kind == DeliveryKind::transmitted;
    if (count == 1)
        n.sends = " It was sent once.";
    else if (count > 1)
        n.sends = " Your radio sent it " + std::to_string(count) + " times.";
    std::vector<std::string> phrases;
    for (const auto& e : r.events) {
        // An event without a relay number offers nothing to name, so it is passed over. Each other
        // one adds its own phrase, so a relay heard twice is listed twice.
        if (e.kind != DeliveryKind::relay_heard || !e.relay) continue;
        std::string phrase = e.via ? node_display_name(ctx, *e.via) : radio_ending_in(*e.relay);
        if (e.snr) phrase += " (" + one_decimal(*e.snr) + " dB)";
        phrases.push_back(std::move(phrase));
    }
    if (!phrases.empty()) {
        std::string joined;
        // The last phrase is left out of the loop because it is joined with "and": one phrase
        // gives "A", two give "A and B", three give "A, B and C".
        for (std::size_t i = 0; i + 1 < phrases.size(); ++i) {
            if (i > 0) joined += ", ";
            joined += phrases[i];
        }
        if (phrases.size() > 1) joined += " and ";
        joined += phrases.back();
        n.relays = std::move(joined);
    }
    return n;
}

DeliveryVerdict confirmed(const DeliveryRecord& r, const DeliveryEvent& e, const Names& n,
                          const ExplainContext& ctx) {
    std::string hops;
    // Three cases: 0 hops reads as direct, a known count is spelled out ("over 1 hop", "over 2
    // hops"), and an unknown count adds nothing.
    if (e.hops && *e.hops == 0)
        hops = " directly (no relays)";
    else if (e.hops)
        hops = " over " + std::to_string(*e.hops) + " hop" + (*e.hops == 1 ? "" : "s");
    std::string path;
    // A direct answer has no relay to name, so 0 hops suppresses the sentence even if a relay
    // number is present. With the hop count unknown, a non-zero relay is still named.
    if (e.relay && *e.relay != 0 && (!e.hops || *e.hops != 0))
        path = " The answer came back through " +
               (e.via ? node_display_name(ctx, *e.via) : radio_ending_in(*e.relay)) + ".";
    // Both times are in milliseconds: sent at 10000 and confirmed at 12340 gives 2.34, shown as
    // "2.3".
    const std::string seconds = one_decimal(static_cast<double>(e.t - r.time) / 1000.0);
    return {"confirmed",
            n.target + " confirmed it",
            n.target + "'s radio acknowledged it" + hops + ", " + seconds +
                " s after you sent it." + path + n.sends,
            {},
            {}};
}

// Who reported an error, as a sentence names it.
std::string reporter_name(const DeliveryRecord& r, const DeliveryEvent& e, const Names& n,
                          const ExplainContext& ctx) {
    // The own radio is tested first, so it is called "your radio" even if it is also the
    // recipient. Any other reporter that isn't the recipient is described as being on the way.
    if (e.by && *e.by == ctx.own) return "your radio";
    if (e.by && *e.by == r.to_node) return n.target;
    if (e.by) return "a radio on the way (" + node_display_name(ctx, *e.by) + ")";
    return "a radio";
}

// The verdict of an error reported on the way: what each code means and what to try.
DeliveryVerdict refused_by_code(std::int32_t code, const std::string& Who,
                                const DeliveryRecord& r) {
    // error_report has already dealt with 1, 2, 3 and 5, so those don't arrive here. Of the codes
    // in kRoutingCodes, 0, 8, 32, 33, 36, 37 and 39 have no case of their own and end in the
    // default.
    switch (code) {
        case 4:
            return {"failed",
                    "Your radio can't transmit",
                    "The radio has no working LoRa interface.",
                    {"The LoRa region isn't set", "Transmit is turned off in LoRa settings",
                     "Hardware fault"},
                    {step("Check this radio", "radioCheck")}};
        // The clause about the missing key is added only when the record isn't marked pki; for a
        // pki message the text stops at the channel mismatch.
        case 6:
            return {"failed",
                    Who + " couldn't read it",
                    Who + " has no channel matching the one this was sent on" +
                        (r.pki ? ""
                               : ", and the message wasn't end-to-end encrypted because your "
                                 "radio didn't have their key") +
                        ".",
                    {"Your radios don't share the channel (different name or key)",
                     "Without each other's keys, a direct message travels on the channel and "
                     "needs it on both radios"},
                    {step("Check shared channels", "nodeChecks")}};
        case 7:
            return {
                "failed", "Too large", "The message is longer than one packet can carry.", {}, {}};
        case 9:
            return {"failed",
                    "Transmit-time limit reached",
                    "Your region limits how much a radio may transmit per hour, and your radio "
                    "has used it up. It refuses to send until the hour rolls on.",
                    {"Many messages, positions or telemetry sent in a short time",
                     "A slow preset (Long Slow) uses much more time per message"},
                    {}};
        // This case and 35 are kept apart because the advice differs: here a key exists but
        // doesn't match, there the other side has none, so keeping the node in the list is offered
        // as a remedy.
        case 34:
            return {"failed",
                    Who + " couldn't decrypt it",
                    "Direct messages are encrypted with each radio's key. " + Who +
                        " has a key for you that doesn't match your radio's, or yours for them "
                        "is out of date.",
                    {"One of the two radios was re-flashed or factory reset and got a new key; "
                     "the other still has the old one",
                     "Two radios share a key (cloned from a backup)"},
                    {step("Exchange keys again (share your contact)", "shareContact"),
                     step("Check this node's keys", "nodeChecks")}};
        case 35:
            return {"failed",
                    Who + " doesn't have your key",
                    Who +
                        " got an encrypted message from you but has no key for your radio, so "
                        "it can't read it.",
                    {"It never received your radio's node info (where your key travels)",
                     "Its node list filled up on a busy mesh and you were pushed out, key and all",
                     "Your radio was reset and its new key hasn't reached them"},
                    {step("Exchange keys again (share your contact)", "shareContact"),
                     step("Favourite the node on both radios, so it stays in the node list",
                          "favourite")}};
        case 38:
            return {"failed",
                    "Sent too fast",
                    "The radio drops messages that come too quickly after the last one.",
                    {},
                    {step("Send it again in a moment", "resend")}};
        // Codes without advice still give a usable verdict: the general error text becomes the
        // title, and the detail names the reporter and the code. An error event with a missing or
        // unknown code name arrives here as 0 and is shown as such.
        default:
            return {"failed",
                    json::capitalize_first(radio::routing_error_text(code)),
                    Who + " reported " + routing_name(code) + ".",
                    {},
                    {}};
    }
}

DeliveryVerdict error_report(const DeliveryRecord& r, const DeliveryEvent& e, const Names& n,
                             const ExplainContext& ctx) {
    // The event carries the code as a name, while the choices below are made by number.
    const std::int32_t code = routing_code_of(e.code);
    // Capitalised because the texts below use it to open titles and sentences: "your radio"
    // becomes "Your radio".
    const std::string Who = json::capitalize_first(reporter_name(r, e, n, ctx));
    const std::string name = routing_name(code);
    const bool by_own = e.by && *e.by == ctx.own;

    // Has to come before the next test, which accepts 3 and 5 as well. Reported by the own radio,
    // these two mean that it gave up without hearing anyone; reported by another radio, they mean
    // that the message had already travelled some way.
    if ((code == 3 || code == 5) && by_own)
        return {
            "failed",
            "Nobody heard it",
            "Your radio kept retrying, but never heard any radio repeat it or " + n.target +
                " answer, then gave up." + n.sends,
            {"No other radio in range of yours right now (antenna, location, or the others "
             "are off)",
             "The other radios use different radio settings (region, preset, frequency "
             "slot), so they can't hear yours",
             "The channel is too busy and every try collided"},
            {step("Test the connection", "testConnection"), step("Check this node", "nodeChecks")}};
    // Takes 1 and 2 from any reporter, the own radio included, and 3 and 5 from the others.
    if (code == 1 || code == 2 || code == 3 || code == 5)
        return {"failed",
                Who + " gave up on it",
                Who + " reported " + ascii_lowercase(radio::routing_error_text(code)) + " (" +
                    name + "). The message got that far and no further.",
                {"The recipient is out of reach of that relay",
                 "The route your radio learned (next-hop routing) points at a relay that's gone; "
                 "sending again usually falls back to flooding"},
                {step("Test the connection", "testConnection"), step("Send it again", "resend")}};
    return refused_by_code(code, Who, r);
}

DeliveryVerdict refused(const DeliveryEvent& e) {
    std::string queue;
    // The queue is blamed only when the event proves it: free must be known and 0, and max known.
    // With max 16 the sentence reads "16 of 16", since no free place means that all are taken.
    if (e.free && e.max && *e.free == 0) {
        const std::string max = std::to_string(*e.max);
        queue = "Its send queue was full (" + max + " of " + max + ").";
    }
    return {"failed",
            "Your radio wouldn't take it",
            "Your radio refused to queue it (code " + e.code.value_or("?") + "). " + queue,
            {"The send queue is full: too many messages at once, or the radio can't transmit "
             "(busy channel, duty-cycle limit)",
             "LoRa isn't set up on the radio (region unset, or transmit turned off)"},
            {step("Wait a minute and send it again", "resend"),
             step("Check this radio", "radioCheck")}};
}

DeliveryVerdict send_failed(const DeliveryEvent& e) {
    // The event's own detail is preferred, as it can be more exact than the general sentence used
    // without one.
    return {"failed",
            "It never reached your radio",
            e.detail.value_or("Vantrel couldn't hand it to the radio."),
            {"The connection to the radio dropped"},
            {step("Send it again once connected", "resend")}};
}

// Chooses among four explanations, from the most specific to the least: the connection ended, a
// channel message nobody repeated, a direct message that was passed on, and no sign at all. The
// order matters, since a record can fit more than one of them.
DeliveryVerdict no_confirmation(const DeliveryRecord& r, const Names& n) {
    // Tested before the broadcast case, so a lost connection explains a channel message too:
    // silence after it says nothing about the radios nearby. An event without a detail doesn't
    // match and falls through.
    if (const auto* e = latest(r, DeliveryKind::no_confirmation);
        e && e->detail == kConnectionEndedDetail)
        return {"unconfirmed",
                "The connection ended before any report",
                "Vantrel handed it to your radio, but the connection to the radio ended before "
                "the radio told anything back about it. It may still have gone out." +
                    n.sends,
                {"The cable was unplugged, or the radio was disconnected or restarted"},
                {step("Check this radio", "radioCheck"), step("Send it again", "resend")}};
    // Channel messages have no recipient to confirm them, so they have to leave here; the texts
    // below speak of n.target as a node that answers.
    if (r.to_node == proto::kBroadcastNode)
        return {"unconfirmed",
                "No radio repeated it",
                "Your radio sent it, but never heard any other radio pass it on." + n.sends +
                    " It may still have been heard by radios that don't relay (clients set to not "
                    "rebroadcast, or out of hops).",
                {"No other radio in range of yours right now",
                 "The others use different radio settings (region, preset, frequency slot)",
                 "Nearby radios don't rebroadcast (role CLIENT_MUTE, or rebroadcast turned off)"},
                {step("Check this radio", "radioCheck")}};
    // This goes by the repeated event, while relays is built from relay_heard events. One can be
    // there without the other, hence the fallback "a relay".
    if (has(r, DeliveryKind::repeated))
        return {"unconfirmed",
                "Passed on, but " + n.target + " never confirmed it",
                "Your radio heard " + n.relays.value_or("a relay") +
                    " pass it on, so your radio stopped retrying. After that, " + n.target +
                    " never sent its acknowledgement back. Meshtastic doesn't report a direct "
                    "message lost after the first relay, so this is as far as anyone can see "
                    "from here. It may have arrived and only the answer was lost." +
                    n.sends,
                {"The relays can't reach the recipient (out of range, switched off, or moved)",
                 "Your radio is using a route it learned earlier (next-hop routing) through a "
                 "relay that's gone; it relearns only after a failure",
                 "The recipient got it but couldn't decrypt it: older firmware sends no error "
                 "back when the keys don't match (common after a re-flash or reset)",
                 "The acknowledgement was lost on a busy mesh on its way back (the message may "
                 "have arrived)"},
                {step("Test the connection (traceroute both ways, a few test messages)",
                      "testConnection"),
                 step("Check this node (keys, channels, last heard)", "nodeChecks"),
                 step("Send it again", "resend")}};
    // The explicit std::string is needed because two C string pointers can't be joined with +. A
    // queued event decides whether the radio is said to have taken the message or merely been
    // handed it.
    return {"unconfirmed",
            "No report back at all",
            std::string("Your radio ") +
                (has(r, DeliveryKind::queued) ? "queued it" : "was given it") +
                " but nothing came back: no relay was heard and " + n.target +
                " didn't answer. Normally the radio reports \"gave up\" after its retries; this "
                "time it said nothing.",
            {"The connection to your radio dropped or the radio restarted while sending",
             "Your radio's send queue is stuck behind other messages"},
            {step("Check this radio", "radioCheck"), step("Send it again", "resend")}};
}

// The answer while no final event is in the record. For a channel message "repeated" is the best
// it can reach, so its text explains why; for a direct message the same outcome is a stage on the
// way to a confirmation.
DeliveryVerdict in_progress(const DeliveryRecord& r, const Names& n) {
    const bool repeated = has(r, DeliveryKind::repeated);
    if (r.to_node == proto::kBroadcastNode) {
        if (repeated)
            return {"repeated",
                    n.relays ? "Sent: " + *n.relays + " passed it on"
                             : "Sent: a nearby radio passed it on",
                    "Your radio heard " + n.relays.value_or("another radio") +
                        " repeat it. That's all a channel message ever reports: nobody who reads "
                        "it sends anything back, so \"sent\" only means at least one neighbour "
                        "passed it on. This is why channel messages look more reliable than "
                        "direct messages, which need the recipient's own answer.",
                    {},
                    {}};
        return {"waiting",
                "Waiting to hear it repeated",
                "Your radio has queued it." + n.sends,
                {},
                {}};
    }
    // Only direct messages get this far, so n.target is a node name here and not "the channel".
    if (repeated)
        return {"repeated",
                "Passed on, waiting for the answer",
                "Your radio heard " + n.relays.value_or("a relay") + " pass it on. Waiting for " +
                    n.target + " to confirm it arrived.",
                {},
                {}};
    return {"waiting",
            "Sending",
            std::string("Your radio has ") +
                (has(r, DeliveryKind::queued) ? "queued" : "been given") + " it." + n.sends,
            {},
            {}};
}

}  // namespace

std::string node_display_name(const ExplainContext& context, std::uint32_t num) {
    if (context.store) {
        // Two things are checked: that the lookup succeeded and that it found a row. Either one
        // failing leads to the id text, so an error in the store costs the name but not the
        // report.
        if (auto row = find_node_row(*context.store, num); row && *row) {
            const Json& info = (*row)->info;
            const auto ptr = Json::json_pointer("/user/longName");
            // The path is checked first because at() throws when it is missing. An empty name or
            // one that isn't a string counts as no name.
            if (info.is_object() && info.contains(ptr)) {
                const Json& name = info.at(ptr);
                if (name.is_string() && !name.get_ref<const std::string&>().empty())
                    return name.get<std::string>();
            }
        }
    }
    return node_id_text(num);
}

// These are the same five kinds that explain_delivery tests before it falls back to in_progress.
// Both places have to change together, or a delivery could be final here and still be explained as
// waiting.
bool is_final_event(DeliveryKind kind) {
    return kind == DeliveryKind::error || kind == DeliveryKind::refused ||
           kind == DeliveryKind::confirmed || kind == DeliveryKind::send_failed ||
           kind == DeliveryKind::no_confirmation;
}

// Precedence goes by kind, not by time: a confirmation outranks an error even when the error came
// later, because the message did arrive. Within one kind the latest event is used. The names are
// collected first because most of the builders need them.
DeliveryVerdict explain_delivery(const DeliveryRecord& record, const ExplainContext& context) {
    const Names n = names_of(record, context);
    if (const auto* e = latest(record, DeliveryKind::confirmed))
        return confirmed(record, *e, n, context);
    if (const auto* e = latest(record, DeliveryKind::error))
        return error_report(record, *e, n, context);
    if (const auto* e = latest(record, DeliveryKind::refused)) return refused(*e);
    if (const auto* e = latest(record, DeliveryKind::send_failed)) return send_failed(*e);
    // Only the presence of the event matters here; no_confirmation looks it up again to read its
    // detail.
    if (has(record, DeliveryKind::no_confirmation)) return no_confirmation(record, n);
    // Reached when none of the five final kinds is present, which includes a record without
    // events; that one reads as "waiting".
    return in_progress(record, n);
}

// Each key is written even when there is nothing to tell, so a reader finds empty arrays for
// causes and steps and not missing members.
void write_delivery_verdict(json::JsonWriter& w, const DeliveryVerdict& v) {
    w.begin_object();
    json::json_write_str_field(w, "outcome", v.outcome);
    json::json_write_str_field(w, "title", v.title);
    json::json_write_str_field(w, "detail", v.detail);
    w.key("causes");
    json::json_write_string_array(w, v.causes);
    w.key("steps");
    w.begin_array();
    for (const auto& s : v.steps) {
        w.begin_object();
        json::json_write_str_field(w, "label", s.label);
        json::json_write_str_field(w, "action", s.action);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

// Writes the verdict it is given and doesn't work it out again, so the caller has to pass the one
// explained from this same record.
JsonText delivery_report_text(const DeliveryRecord& record, const DeliveryVerdict& verdict) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    w.key("delivery");
    write_delivery_record(w, record);
    w.key("verdict");
    write_delivery_verdict(w, verdict);
    w.end_object();
    // The writer fills out while the object is being built, so the text may be moved away only
    // after the closing end_object.
    return JsonText{std::move(out)};
}

}  // namespace vantrel::delivery
