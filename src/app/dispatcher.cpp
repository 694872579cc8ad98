/*
 * Finds the command a request names, helps bind its arguments and sees that the request is
 * answered. Text from a page frame is read by read_page_frame and parse_arguments, while a ready
 * CommandRequest enters through handle_request or dispatch, which runs the entry in place, on the
 * off-lane pool or as a task. The handlers built in the header call back here for the ArgReader
 * specialisations, detail::member and the failure texts. The duty to answer travels with the Reply
 * inside the request, so moving a request hands that duty over. Bodies are wiped only after their
 * values have been bound or described.
 */
#include "app/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "json/json_arguments.h"
#include "json/json_cursor.h"
#include "json/json_integer.h"
#include "json/json_parse.h"
#include "json/json_values.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "util/int_text.h"
#include "util/secure.h"
#include "util/text.h"

namespace vantrel::app {

namespace {

const log::Target dispatcher_log{"vantrel_zozi_lib::app"};

// Shorter names sort first and bytes decide between equal lengths, so "zz" comes before "abc".
// CommandTable::add and find must both use this order, because a binary search with any other
// would miss entries.
bool name_less(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

using json::argument_type_error;
using json::read_integer_argument;

}  // namespace

Reply& Reply::operator=(Reply&& other) noexcept {
    // Without this test a self-move would answer the pending request with a failure.
    if (this != &other) {
        // The reply about to be overwritten still owes its own answer, and its function is lost
        // after the next line.
        if (fn_) send(fail("The command ended without an answer."));
        fn_ = std::move(other.fn_);
    }
    return *this;
}

Reply::~Reply() {
    if (fn_) send(fail("The command ended without an answer."));
}

void Reply::send(Result<std::string> outcome) noexcept {
    // Emptying fn_ before the call is what limits a reply to one answer: a second send, even one
    // made from inside the callback, finds null and returns. A default-constructed Reply leaves by
    // the same path.
    auto fn = std::move(fn_);
    if (!fn) return;
    // The user reads the sentence; what a library said about it goes to the log.
    if (!outcome.ok() && !outcome.error().cause.empty())
        dispatcher_log.info("answered \"{}\" ({})", outcome.error().message, outcome.error().cause);
    // The function is noexcept and also runs from the destructor, so an exception escaping the
    // callback would end the process.
    try {
        (*fn)(std::move(outcome));
    } catch (const std::exception& e) {
        dispatcher_log.warn("reply not delivered: {}", e.what());
    } catch (...) {
        dispatcher_log.warn("reply not delivered");
    }
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command,
        key);
}

// Every argument failure passes here: what a reader wrote of a value is shown escaped, whatever
// the reader did (it cuts the value itself, since only it knows which part is the value).
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view description) {
    return fmt::format("invalid args `{}` for command `{}`: {}", one_line(key), one_line(command),
                       one_line(description, std::string::npos));
}

Result<Json> parse_arguments(std::string_view command, std::string_view text) {
    const json::JsonLimits limits;
    auto tree = json::parse_json_text(text, limits);
    // A JSON value that isn't an object, such as 5 or null, is returned as a success here;
    // dispatch is where it gets refused.
    if (!tree || !tree->is_object()) return tree;
    // Each copy of a value this reading makes is wiped: the arguments may hold a passphrase.
    const auto refused = [&tree](Error error) {
        json::wipe_strings(*tree);
        return Result<Json>(std::move(error));
    };
    // The text is well formed: a second, strict pass member by member names the member that
    // a repeated key stands in.
    json::ParseOptions strict;
    strict.depth_limit = limits.max_depth + 1;
    strict.repeated_keys = json::RepeatedKeys::Reject;
    json::JsonCursor c(text);
    std::vector<std::string> seen;
    c.skip_space();
    // The brace, colons and commas are stepped over without a check, which is sound only because
    // the first parse has already shown the text to be a well-formed object.
    c.advance();  // {
    c.skip_space();
    while (c.peek() != '}') {
        std::string key;
        (void)c.string(key);
        // Catches repeats among the outermost keys: in {"a":1,"a":2} the second `a` is already in
        // `seen`. Repeats inside a member's value are left to the strict read below.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            (void)c.fail_read("duplicate field `" + one_line(key) + "`");
            return refused(reworded(c.error(), invalid_args_text(key, command, c.error().message)));
        }
        c.skip_space();
        c.advance();  // :
        Json value;
        const bool read = c.tree(value, 1, strict);
        // This value serves only to check the member, so it is wiped before the result is looked
        // at, covering a failed read that filled part of it.
        json::wipe_strings(value);
        if (!read)
            return refused(reworded(c.error(), invalid_args_text(key, command, c.error().message)));
        seen.push_back(std::move(key));
        c.skip_space();
        if (c.peek() == ',') c.advance();
        c.skip_space();
    }
    return tree;
}

