// The command dispatcher: one table of named commands, each declaring the managed states and the
// camelCase JSON arguments it takes, run at once on the delivering thread, handed to the
// off-lane pool, or run as a task, and answered with exactly one reply.
//
// A subsystem adds its commands from its own folder:
//     void register_x_commands(CommandTable& t) {
//         t.sync("x_get", body, State<X>{"x"}, Arg<std::uint32_t>{"node"});
//         t.off_lane("x_export", export_body, State<X>{"x"}, Arg<std::string>{"path"});
//     }
//
// The delivering thread is the shell's command lane, which every later request waits behind:
// `sync` is for bodies that answer from memory or a small bounded query. A body that reads a
// file the user chose or holds, a survey or history of any length, or the network, or that uses
// the CPU for long, is `off_lane` (plain code, run on the App's off-lane pool) or `async` (a
// task, whose blocking parts go through runtime::run_blocking). The setup test holds the list
// of the commands allowed on the lane, so a new `sync` command is a choice someone made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "json/json_arguments.h"
#include "json/json_text.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::app {

// The one answer to a request: a JSON text on success, the error text on failure. Sent at most
// once; a reply dropped unsent answers with a failure so the page never waits forever.
class Reply {
  public:
    using Fn = std::function<void(Result<std::string>)>;

    Reply() = default;
    explicit Reply(Fn fn) : fn_(std::make_unique<Fn>(std::move(fn))) {}
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&& other) noexcept;
    ~Reply();

    void ok(std::string json_text) { send(std::move(json_text)); }
    void error(std::string text) { send(fail(std::move(text))); }
    void send(Result<std::string> outcome) noexcept;
    bool sent() const noexcept { return !fn_; }

  private:
    std::unique_ptr<Fn> fn_;
};

struct CommandRequest {
    std::string name;
    // The page always sends one JSON object; other callers may send raw bytes.
    std::variant<Json, std::vector<std::uint8_t>> body = Json::object();
    Reply reply;
};

// Zeroes the body's strings (or bytes) once its arguments are read: a body may carry a
// passphrase, and the readers hand the command its own copies.
void wipe_body(CommandRequest& request) noexcept;

// Argument descriptors, in the order of the body's parameters (states first).
template <class T>
struct State {  // binds std::shared_ptr<T> from the managed states
    std::string_view key;
};
template <class T>
struct Arg {  // binds T, a required member of the argument object
    std::string_view key;
};
template <class T>
struct OptArg {  // binds std::optional<T>; an absent key or null is "none"
    std::string_view key;
};
struct AppHandle {};  // binds App&

// Reads an argument value of type T. Subsystems specialise it for their structured records;
// the error message is the description inside the "invalid args" wrapping.
template <class T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
    static Result<std::string> read(const Json& v);
};
template <>
struct ArgReader<bool> {
    static Result<bool> read(const Json& v);
};
template <>
struct ArgReader<std::uint32_t> {
    static Result<std::uint32_t> read(const Json& v);
};
template <>
struct ArgReader<std::int32_t> {
    static Result<std::int32_t> read(const Json& v);
};
template <>
struct ArgReader<std::uint64_t> {
    static Result<std::uint64_t> read(const Json& v);
};
template <>
struct ArgReader<std::int64_t> {
    static Result<std::int64_t> read(const Json& v);
};
// An unsigned 64-bit number the page sends as its decimal digits in a string, since a
// JavaScript number keeps only 53 bits; a JSON integer reads as well.
struct U64Digits {
    std::uint64_t value = 0;
};
template <>
struct ArgReader<U64Digits> {
    static Result<U64Digits> read(const Json& v);
};
template <>
struct ArgReader<Json> {  // any JSON value, handed to the body unread
    static Result<Json> read(const Json& v) { return v; }
};

// A member of a structured argument read as T, its key named when it can't be (the reader's
// text followed by " (key `k`)", as json::keyed_argument_text writes it).
template <class T>
Result<T> read_member_as(const Json& value, std::string_view key) {
    auto read = ArgReader<T>::read(value);
    if (!read) return reworded(read, json::keyed_argument_text(key, read.message()));
    return read;
}

// The fixed texts of argument failures.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view description);
std::string state_missing_text(std::string_view command, std::string_view key);
std::string not_found_text(std::string_view command);
// The refusal of arguments that aren't one JSON object.
std::string not_an_object_text(std::string_view command, const Json& args);
// How a JSON value appears in a type error: `integer `5``, `string "x"`, `null`...
std::string describe_json(const Json& v);

// A command's arguments from the JSON text the page sends, for the hosts that carry its
// requests. A key given twice in any object is refused, as the commands' readers would refuse
// it, and never read as the later one: the failure is the argument failure of the member it
// stands in, carrying the reader's text ("invalid args `plan` for command `connection_test`:
// duplicate field `node` at line 1 column 29"). Other faults give parse_json_text's sentence.
Result<Json> parse_arguments(std::string_view command, std::string_view text);

