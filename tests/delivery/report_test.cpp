// The delivery report's texts, case by case, with names read from a real store.
#include "delivery/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/json_values.h"
#include "proto/ports.h"
#include "store/records.h"
#include "store/store_fixture.h"
#include "support/delivery_kinds.h"

namespace vantrel::delivery {
namespace {

constexpr std::uint32_t kOwn = 0x0000abcd;
// Its low byte is 3c, the same as the relay byte in the first case. The text still says "a radio
// whose ID ends in 3c" and not Bob, because a relay is named from via and not from its byte.
constexpr std::uint32_t kBob = 0x1234563c;
constexpr std::uint32_t kCarol = 0x0000ab01;
// Stored with an empty long name, while kUnknown has no row at all. Both have to be shown by id.
constexpr std::uint32_t kNameless = 0x0000ab02;
constexpr std::uint32_t kUnknown = 0x00000777;

// The default time is a second after the record's 1000, for events whose time doesn't show in the
// text.
DeliveryEvent ev(std::string_view kind, std::int64_t t = 2000) {
    return vantrel::testing::delivery_event(t, kind);
}
// A confirmation from Bob, the recipient. The report gives t as seconds since the record's time:
// 4300 against 1000 reads "3.3 s". Without hops the report leaves the distance out, and relay 0
// gives no answer path.
DeliveryEvent confirmed(std::int64_t t, std::optional<std::uint32_t> hops, std::uint32_t relay,
                        std::optional<std::uint32_t> via = std::nullopt) {
    DeliveryEvent e = ev("confirmed", t);
    e.by = kBob;
    e.hops = hops;
    e.relay = relay;
    e.via = via;
    return e;
}
// Who reports an error changes the wording: kOwn reads "Your radio", the recipient "Bob", another
// node "A radio on the way (Carol)", and no reporter "A radio".
DeliveryEvent error(std::string code, std::optional<std::uint32_t> by) {
    DeliveryEvent e = ev("error");
    e.code = std::move(code);
    e.by = by;
    return e;
}
// The queue size is fixed at 16, so free 0 reads as "16 of 16". With 5 free, or no number at all,
// the sentence about a full queue is left out.
DeliveryEvent refused(std::optional<std::string> code, std::optional<std::uint32_t> free) {
    DeliveryEvent e = ev("refused");
    e.code = std::move(code);
    e.free = free;
    e.max = 16;
    return e;
}
// With via the report uses that node's name, otherwise just the byte in two hex digits, as in 0a.
// The snr, if set, follows in brackets.
DeliveryEvent relay(std::uint32_t byte, std::optional<std::uint32_t> via = std::nullopt,
                    std::optional<float> snr = std::nullopt) {
    DeliveryEvent e = ev("relayHeard");
    e.relay = byte;
    e.via = via;
    e.snr = snr;
    return e;
}
// Takes the event by value and returns the changed copy, so it can wrap ev() inside the table.
DeliveryEvent with_detail(DeliveryEvent e, std::string detail) {
    e.detail = std::move(detail);
    return e;
}

// One row of the report table: the input record in short form and the verdict expected from it.
// The fields are filled by position, so a new one belongs at the end, with a default, or each row
// has to change.
struct Case {
    const char* name;
    // The address decides which texts apply: kBroadcastNode gets the channel message wording,
    // another number the direct message wording.
    std::uint32_t to;
    std::vector<DeliveryEvent> events;
    const char* outcome;
    const char* title;
    const char* detail;
    // The action keys of the suggested steps, compared in order; an empty list means the verdict
    // suggests nothing.
    std::vector<std::string> actions;
    // The number of causes, not their texts, so rewording a cause doesn't fail a row but adding or
    // removing one does.
    std::size_t causes;
    // Matters for NO_CHANNEL: without it the text explains that the message wasn't end-to-end
    // encrypted; with it that part is dropped.
    bool pki = false;
};

// The count of transmissions comes from the events: one "transmitted" and two "retry" read as
// "sent it 3 times", one of either reads as "sent once", and with neither the sentence is left
// out. A confirmation wins over an error that came before it. An answer path needs at least one
// hop, so a direct confirmation ignores its relay byte. A code that is no known name is reported
// as NONE.
std::vector<Case> cases() {
    // Rows for a channel message end differently from direct ones: a repeat is the best news it
    // can get, so the text is final, while the same events on a direct message still wait for Bob
    // to confirm.
    const auto B = proto::kBroadcastNode;
    // The steps shared by the rows where a radio other than our own gave up. A timeout at our own
    // radio suggests other steps, because there the message was never heard to leave.
    const std::vector<std::string> test_and_resend{"testConnection", "resend"};
    // Most rows hold just the events their text depends on. "queued" turns "has been given it"
    // into "has queued it", and an "ack" leaves the message waiting. Heard relays are listed in
    // event order, joined by commas and a last "and"; two events with byte 01 are both listed,
    // since the report doesn't merge them. "relayHeard" may stand before or after "repeated"
    // without changing the outcome. If a repeat was noted but no relay was heard, the text speaks
    // of "a relay" or "a nearby radio".
    return {
        {"confirmed after retries, through an unnamed relay",
         kBob,
         {ev("handed"), ev("queued"), ev("transmitted"), ev("retry"), ev("retry"),
          [] {
              // The snr is set here because confirmed() has no parameter for it. The expected text
              // doesn't mention it, so the signal of the answer must stay out of the report.
              auto e = confirmed(4300, 2, 0x3c);
              e.snr = 5.5f;
              return e;
          }()},
         "confirmed",
         "Bob confirmed it",
         "Bob's radio acknowledged it over 2 hops, 3.3 s after you sent it. The answer came back "
         "through a radio whose ID ends in 3c. Your radio sent it 3 times.",
         {},
         0},
        {"confirmed over one hop through a named relay",
         kBob,
         {ev("transmitted"), confirmed(1500, 1, 0x01, kCarol)},
         "confirmed",
         "Bob confirmed it",
         "Bob's radio acknowledged it over 1 hop, 0.5 s after you sent it. The answer came back "
         "through Carol. It was sent once.",
         {},
         0},
        {"confirmed directly: no answer path even with a relay byte",
         kBob,
         {confirmed(1000, 0, 0x05)},
         "confirmed",
         "Bob confirmed it",
         "Bob's radio acknowledged it directly (no relays), 0.0 s after you sent it.",
         {},
         0},
        {"confirmed wins over an earlier error",
         kBob,
         {error("NO_ROUTE", kBob), confirmed(3000, std::nullopt, 0)},
         "confirmed",
         "Bob confirmed it",
         "Bob's radio acknowledged it, 2.0 s after you sent it.",
         {},
         0},
        {"own radio timed out",
         kBob,
         {ev("transmitted"), error("TIMEOUT", kOwn)},
         "failed",
         "Nobody heard it",
         "Your radio kept retrying, but never heard any radio repeat it or Bob answer, then gave "
         "up. It was sent once.",
         {"testConnection", "nodeChecks"},
         3},
        {"a relay on the way timed out",
         kBob,
         {error("TIMEOUT", kCarol)},
         "failed",
         "A radio on the way (Carol) gave up on it",
         "A radio on the way (Carol) reported timed out waiting on the way (TIMEOUT). The message "
         "got that far and no further.",
         test_and_resend,
         2},
        {"the recipient found no route",
         kBob,
         {error("NO_ROUTE", kBob)},
         "failed",
         "Bob gave up on it",
         "Bob reported no route to that node (NO_ROUTE). The message got that far and no further.",
         test_and_resend,
         2},
        {"a refusal without a reporter",
         kBob,
         {error("GOT_NAK", std::nullopt)},
         "failed",
         "A radio gave up on it",
         "A radio reported a radio on the way refused it (GOT_NAK). The message got that far and "
         "no further.",
         test_and_resend,
         2},
        {"max retransmit from a node without a name",
         kBob,
         {error("MAX_RETRANSMIT", kNameless)},
         "failed",
         "A radio on the way (!0000ab02) gave up on it",
         "A radio on the way (!0000ab02) reported nobody repeated it or answered, after every "
         "retry (MAX_RETRANSMIT). The message got that far and no further.",
         test_and_resend,
         2},
        {"no interface",
         kBob,
         {error("NO_INTERFACE", kOwn)},
         "failed",
         "Your radio can't transmit",
         "The radio has no working LoRa interface.",
         {"radioCheck"},
         3},
        {"no channel, not end-to-end",
         kBob,
         {error("NO_CHANNEL", kBob)},
         "failed",
         "Bob couldn't read it",
         "Bob has no channel matching the one this was sent on, and the message wasn't "
         "end-to-end encrypted because your radio didn't have their key.",
         {"nodeChecks"},
         2},
        {"no channel, end-to-end",
         kBob,
         {error("NO_CHANNEL", kUnknown)},
         "failed",
         "A radio on the way (!00000777) couldn't read it",
         "A radio on the way (!00000777) has no channel matching the one this was sent on.",
         {"nodeChecks"},
         2,
         true},
        {"too large",
         kBob,
         {error("TOO_LARGE", kOwn)},
         "failed",
         "Too large",
         "The message is longer than one packet can carry.",
         {},
         0},
        {"duty cycle",
         kBob,
         {error("DUTY_CYCLE_LIMIT", kOwn)},
         "failed",
         "Transmit-time limit reached",
         "Your region limits how much a radio may transmit per hour, and your radio has used it "
         "up. It refuses to send until the hour rolls on.",
         {},
         2},
        {"keys don't match",
         kBob,
         {error("PKI_FAILED", kBob)},
         "failed",
         "Bob couldn't decrypt it",
         "Direct messages are encrypted with each radio's key. Bob has a key for you that doesn't "
         "match your radio's, or yours for them is out of date.",
         {"shareContact", "nodeChecks"},
         2},
        {"own radio lacks a key",
         kBob,
         {error("PKI_UNKNOWN_PUBKEY", kOwn)},
         "failed",
         "Your radio doesn't have your key",
         "Your radio got an encrypted message from you but has no key for your radio, so it "
         "can't read it.",
         {"shareContact", "favourite"},
         3},
        {"rate limit",
         kBob,
         {error("RATE_LIMIT_EXCEEDED", kOwn)},
         "failed",
         "Sent too fast",
         "The radio drops messages that come too quickly after the last one.",
         {"resend"},
         0},
        {"any other code",
         kBob,
         {error("NOT_AUTHORIZED", kBob)},
         "failed",
         "Not authorised: add this radio's public key to that node's admin keys",
         "Bob reported NOT_AUTHORIZED.",
         {},
         0},
        {"a code that isn't a name counts as NONE",
         kBob,
         {error("BOGUS", kOwn)},
         "failed",
         "The mesh reported NONE",
         "Your radio reported NONE.",
         {},
         0},
        {"refused with a full queue",
         kBob,
         {refused("3", 0)},
         "failed",
         "Your radio wouldn't take it",
         "Your radio refused to queue it (code 3). Its send queue was full (16 of 16).",
         {"resend", "radioCheck"},
         2},
        {"refused with room in the queue",
         kBob,
         {refused("3", 5)},
         "failed",
         "Your radio wouldn't take it",
         "Your radio refused to queue it (code 3). ",
         {"resend", "radioCheck"},
         2},
        {"refused without a code",
         kBob,
         {refused(std::nullopt, std::nullopt)},
         "failed",
         "Your radio wouldn't take it",
         "Your radio refused to queue it (code ?). ",
         {"resend", "radioCheck"},
         2},
        {"send failed with its reason",
         kBob,
         {with_detail(ev("sendFailed"), "The connection to the radio closed")},
         "failed",
         "It never reached your radio",
         "The connection to the radio closed",
         {"resend"},
         1},
        {"send failed without a reason",
         kBob,
         {ev("sendFailed")},
         "failed",
         "It never reached your radio",
         "Vantrel couldn't hand it to the radio.",
         {"resend"},
         1},
        {"channel message nobody repeated",
         B,
         {ev("transmitted"), ev("retry"), with_detail(ev("noConfirmation"), "noRepeat")},
         "unconfirmed",
         "No radio repeated it",
         "Your radio sent it, but never heard any other radio pass it on. Your radio sent it 2 "
         "times. It may still have been heard by radios that don't relay (clients set to not "
         "rebroadcast, or out of hops).",
         {"radioCheck"},
         3},
        {"passed on by three relays, never confirmed",
         kBob,
         {ev("repeated"), relay(0x01), relay(0x01, kCarol, -3.5f), relay(0x03),
          ev("noConfirmation")},
         "unconfirmed",
         "Passed on, but Bob never confirmed it",
         "Your radio heard a radio whose ID ends in 01, Carol (-3.5 dB) and a radio whose ID ends "
         "in 03 pass it on, so your radio stopped retrying. After that, Bob never sent its "
         "acknowledgement back. Meshtastic doesn't report a direct message lost after the first "
         "relay, so this is as far as anyone can see from here. It may have arrived and only the "
         "answer was lost.",
         {"testConnection", "nodeChecks", "resend"},
         4},
        {"passed on by an unheard relay, never confirmed",
         kBob,
         {ev("retry"), ev("repeated"), ev("noConfirmation")},
         "unconfirmed",
         "Passed on, but Bob never confirmed it",
         "Your radio heard a relay pass it on, so your radio stopped retrying. After that, Bob "
         "never sent its acknowledgement back. Meshtastic doesn't report a direct message lost "
         "after the first relay, so this is as far as anyone can see from here. It may have "
         "arrived and only the answer was lost. It was sent once.",
         {"testConnection", "nodeChecks", "resend"},
         4},
        {"queued, then nothing",
         kBob,
         {ev("queued"), ev("noConfirmation")},
         "unconfirmed",
         "No report back at all",
         "Your radio queued it but nothing came back: no relay was heard and Bob didn't answer. "
         "Normally the radio reports \"gave up\" after its retries; this time it said nothing.",
         {"radioCheck", "resend"},
         2},
        {"given, then nothing, to an unknown node",
         kUnknown,
         {ev("noConfirmation")},
         "unconfirmed",
         "No report back at all",
         "Your radio was given it but nothing came back: no relay was heard and !00000777 didn't "
         "answer. Normally the radio reports \"gave up\" after its retries; this time it said "
         "nothing.",
         {"radioCheck", "resend"},
         2},
        {"channel message repeated by a heard relay",
         B,
         {relay(0x0a), ev("repeated")},
         "repeated",
         "Sent: a radio whose ID ends in 0a passed it on",
         "Your radio heard a radio whose ID ends in 0a repeat it. That's all a channel message "
         "ever reports: nobody who reads it sends anything back, so \"sent\" only means at least "
         "one neighbour passed it on. This is why channel messages look more reliable than direct "
         "messages, which need the recipient's own answer.",
         {},
         0},
        {"channel message repeated",
         B,
         {ev("repeated")},
         "repeated",
         "Sent: a nearby radio passed it on",
         "Your radio heard another radio repeat it. That's all a channel message ever reports: "
         "nobody who reads it sends anything back, so \"sent\" only means at least one neighbour "
         "passed it on. This is why channel messages look more reliable than direct messages, "
         "which need the recipient's own answer.",
         {},
         0},
        {"channel message waiting",
         B,
         {ev("handed"), ev("queued"), ev("transmitted")},
         "waiting",
         "Waiting to hear it repeated",
         "Your radio has queued it. It was sent once.",
         {},
         0},
        {"direct message passed on",
         kBob,
         {ev("repeated"), relay(0x01), relay(0x02), relay(0x03)},
         "repeated",
         "Passed on, waiting for the answer",
         "Your radio heard a radio whose ID ends in 01, a radio whose ID ends in 02 and a radio "
         "whose ID ends in 03 pass it on. Waiting for Bob to confirm it arrived.",
         {},
         0},
        {"direct message passed on by an unheard relay",
         kBob,
         {ev("repeated")},
         "repeated",
         "Passed on, waiting for the answer",
         "Your radio heard a relay pass it on. Waiting for Bob to confirm it arrived.",
         {},
         0},
        {"direct message queued",
         kBob,
         {ev("handed"), ev("queued"), ev("ack")},
         "waiting",
         "Sending",
         "Your radio has queued it.",
         {},
         0},
        {"a record without events",
         kBob,
         {},
         "waiting",
         "Sending",
         "Your radio has been given it.",
         {},
         0},
    };
}

// Stores the nodes whose names the reports use. kUnknown is left out of the store on purpose of
// the rows that show a bare id, so adding it here would change what they test.
class DeliveryReport : public store::testing::StoreTest {
  protected:
    // The store member is initialised before this body runs, so name() can write to it.
    DeliveryReport() {
        name(kBob, "Bob");
        name(kCarol, "Carol");
        name(kNameless, "");
    }
    // Keeps the write and its check in a void function: ASSERT_TRUE returns from the function it
    // stands in, which a constructor doesn't allow.
    void name(std::uint32_t num, const char* long_name) {
        // The long name sits one level down, under "user"; that is where the display name is read
        // from.
        nlohmann::json info = {{"user", {{"longName", long_name}}}};
        ASSERT_TRUE(store::upsert_node(*store, num, info, store::NodeUpdate::record).ok());
    }
    std::shared_ptr<store::Store> store = open();
};

TEST_F(DeliveryReport, EveryTemplateReadsAsWritten) {
    // The context holds a plain pointer and doesn't keep the store alive; the fixture's shared_ptr
    // does that for the length of the test. kOwn is what makes a reporter read as "Your radio".
    const ExplainContext context{store.get(), kOwn};
    for (const auto& c : cases()) {
        // Adds the row's name to each failure in this round, since the checks below share their
        // lines across the whole table.
        SCOPED_TRACE(c.name);
        DeliveryRecord record;
        record.packet_id = 9;
        record.from_node = kOwn;
        record.to_node = c.to;
        // The zero point for the elapsed times in the table: a confirmation at 1500 reads "0.5 s",
        // one at 1000 reads "0.0 s".
        record.time = 1000;
        record.pki = c.pki;
        record.events = c.events;
        // The record is built in memory and not inserted, so the verdict has to come from what is
        // passed in, with the store giving the node names.
        const DeliveryVerdict v = explain_delivery(record, context);
        // EXPECT rather than ASSERT, so one wrong text doesn't hide the other differences of the
        // row or the rows after it.
        EXPECT_EQ(v.outcome, c.outcome);
        EXPECT_EQ(v.title, c.title);
        EXPECT_EQ(v.detail, c.detail);
        std::vector<std::string> actions;
        // Keeps the keys and drops the labels; the labels of one verdict are checked in the JSON
        // test below.
        for (const auto& s : v.steps) actions.push_back(s.action);
        EXPECT_EQ(actions, c.actions);
        EXPECT_EQ(v.causes.size(), c.causes);
    }
}

// Covers what the table leaves out, the wording of causes and step labels, for the row "refused
// with a full queue".
TEST_F(DeliveryReport, TheVerdictJsonCarriesCausesAndSteps) {
    DeliveryRecord record;
    record.to_node = kBob;
    record.events = {refused("3", 0)};
    std::string text;
    // The writer appends to text, so text has to be declared first and live as long as the writer.
    vantrel::json::JsonWriter w(text);
    write_delivery_verdict(w, explain_delivery(record, {store.get(), kOwn}));
    // Both sides are parsed, so spacing and member order don't matter, but the order inside causes
    // and steps does. The raw string needs its j delimiter: the causes contain a closing bracket
    // followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(R"j({
        "outcome": "failed",
        "title": "Your radio wouldn't take it",
        "detail": "Your radio refused to queue it (code 3). Its send queue was full (16 of 16).",
        "causes": ["The send queue is full: too many messages at once, or the radio can't transmit (busy channel, duty-cycle limit)",
                   "LoRa isn't set up on the radio (region unset, or transmit turned off)"],
        "steps": [{"label": "Wait a minute and send it again", "action": "resend"},
                  {"label": "Check this radio", "action": "radioCheck"}]})j"));
}