Result<PageCall> read_page_frame(std::span<char> frame, std::string_view key) {
    auto message = json::parse_json_text(std::string_view(frame.data(), frame.size()));
    // The parsed message owns its strings, so the frame can be zeroed at once, ahead of every
    // return below.
    secure_zero(frame.data(), frame.size());
    // Returns a pointer into `message`, null when the member is absent or not a string. It may be
    // called only once `message` is known to be an object, and its result must not be used after
    // the wipe.
    const auto text_of = [&](const char* name) -> const std::string* {
        const auto it = message->find(name);
        return it != message->end() && it->is_string() ? &it->get_ref<const std::string&>()
                                                       : nullptr;
    };
    const auto refused = [&] {
        if (message) json::wipe_strings(*message);
        return Result<PageCall>(fail("The request was refused."));
    };
    if (!message || !message->is_object()) return refused();
    const std::string* given_key = text_of("key");
    if (!given_key || *given_key != key) return refused();
    PageCall call;
    if (const std::string* cmd = text_of("cmd")) call.cmd = *cmd;
    const std::string* args_text = text_of("args");
    auto args = parse_arguments(call.cmd, args_text ? *args_text : std::string_view());
    // Has to follow parse_arguments, which reads args_text out of this same tree, and to precede
    // the error return, so that both outcomes wipe it.
    json::wipe_strings(*message);
    if (!args) return std::move(args).error();
    call.args = std::move(*args);
    return call;
}

std::string state_missing_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} needs the state `{}`, but no state is registered for it",
                       command, key);
}

std::string not_an_object_text(std::string_view command, const Json& args) {
    return fmt::format("invalid args for command `{}`: invalid type: {}, expected an object",
                       one_line(command), describe_json(args));
}

std::string not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", one_line(command));
}

std::string describe_json(const Json& v) {
    return json::describe_argument(v);
}

Result<std::string> ArgReader<std::string>::read(const Json& v) {
    if (!v.is_string()) return argument_type_error(v, "a string");
    return v.get<std::string>();
}

Result<bool> ArgReader<bool>::read(const Json& v) {
    if (!v.is_boolean()) return argument_type_error(v, "a boolean");
    return v.get<bool>();
}

Result<std::uint32_t> ArgReader<std::uint32_t>::read(const Json& v) {
    return read_integer_argument<std::uint32_t>(v, "u32");
}

Result<std::int32_t> ArgReader<std::int32_t>::read(const Json& v) {
    return read_integer_argument<std::int32_t>(v, "i32");
}

Result<std::uint64_t> ArgReader<std::uint64_t>::read(const Json& v) {
    return read_integer_argument<std::uint64_t>(v, "u64");
}

Result<std::int64_t> ArgReader<std::int64_t>::read(const Json& v) {
    return read_integer_argument<std::int64_t>(v, "i64");
}

Result<U64Digits> ArgReader<U64Digits>::read(const Json& v) {
    if (!v.is_string()) {
        return U64Digits{VANTREL_TRY_VALUE(read_integer_argument<std::uint64_t>(v, "u64"))};
    }
    const auto& text = v.get_ref<const std::string&>();
    // Digits alone are let through, so "", "-1", "+5" and " 7" are refused here.
    // "18446744073709551616" passes this test, but parse_u64 refuses it as one too large, and it
    // ends in the same error text.
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
        auto n = parse_u64(text);  // refuses more than 2^64 - 1
        if (n) return U64Digits{*n};
    }
    return fail("invalid value: " + describe_json(v) + ", expected u64 in decimal digits");
}

namespace detail {

std::string unexpected_failure_text(std::string_view command) {
    return fmt::format("The command {} failed unexpectedly.", command);
}

void log_unexpected(std::string_view command, std::string_view what) {
    dispatcher_log.error("command {} failed: {}", command, what);
}

bool raw_body(const Call& call) {
    return std::holds_alternative<std::vector<std::uint8_t>>(call.request.body);
}

// Null stands for both a bytes body and a missing key; the binders that need to tell them apart
// ask raw_body first.
const Json* member(const Call& call, std::string_view key) {
    const auto* body = std::get_if<Json>(&call.request.body);
    return body ? json::json_member(*body, key) : nullptr;
}

}  // namespace detail