// The window's request frame, {"key", "cmd", "args"} with "args" the arguments' own JSON
// text, read into the command's name and arguments. A frame that isn't such an object, or
// whose key isn't `key`, is refused with "The request was refused."; arguments that don't read
// give parse_arguments' failure. The frame and every copy of its text are zeroed afterwards,
// whatever the outcome: the arguments may hold a passphrase.
struct PageCall {
    std::string cmd;
    Json args;
};
Result<PageCall> read_page_frame(std::span<char> frame, std::string_view key);

namespace detail {

struct Call {
    App& app;
    const CommandRequest& request;
};

void log_unexpected(std::string_view command, std::string_view what);

// The member under `key`: absent when the body is not an object or lacks the key.
const Json* member(const Call& call, std::string_view key);
bool raw_body(const Call& call);

template <class T>
Result<std::shared_ptr<T>> take(const Call& call, const State<T>& d) {
    auto state = call.app.states.get<T>();
    if (!state) return fail(state_missing_text(call.request.name, d.key));
    return state;
}

inline Result<std::reference_wrapper<App>> take(const Call& call, const AppHandle&) {
    return std::ref(call.app);
}

template <class T>
Result<T> take(const Call& call, const Arg<T>& d) {
    if (raw_body(call))
        return fail(invalid_args_text(d.key, call.request.name,
                                      bytes_payload_text(call.request.name, d.key)));
    const Json* v = member(call, d.key);
    if (!v)
        return fail(invalid_args_text(d.key, call.request.name,
                                      missing_key_text(call.request.name, d.key)));
    auto r = ArgReader<T>::read(*v);
    if (!r) return reworded(r, invalid_args_text(d.key, call.request.name, r.message()));
    return r;
}

template <class T>
Result<std::optional<T>> take(const Call& call, const OptArg<T>& d) {
    if (raw_body(call))
        return fail(invalid_args_text(d.key, call.request.name,
                                      bytes_payload_text(call.request.name, d.key)));
    const Json* v = member(call, d.key);
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = ArgReader<T>::read(*v);
    if (!r) return reworded(r, invalid_args_text(d.key, call.request.name, r.message()));
    return std::optional<T>(std::move(*r));
}

// The argument object's key a descriptor reads, for the table's list of keys.
template <class T>
void add_arg_key(std::vector<std::string>& keys, const Arg<T>& d) {
    keys.emplace_back(d.key);
}
template <class T>
void add_arg_key(std::vector<std::string>& keys, const OptArg<T>& d) {
    keys.emplace_back(d.key);
}
template <class D>
void add_arg_key(std::vector<std::string>&, const D&) {}

template <class D>
using bound_t =
    typename decltype(take(std::declval<const Call&>(), std::declval<const D&>()))::value_type;

// A body's value as the reply's JSON text.
template <class R>
Result<std::string> render(R&& value) {
    using V = std::decay_t<R>;
    if constexpr (std::is_same_v<V, Status>) {
        if (!value) return value.error();
        return std::string("null");
    } else if constexpr (requires {
                             typename V::value_type;
                             value.ok();
                         }) {
        if (!value) return value.error();
        return render(std::move(value).value());
    } else if constexpr (std::is_same_v<V, Json>) {
        return json::json_to_text(value);
    } else if constexpr (std::is_same_v<V, JsonText>) {
        return std::move(value.text);  // written beforehand, member order kept
    } else {
        return json::json_to_text(Json(std::forward<R>(value)));
    }
}

template <class... D>
using BoundValues = std::tuple<bound_t<D>...>;

// Binds the arguments in order, stopping at the first failure. Each value is read into a local
// of its own frame and the tuple is built from them at the end, so no value is ever held in an
// empty slot (a tuple of optionals here made GCC warn of reads before a write on every path).
template <std::size_t I, class... D, class... Bound>
Result<BoundValues<D...>> bind_from(const Call& call, const std::tuple<D...>& descs,
                                    Bound&... bound) {
    if constexpr (I == sizeof...(D)) {
        return BoundValues<D...>(std::move(bound)...);
    } else {
        auto r = take(call, std::get<I>(descs));
        if (!r) return std::move(r).error();
        return bind_from<I + 1>(call, descs, bound..., *r);
    }
}

template <class... D>
Result<BoundValues<D...>> bind_values(const Call& call, const std::tuple<D...>& descs) {
    return bind_from<0>(call, descs);
}

// Binds, runs the body at once and renders its value.
template <class F, class... D>
Result<std::string> bind_and_run(App& app, const CommandRequest& request, const F& body,
                                 const std::tuple<D...>& descs) {
    auto values = VANTREL_TRY_VALUE(bind_values(Call{app, request}, descs));
    if constexpr (std::is_void_v<std::invoke_result_t<const F&, bound_t<D>&&...>>) {
        std::apply([&](auto&... v) { body(std::move(v)...); }, values);
        return std::string("null");
    } else {
        return std::apply([&](auto&... v) { return render(body(std::move(v)...)); }, values);
    }
}

std::string unexpected_failure_text(std::string_view command);

// The task of an asynchronous command: binds, awaits the body, renders, replies; the reply is
// sent whatever happens.
template <class F, class... D>
runtime::Task<void> run_async(std::shared_ptr<const F> body, std::tuple<D...> descs,
                              std::shared_ptr<App> app, std::shared_ptr<CommandRequest> request) {
    Result<std::string> outcome = fail(unexpected_failure_text(request->name));
    try {
        auto values = bind_values(Call{*app, *request}, descs);
        wipe_body(*request);
        if (!values) {
            outcome = std::move(values).error();
        } else {
            auto task = std::apply([&](auto&... v) { return (*body)(std::move(v)...); }, *values);
            if constexpr (std::is_void_v<typename decltype(task)::value_type>) {
                co_await std::move(task);
                outcome = std::string("null");
            } else {
                auto value = co_await std::move(task);
                outcome = render(std::move(value));
            }
        }
    } catch (const std::exception& e) {
        log_unexpected(request->name, e.what());
    } catch (...) {
        log_unexpected(request->name, "unknown exception");
    }
    request->reply.send(std::move(outcome));
}

}  // namespace detail