TEST_F(DeliveryReport, NodesAreNamedByLongNameElseById) {
    EXPECT_EQ(node_display_name({store.get(), kOwn}, kBob), "Bob");
    // This node has a row, but its long name is empty, and an empty name counts as none. The id is
    // padded to eight hex digits after the exclamation mark.
    EXPECT_EQ(node_display_name({store.get(), kOwn}, kNameless), "!0000ab02");
    EXPECT_EQ(node_display_name({store.get(), kOwn}, kUnknown), "!00000777");
    // Without a store no name can be looked up, so even Bob is shown by id; a null store is
    // allowed here.
    EXPECT_EQ(node_display_name({nullptr, kOwn}, kBob), "!1234563c");
}

// These checks need no store, so they are plain tests outside the fixture.
TEST(DeliveryReportText, FinalKindsAndCapitals) {
    // The five kinds that settle an outcome; "noConfirmation" is among them although it reports
    // that nothing came back.
    for (const char* kind : {"error", "refused", "confirmed", "sendFailed", "noConfirmation"})
        EXPECT_TRUE(is_final_event(ev(kind).kind)) << kind;
    // "ack" and "repeated" are not final, which fits the rows above that still wait after them.
    // Kinds are matched with their case, so "Error" is not "error", and an empty kind is not final
    // either.
    for (const char* kind :
         {"handed", "queued", "transmitted", "retry", "relayHeard", "repeated", "ack", "Error", ""})
        EXPECT_FALSE(is_final_event(ev(kind).kind)) << kind;
    // The first character is two bytes long in UTF-8, so changing just the first byte to a capital
    // would not work.
    EXPECT_EQ(json::capitalize_first("\xc3\xa4nne"), "\xc3\x84nne");  // ä -> Ä
    // One letter can become two, so the capital can't be treated as a single character in place of
    // the old one.
    EXPECT_EQ(json::capitalize_first("\xc3\x9f!"), "SS!");            // ß -> SS
    EXPECT_EQ(json::capitalize_first("your radio"), "Your radio");
    // Empty text has no first character to change and comes back empty.
    EXPECT_EQ(json::capitalize_first(""), "");
}

}  // namespace
}  // namespace vantrel::delivery