bool CommandTable::add(Entry entry) {
    // The search gives the place that keeps entries_ sorted, and an equal name could stand only
    // there. Inserting may move the entries, so pointers from find and views from names() must not
    // be kept across an add.
    auto it =
        std::lower_bound(entries_.begin(), entries_.end(), entry.name,
                         [](const Entry& e, const std::string& n) { return name_less(e.name, n); });
    if (it != entries_.end() && it->name == entry.name) return false;
    entries_.insert(it, std::move(entry));
    return true;
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const noexcept {
    auto it =
        std::lower_bound(entries_.begin(), entries_.end(), name,
                         [](const Entry& e, std::string_view n) { return name_less(e.name, n); });
    // The search yields the first entry not ordered before `name`, which may be a different
    // command.
    if (it == entries_.end() || it->name != name) return nullptr;
    return &*it;
}

std::vector<std::string_view> CommandTable::names() const {
    std::vector<std::string_view> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.emplace_back(e.name);
    return out;
}

namespace {

// Keeps a handler's exception from reaching the lane or the pool: the details go to the log and
// the caller gets a general sentence. If the handler had already replied before throwing, the
// error call does nothing.
void run_guarded(const CommandTable::Entry& entry, App& app, CommandRequest& request) {
    try {
        entry.handler(app, request);
    } catch (const std::exception& e) {
        detail::log_unexpected(entry.name, e.what());
        request.reply.error(detail::unexpected_failure_text(entry.name));
    } catch (...) {
        detail::log_unexpected(entry.name, "unknown exception");
        request.reply.error(detail::unexpected_failure_text(entry.name));
    }
}

}  // namespace

bool dispatch(const CommandTable& table, const std::shared_ptr<App>& app, CommandRequest& request) {
    const CommandTable::Entry* entry = table.find(request.name);
    // Leaves before anything is moved or wiped, since handle_request still needs the request's
    // name and reply.
    if (!entry) return false;
    // Arguments are one object: any other value (a number, a list, null) would read as no
    // arguments at all, and a command with only optional ones would run as if asked to.
    if (const auto* args = std::get_if<Json>(&request.body); args && !args->is_object()) {
        // The text describes the refused value, so it must be composed before the wipe; `args`
        // points into the body.
        const std::string text = not_an_object_text(entry->name, *args);
        wipe_body(request);
        request.reply.error(text);
        return true;
    }
    if (entry->mode == Mode::sync || (entry->mode == Mode::off_lane && !app->off_lane)) {
        run_guarded(*entry, *app, request);
        // The handler binds its arguments from the body, so the wipe can only come after it.
        wipe_body(request);
        return true;
    }
    if (entry->mode == Mode::off_lane) {
        // The job holds its own copy of the entry: an abandoned job may outlive the table.
        auto shared = std::make_shared<CommandRequest>(std::move(request));
        auto job = [entry = *entry, app, shared] {
            run_guarded(entry, *app, *shared);
            wipe_body(*shared);
        };
        // The job has been moved away, but `shared` still reaches the request, so a refused post
        // can be wiped and answered here.
        if (!app->off_lane->post(std::move(job))) {
            wipe_body(*shared);
            shared->reply.error(kBusyText);
        }
        // True even when the pool was full: the request has been moved from and answered, and the
        // caller must not treat it as unknown.
        return true;
    }
    // The move leaves the caller's Reply empty, so its destructor stays silent and the answer
    // comes from the shared request. detail::run_async wipes this body once the arguments are
    // bound.
    auto shared = std::make_shared<CommandRequest>(std::move(request));
    try {
        (void)runtime::spawn(app->executor, entry->async_handler(app, shared), entry->name);
    } catch (const std::exception& e) {
        // The task never started; its reply answers when the request is released.
        dispatcher_log.error("command {} could not start: {}", entry->name, e.what());
    }
    return true;
}

void handle_request(const CommandTable& table, const std::shared_ptr<App>& app,
                    CommandRequest request) {
    if (dispatch(table, app, request)) return;
    // The name is stored apart from the body, so it is still there for the error text.
    wipe_body(request);
    request.reply.error(not_found_text(request.name));
}

void wipe_body(CommandRequest& request) noexcept {
    if (auto* tree = std::get_if<Json>(&request.body))
        json::wipe_strings(*tree);
    else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&request.body))
        secure_zero(bytes->data(), bytes->capacity());
}

}  // namespace vantrel::app