enum class Mode {
    sync,      // at once, on the delivering thread (the shell's command lane)
    off_lane,  // like sync, but on App::off_lane; the lane goes on at once
    async,     // a task on App::executor
};

// The answer to a request that a full lane or pool can't take.
inline constexpr char kBusyText[] = "Vantrel is busy. Try again in a moment.";

class CommandTable {
  public:
    // Binds, runs and answers one request at once.
    using Handler = std::function<void(App&, CommandRequest&)>;
    // The task that binds, runs and answers one request.
    using AsyncHandler =
        std::function<runtime::Task<void>(std::shared_ptr<App>, std::shared_ptr<CommandRequest>)>;

    struct Entry {
        std::string name;
        Mode mode;
        Handler handler;             // Mode::sync and Mode::off_lane
        AsyncHandler async_handler;  // Mode::async
        // The keys of the argument object, in the descriptors' order (states and the app
        // handle take none).
        std::vector<std::string> arg_keys = {};
    };

    // Adds a command; false when the name is taken (the first stays).
    bool add(Entry entry);

    // `body` runs on the delivering thread and returns its value (or a Result of it).
    template <class F, class... D>
    bool sync(std::string name, F body, D... descs) {
        auto keys = arg_keys_of(descs...);
        return add(Entry{std::move(name), Mode::sync,
                         make_handler(std::move(body), std::move(descs)...), nullptr,
                         std::move(keys)});
    }
    // `body` is plain code like a sync one's, run on App::off_lane (at once on the delivering
    // thread where the App has no such pool, as in tests that drive commands by hand).
    template <class F, class... D>
    bool off_lane(std::string name, F body, D... descs) {
        auto keys = arg_keys_of(descs...);
        return add(Entry{std::move(name), Mode::off_lane,
                         make_handler(std::move(body), std::move(descs)...), nullptr,
                         std::move(keys)});
    }
    // `body` is a coroutine returning runtime::Task<value>; it runs as a task on App::executor.
    template <class F, class... D>
    bool async(std::string name, F body, D... descs) {
        auto keys = arg_keys_of(descs...);
        auto shared = std::make_shared<const F>(std::move(body));
        auto tuple = std::make_tuple(std::move(descs)...);
        AsyncHandler handler = [shared, tuple](std::shared_ptr<App> app,
                                               std::shared_ptr<CommandRequest> request) {
            return detail::run_async(shared, tuple, std::move(app), std::move(request));
        };
        return add(
            Entry{std::move(name), Mode::async, nullptr, std::move(handler), std::move(keys)});
    }

    // Exact, case-sensitive lookup; allocates nothing.
    const Entry* find(std::string_view name) const noexcept;
    std::size_t size() const noexcept { return entries_.size(); }
    // Every registered name, in the table's order.
    std::vector<std::string_view> names() const;

  private:
    template <class... D>
    static std::vector<std::string> arg_keys_of(const D&... descs) {
        std::vector<std::string> keys;
        (detail::add_arg_key(keys, descs), ...);
        return keys;
    }
    template <class F, class... D>
    static Handler make_handler(F body, D... descs) {
        return [body = std::move(body), descs = std::make_tuple(std::move(descs)...)](
                   App& app, CommandRequest& request) {
            request.reply.send(detail::bind_and_run(app, request, body, descs));
        };
    }

    std::vector<Entry> entries_;  // ordered by name length, then bytes
};

// Runs one request: false (the request untouched, nothing replied) when the name is unknown.
// A synchronous command has replied when this returns; an off-lane one replies from the pool
// (or at once, busy, when the pool's queue is full); an asynchronous one from its task.
bool dispatch(const CommandTable& table, const std::shared_ptr<App>& app, CommandRequest& request);

// dispatch, answering an unknown name with "Command {} not found".
void handle_request(const CommandTable& table, const std::shared_ptr<App>& app,
                    CommandRequest request);

}  // namespace vantrel::app
