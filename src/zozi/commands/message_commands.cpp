/*
 * Sends texts and reactions to a conversation and answers with the resulting message as JSON, and
 * reads delivery records back from the history. Both kinds of sending share one coroutine, which
 * needs a connected radio. The delivery commands need only the current store, and they treat its
 * absence differently: one packet's lookup answers null, the history fails.
 */
#include "zozi/commands/message_commands.h"

#include <nlohmann/json.hpp>

#include "delivery/delivery.h"
#include "delivery/node_tally.h"
#include "delivery/report.h"
#include "json/json_text.h"
#include "radio/radio.h"
#include "zozi/conversation_key.h"
#include "zozi/send.h"

namespace vantrel::zozi {

namespace {

using app::Arg;
using app::OptArg;
using app::State;

// The common path of send_message and send_reaction: connect, send, then write the message that
// came back. A `reply_id` of 0 stands for no reply, and for a reaction `text` holds the emoji.
// Without a session nothing is sent.
runtime::Task<Result<JsonText>> send_and_answer(std::shared_ptr<Zozi> mesh,
                                                std::shared_ptr<radio::Radio> radio,
                                                std::string key, std::string text,
                                                std::uint32_t reply_id, bool emoji) {
    auto connecting = radio::connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connecting));
    auto sending = send_to_conversation(std::move(mesh), std::move(session), std::move(key),
                                        std::move(text), reply_id, emoji);
    VANTREL_CO_TRY_ASSIGN(message, co_await std::move(sending));
    // The writer fills `out` in place, so the text is moved into the answer only once the message
    // is fully written.
    std::string out;
    json::JsonWriter w(out);
    store::write_message_json(w, message);
    co_return JsonText{std::move(out)};
}

}  // namespace

// A missing store or record is an ordinary answer here, but a failed read of the store is still
// returned as an error.
Result<JsonText> delivery_answer(Zozi& mesh, std::uint32_t packet_id) {
    // Falls back to 0 when the history names no radio for the store; the verdict is then worked
    // out with that number.
    const std::uint32_t own = current_store_radio(*mesh.history).value_or(0);
    const auto store = current_store(*mesh.history);
    if (!store) return JsonText{"null"};
    auto record = VANTREL_TRY_VALUE(delivery::load_delivery(*store, packet_id));
    if (!record) return JsonText{"null"};
    // The verdict gets a plain pointer to the store; the local shared pointer keeps it alive
    // during the call.
    const auto verdict = delivery::explain_delivery(*record, {store.get(), own});
    return delivery::delivery_report_text(*record, verdict);
}

// Unlike delivery_answer it fails when no store is open, so the page can tell a closed history
// from one without rows. The period is counted back from the Zozi's own clock.
Result<JsonText> delivery_history(Zozi& mesh, std::uint32_t days) {
    const auto store = current_store(*mesh.history);
    if (!store) return history_not_open(*mesh.history);
    return delivery::tally_by_node(*store, static_cast<std::int64_t>(mesh.now_ms()), days);
}

void register_message_commands(app::CommandTable& table) {
    // An absent `replyId` becomes 0, the value send_and_answer takes for a plain message.
    table.async(
        "send_message",
        [](std::shared_ptr<Zozi> mesh, std::shared_ptr<radio::Radio> radio, std::string conv,
           std::string text, std::optional<std::uint32_t> reply_id) {
            return send_and_answer(std::move(mesh), std::move(radio), std::move(conv),
                                   std::move(text), reply_id.value_or(0), false);
        },
        State<Zozi>{"zozi"}, State<radio::Radio>{"radio"}, Arg<std::string>{"conv"},
        Arg<std::string>{"text"}, OptArg<std::uint32_t>{"replyId"});
    // Here `replyId` is required, as a reaction belongs to a message. The emoji travels as the
    // text, with the last argument true to mark it.
    table.async(
        "send_reaction",
        [](std::shared_ptr<Zozi> mesh, std::shared_ptr<radio::Radio> radio, std::string conv,
           std::uint32_t reply_id, std::string emoji) {
            return send_and_answer(std::move(mesh), std::move(radio), std::move(conv),
                                   std::move(emoji), reply_id, true);
        },
        State<Zozi>{"zozi"}, State<radio::Radio>{"radio"}, Arg<std::string>{"conv"},
        Arg<std::uint32_t>{"replyId"}, Arg<std::string>{"emoji"});
    table.sync(
        "delivery",
        [](std::shared_ptr<Zozi> mesh, std::uint32_t packet_id) {
            return delivery_answer(*mesh, packet_id);
        },
        State<Zozi>{"zozi"}, Arg<std::uint32_t>{"packetId"});
    // Registered off the lane, unlike the lookup of a single packet above: this one tallies the
    // records of many days.
    table.off_lane(
        "delivery_history",
        [](std::shared_ptr<Zozi> mesh, std::uint32_t days) {
            return delivery_history(*mesh, days);
        },
        State<Zozi>{"zozi"}, Arg<std::uint32_t>{"days"});
}

}  // namespace vantrel::zozi
