/*
 * Writes and reads the pipe's JSON lines and meters the replies waiting for a slow client. Both
 * ends cut their input with take_line before parsing a line. On the sending side,
 * ReplySender::send adds a reply's size to a budget shared with the writer, and reply_written
 * takes the same size off again. Once the budget overflows it is closed for good: one last error
 * line goes out and later sends are refused.
 */
#include "pipe/protocol.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json/json_arguments.h"
#include "json/json_parse.h"
#include "json/json_text.h"

namespace vantrel::pipe {

namespace {

Error at_end(std::string message, std::string_view line) {
    return fail(std::move(message) + " at line 1 column " + std::to_string(line.size()));
}

Result<std::vector<std::string>> read_words(const Json& value, std::string_view line) {
    if (!value.is_array())
        return at_end(json::argument_type_error(value, "a sequence").message, line);
    std::vector<std::string> words;
    for (const Json& w : value) {
        if (!w.is_string()) return at_end(json::argument_type_error(w, "a string").message, line);
        words.push_back(w.get<std::string>());
    }
    return words;
}

Result<bool> read_flag(const Json& value, std::string_view line) {
    if (!value.is_boolean())
        return at_end(json::argument_type_error(value, "a boolean").message, line);
    return value.get<bool>();
}

}  // namespace

std::string request_line(const Request& request) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    w.key("words");
    w.begin_array();
    for (const std::string& word : request.words) w.string(word);
    w.end_array();
    w.key("dryRun");
    w.boolean(request.dry_run);
    w.key("show");
    w.boolean(request.show);
    w.end_object();
    // A raw line feed marks the end of a message, so none may occur inside the JSON; within a word
    // it has to be escaped.
    out += '\n';
    return out;
}

namespace {

// What a reply holds in the queue, near enough: its texts and the object around them.
std::size_t reply_bytes(const LineReply& reply) {
    // send and reply_written must both use this estimate, or the budget would drift. An "error"
    // reply with 100 bytes of text counts as 5 + 100 + 64 = 169.
    return reply.level.size() + reply.text.size() + 64;
}

}  // namespace

bool ReplySender::send(LineReply reply) const {
    // A default-made or reset sender has no budget either, so this test also guards the uses of
    // budget_ below.
    if (!queue_) return false;
    const std::size_t bytes = reply_bytes(reply);
    bool falls_behind = false;
    {
        std::lock_guard lock(budget_->mutex);
        if (budget_->fell_behind) return false;
        // With nothing queued, a reply of any size is let in. With 1,000,000 bytes queued, one of
        // 50,000 would make 1,050,000, past the 1,048,576 allowed, and closes the budget.
        if (budget_->queued > 0 && budget_->queued + bytes > kMaxQueuedReplyBytes)
            falls_behind = budget_->fell_behind = true;
        else
            budget_->queued += bytes;
    }
    // Only the call that set the flag under the lock gets here, so the notice goes out once even
    // when several senders overflow together.
    if (falls_behind) {
        // The one line that says why, past the bound; nothing follows it.
        (void)queue_.send(LineReply{"error", std::string(kFallenBehindText)});
        budget_->noticed.notify();
        return false;
    }
    // The bytes were counted before the push, because the writer may take the reply and subtract
    // it right away. If the queue refuses the reply, they are given back.
    if (queue_.send(std::move(reply))) return true;
    std::lock_guard lock(budget_->mutex);
    budget_->queued -= bytes;
    return false;
}

ReplyChannel reply_channel() {
    auto [queue, receiver] = ReplyQueue::create();
    auto budget = std::make_shared<ReplyBudget>();
    return {ReplySender(std::move(queue), budget), std::move(receiver), budget};
}

void reply_written(ReplyBudget& budget, const LineReply& reply) {
    const std::size_t bytes = reply_bytes(reply);
    std::lock_guard lock(budget.mutex);
    // The fallen-behind line was never added to the budget, yet it is subtracted when written; the
    // minimum keeps the unsigned count from wrapping below zero.
    budget.queued -= std::min(bytes, budget.queued);
}

std::string reply_line(const LineReply& reply) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    w.key("type");
    w.string("line");
    w.key("level");
    w.string(reply.level);
    w.key("text");
    w.string(reply.text);
    w.end_object();
    out += '\n';
    return out;
}

std::string done_line(bool ok) {
    return ok ? "{\"type\":\"done\",\"ok\":true}\n" : "{\"type\":\"done\",\"ok\":false}\n";
}

Result<Request> read_request(std::string_view line) {
    Json value = VANTREL_TRY_VALUE(json::parse_json(line));
    Request request;
    // The array form goes by position and later values may be left out: [["a"],true] is a dry run
    // with show false.
    if (value.is_array()) {
        if (value.empty() || value.size() > 3)
            return at_end(
                "invalid length " + std::to_string(value.size()) + ", expected 1 to 3 elements",
                line);
        auto words = VANTREL_TRY_VALUE(read_words(value[0], line));
        request.words = std::move(words);
        if (value.size() > 1) request.dry_run = VANTREL_TRY_VALUE(read_flag(value[1], line));
        if (value.size() > 2) request.show = VANTREL_TRY_VALUE(read_flag(value[2], line));
        return request;
    }
    if (!value.is_object())
        return at_end(json::argument_type_error(value, "a request").message, line);
    const auto words = value.find("words");
    if (words == value.end()) return at_end("missing field `words`", line);
    auto list = VANTREL_TRY_VALUE(read_words(*words, line));
    request.words = std::move(list);
    // A missing flag keeps its default of false, but one that is present must be a boolean, so
    // null is an error. Unknown keys are ignored.
    if (const auto d = value.find("dryRun"); d != value.end())
        request.dry_run = VANTREL_TRY_VALUE(read_flag(*d, line));
    if (const auto s = value.find("show"); s != value.end())
        request.show = VANTREL_TRY_VALUE(read_flag(*s, line));
    return request;
}

// The type decides which fields are required; extra fields are ignored. An unknown type is an
// error, which ends the client's exchange.
Result<Reply> read_reply(std::string_view line) {
    Json value = VANTREL_TRY_VALUE(json::parse_json(line));
    if (!value.is_object()) return fail("The running Vantrel sent a reply that isn't an object.");
    const auto type = value.find("type");
    if (type == value.end() || !type->is_string())
        return fail("The running Vantrel sent a reply without a type.");
    if (*type == "line") {
        const auto level = value.find("level");
        const auto text = value.find("text");
        if (level == value.end() || !level->is_string() || text == value.end() ||
            !text->is_string())
            return fail("The running Vantrel sent a line reply without its level or text.");
        return Reply{LineReply{level->get<std::string>(), text->get<std::string>()}};
    }
    if (*type == "done") {
        const auto ok = value.find("ok");
        if (ok == value.end() || !ok->is_boolean())
            return fail("The running Vantrel sent a done reply without its outcome.");
        return Reply{DoneReply{ok->get<bool>()}};
    }
    return fail("The running Vantrel sent a reply of an unknown type.");
}

// Consumes the line from the buffer: "a\r\nb" gives "a" and leaves "b", for which the next call
// returns none until a line feed arrives. An empty line comes back as an empty string, not as
// none.
std::optional<std::string> take_line(std::string& buffer) {
    const auto nl = buffer.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace vantrel::pipe
