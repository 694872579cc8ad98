/*
 * Drives the command table from request to reply: arguments are read from JSON by key, the handler
 * runs, and its result or failure comes back as text through a Reply. Most tests build a Harness,
 * whose table holds sync and async commands, and compare the reply with the exact wording the page
 * gets. Async commands answer only once the harness's io_context is run, while off-lane ones
 * answer from a worker pool, so that test brings its own table, lock and condition variable.
 * Others follow a passphrase through the frame and the arguments, or a Reply's promise to answer
 * once.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "app/passphrase_arg.h"
#include "runtime/runtime.h"

#include "app/fake_shell.h"

namespace vantrel::app {
namespace {

// Managed as a state by the harness, so that a handler asking for State<Mesh> finds one;
// send_message takes the pointer and leaves it unused.
struct Mesh {
    int calls = 0;
};

// A command table and the App it runs against, with async work going to an io_context that moves
// only when a test runs it. Several handlers keep this or a pointer to body_runs, so the table
// must not be used once the harness is gone.
struct Harness {
    CommandTable table;
    std::shared_ptr<App> app = std::make_shared<App>();
    boost::asio::io_context io;
    // Names written by handlers as their body starts; an empty list after a refused call proves
    // that the body was not reached.
    std::vector<std::string> body_runs;

    Harness() {
        app->shell = std::make_shared<FakeShell>();
        app->executor = io.get_executor();
        app->states.manage(std::make_shared<Mesh>());
        // The descriptors after the handler match its parameters by position, the state first. The
        // key looked up in the request is the descriptor's, not the parameter's name: reply_id is
        // filled from "replyId".
        table.sync(
            "send_message",
            [this](std::shared_ptr<Mesh>, std::string conv, std::string text,
                   std::optional<std::uint32_t> reply_id) {
                body_runs.push_back("send_message");
                return Json{{"conv", conv},
                            {"text", text},
                            {"replyId", reply_id ? Json(*reply_id) : Json()}};
            },
            State<Mesh>{"zozi"}, Arg<std::string>{"conv"}, Arg<std::string>{"text"},
            OptArg<std::uint32_t>{"replyId"});
        table.sync(
            "traceroute",
            [this](std::uint32_t node) {
                body_runs.push_back("traceroute");
                return node;
            },
            Arg<std::uint32_t>{"node"});
        table.sync(
            "messages",
            [](std::optional<std::int64_t> before, std::optional<std::uint32_t> limit) {
                // A default Json is null, so an argument read as none still shows up in the reply
                // instead of vanishing from it.
                return Json{{"before", before ? Json(*before) : Json()},
                            {"limit", limit ? Json(*limit) : Json()}};
            },
            OptArg<std::int64_t>{"before"}, OptArg<std::uint32_t>{"limit"});
        table.sync(
            "survey_delete", [](std::int64_t id) { return id; }, Arg<std::int64_t>{"id"});
        table.sync(
            "tray_set", [](bool on) { return on; }, Arg<bool>{"on"});
        table.sync(
            "connect", [](Json target) { return target; }, Arg<Json>{"target"});
        // No shared int is managed in this App, so looking up the state fails and the handler must
        // never run.
        table.sync(
            "needs_missing",
            [this](std::shared_ptr<int>, std::string) { body_runs.push_back("x"); },
            State<int>{"radio"}, Arg<std::string>{"key"});
        // A returned failure reaches the caller with its own text. An exception does not: for the
        // next command the reply is a fixed sentence naming the command, and "boom" stays out of
        // it.
        table.sync("fails", []() -> Status { return fail("No radio connected"); });
        table.sync("throws", []() -> Json { throw std::runtime_error("boom"); });
        table.sync("bad_utf8", []() { return Json(std::string("\xff")); });
        // With z ahead of a, the reply shows whether the text was passed through: a Json object is
        // written with its keys sorted, as send_message's reply is.
        table.sync("ordered", []() { return Result<JsonText>(JsonText{R"({"z":1,"a":[2]})"}); });
        // The captures of a coroutine lambda live in the closure, not in the coroutine's frame, so
        // the closure must outlive the task that reads runs.
        table.async(
            "connection_test",
            [runs = &body_runs](std::uint32_t node) -> runtime::Task<std::uint32_t> {
                runs->push_back("connection_test");
                co_return node;
            },
            Arg<std::uint32_t>{"node"});
        table.async("scan_ble",
                    []() -> runtime::Task<Result<Json>> { co_return fail("Bluetooth is off"); });
        table.async("disconnect", []() -> runtime::Task<void> { co_return; });
        // The co_return after the throw is what makes this lambda a coroutine. Without it the
        // exception would leave an ordinary call before there was a task, and the failure inside a
        // task would go untested.
        table.async("flash_start", []() -> runtime::Task<Json> {
            throw std::runtime_error("boom");
            co_return nullptr;
        });
    }

    // Sends one request through handle_request and drives io until no work is left, so sync and
    // async commands can be tested alike. An empty optional means that no reply came.
    std::optional<Result<std::string>> call(std::string name,
                                            std::variant<Json, std::vector<std::uint8_t>> body) {
        std::optional<Result<std::string>> out;
        // The callback writes to the local out, so the reply has to arrive before this function
        // returns; running io to the end sees to that for async commands.
        CommandRequest req{std::move(name), std::move(body),
                           Reply([&out](Result<std::string> r) { out.emplace(std::move(r)); })};
        handle_request(table, app, std::move(req));
        // A run that ended for lack of work leaves the context stopped, and a further run would
        // return at once. The restart lets one harness serve several calls.
        io.restart();
        io.run();
        return out;
    }
};

// The prefix keeps success and failure apart even where their texts are the same.
std::string outcome(const Result<std::string>& r) {
    return r ? "ok " + *r : "err " + r.message();
}

TEST(Dispatcher, RepliesOnceWithTheExactTexts) {
    struct Case {
        std::string name;
        // Either JSON arguments or raw bytes. A command that takes keys refuses the bytes and
        // names its first key: {1, 2} sent to send_message is reported against conv.
        std::variant<Json, std::vector<std::uint8_t>> body;
        std::string expected;
    };
    // A whole number outside the range is an "invalid value", anything of another kind an "invalid
    // type"; 1.0 counts as floating point and is refused for u32. The edges are exact: 4294967295
    // (2^32 - 1) passes and 4294967296 does not, and 9223372036854775808 (2^63) is one past i64.
    // For an optional argument, a missing key and null both read as none. A plain argument needs
    // its key, and null then fits only if the type takes it, as Json does for connect.
    const std::vector<Case> cases = {
        {"send_message", Json{{"text", "hi"}},
         "err invalid args `conv` for command `send_message`: command send_message missing "
         "required key conv"},
        {"send_message", Json::array(),
         "err invalid args for command `send_message`: invalid type: sequence, expected an "
         "object"},
        // Arguments that aren't an object never read as none.
        {"messages", Json(1),
         "err invalid args for command `messages`: invalid type: integer `1`, expected an "
         "object"},
        {"messages", Json(),
         "err invalid args for command `messages`: invalid type: null, expected an object"},
        {"disconnect", Json("x"),
         "err invalid args for command `disconnect`: invalid type: string \"x\", expected an "
         "object"},
        {"send_message", std::vector<std::uint8_t>{1, 2},
         "err invalid args `conv` for command `send_message`: command send_message expected a "
         "value for key conv but the IPC call used a bytes payload"},
        {"send_message", Json{{"conv", "ch:0"}, {"text", "hi"}},
         R"(ok {"conv":"ch:0","replyId":null,"text":"hi"})"},
        {"send_message", Json{{"conv", "ch:0"}, {"text", "hi"}, {"replyId", nullptr}},
         R"(ok {"conv":"ch:0","replyId":null,"text":"hi"})"},
        {"send_message", Json{{"conv", "ch:0"}, {"text", 5}},
         "err invalid args `text` for command `send_message`: invalid type: integer `5`, "
         "expected a string"},
        {"send_message", Json{{"conv", "ch:0"}, {"text", "x"}, {"replyId", "7"}},
         "err invalid args `replyId` for command `send_message`: invalid type: string \"7\", "
         "expected u32"},
        {"traceroute", Json{{"node", -1}},
         "err invalid args `node` for command `traceroute`: invalid value: integer `-1`, "
         "expected u32"},
        {"traceroute", Json{{"node", 1.5}},
         "err invalid args `node` for command `traceroute`: invalid type: floating point `1.5`, "
         "expected u32"},
        {"traceroute", Json{{"node", 1.0}},
         "err invalid args `node` for command `traceroute`: invalid type: floating point `1.0`, "
         "expected u32"},
        {"traceroute", Json{{"node", 1e308}},
         "err invalid args `node` for command `traceroute`: invalid type: floating point `1e308`, "
         "expected u32"},
        {"traceroute", Json{{"node", "!a1b2c3d4"}},
         "err invalid args `node` for command `traceroute`: invalid type: string \"!a1b2c3d4\", "
         "expected u32"},
        {"traceroute", Json{{"node", 4294967296ull}},
         "err invalid args `node` for command `traceroute`: invalid value: integer `4294967296`, "
         "expected u32"},
        {"traceroute", Json{{"node", nullptr}},
         "err invalid args `node` for command `traceroute`: invalid type: null, expected u32"},
        {"traceroute", Json{{"node", 4294967295ull}}, "ok 4294967295"},
        {"traceroute", Json{{"node", true}},
         "err invalid args `node` for command `traceroute`: invalid type: boolean `true`, "
         "expected u32"},
        {"messages", Json::object(), R"(ok {"before":null,"limit":null})"},
        {"messages", Json{{"limit", nullptr}, {"before", -5}}, R"(ok {"before":-5,"limit":null})"},
        {"survey_delete", Json{{"id", 9223372036854775808ull}},
         "err invalid args `id` for command `survey_delete`: invalid value: integer "
         "`9223372036854775808`, expected i64"},
        {"survey_delete", Json{{"id", -9}}, "ok -9"},
        {"tray_set", Json{{"on", "true"}},
         "err invalid args `on` for command `tray_set`: invalid type: string \"true\", expected a "
         "boolean"},
        {"tray_set", Json{{"on", Json::array()}},
         "err invalid args `on` for command `tray_set`: invalid type: sequence, expected a "
         "boolean"},
        {"tray_set", Json{{"on", Json::object()}},
         "err invalid args `on` for command `tray_set`: invalid type: map, expected a boolean"},
        {"connect", Json{{"target", nullptr}}, "ok null"},
        {"connect", Json::object(),
         "err invalid args `target` for command `connect`: command connect missing required key "
         "target"},
        {"needs_missing", Json{{"key", "k"}},
         "err command needs_missing needs the state `radio`, but no state is registered for it"},
        {"fails", Json::object(), "err No radio connected"},
        {"throws", Json::object(), "err The command throws failed unexpectedly."},
        // Text that is not UTF-8 reaches the page with U+FFFD in place of the bad bytes.
        {"bad_utf8", Json::object(), "ok \"\xEF\xBF\xBD\""},
        // Text written beforehand is the reply as it stands, member order included.
        {"ordered", Json::object(), R"(ok {"z":1,"a":[2]})"},
        {"connection_test", Json{{"node", 7}}, "ok 7"},
        {"scan_ble", Json::object(), "err Bluetooth is off"},
        {"disconnect", Json::object(), "ok null"},
        {"flash_start", Json::object(), "err The command flash_start failed unexpectedly."},
        {"connection_test", Json{{"node", -7}},
         "err invalid args `node` for command `connection_test`: invalid value: integer `-7`, "
         "expected u32"},
        {"", Json::object(), "err Command  not found"},
        {"Connect", Json::object(), "err Command Connect not found"},
        {"connec", Json::object(), "err Command connec not found"},
        {"traceroute_", Json::object(), "err Command traceroute_ not found"},
    };
    for (const auto& c : cases) {
        // A fresh harness for each case, so no state or pending work carries over from the one
        // before.
        Harness h;
        auto out = h.call(c.name, c.body);
        ASSERT_TRUE(out.has_value()) << c.name;
        EXPECT_EQ(outcome(*out), c.expected) << c.name;
    }
}

// An empty range passes too, so the caller must hand in the full extent of the buffer it wants
// checked.
bool all_zero(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// A frame carrying a passphrase leaves no copy behind once the command has it: the frame's
// text and the arguments' strings are zeroed, whether the frame is taken or refused.
TEST(Dispatcher, APassphraseLeavesNoCopyInTheFrameOrTheArguments) {
    Harness h;
    const std::string secret = "correct horse battery staple";
    std::string received;
    h.table.sync(
        "unlock", [&received](Passphrase passphrase) { received = std::move(passphrase).take(); },
        Arg<Passphrase>{"passphrase"});
    // The args member is itself JSON text inside a JSON string, hence the escaped quotes. The
    // passphrase is therefore unpacked twice on its way to the command.
    std::string frame =
        R"({"key":"k1","cmd":"unlock","args":"{\"passphrase\":\")" + secret + R"(\"}"})";
    // The span is writable because the reader wipes the frame in place. At this point the
    // passphrase is still in call->args; that copy is wiped later, when the command's arguments
    // are read.
    auto call = read_page_frame(std::span<char>(frame.data(), frame.size()), "k1");
    ASSERT_TRUE(call.ok()) << call.message();
    EXPECT_TRUE(all_zero(frame));
    EXPECT_EQ(call->cmd, "unlock");
    std::optional<Result<std::string>> out;
    CommandRequest req{call->cmd, std::move(call->args),
                       Reply([&out](Result<std::string> r) { out.emplace(std::move(r)); })};
    // dispatch leaves the request with the caller, so its body can be looked at after the command
    // has run; handle_request is given the request for good.
    ASSERT_TRUE(dispatch(h.table, h.app, req));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(outcome(*out), "ok null");
    EXPECT_EQ(received, secret);
    const Json& args = std::get<Json>(req.body);
    ASSERT_TRUE(args.contains("passphrase"));
    const auto& left = args["passphrase"].get_ref<const std::string&>();
    // Covers the capacity and not just the size, since clearing or moving from a string can leave
    // its old characters in the buffer.
    EXPECT_TRUE(all_zero(std::string_view(left.data(), left.capacity())));

    // The first frame carries "k2" where "k1" is expected, the second names passphrase twice. Both
    // are turned down, and both must be wiped all the same.
    for (std::string refused : {R"({"key":"k2","cmd":"unlock","args":"{\"passphrase\":\"x\"}"})",
                                R"({"key":"k1","cmd":"unlock","args":"{\"passphrase\":\"x\",)"
                                R"(\"passphrase\":\"y\"}"})"}) {
        auto failed = read_page_frame(std::span<char>(refused.data(), refused.size()), "k1");
        EXPECT_FALSE(failed.ok());
        EXPECT_TRUE(all_zero(refused));
    }
}

// Takes a sync command, an async one and one whose state is missing. The last is also sent without
// its key, so neither gap may let the body start.
TEST(Dispatcher, ArgumentFailureStopsBeforeTheBody) {
    Harness h;
    (void)h.call("traceroute", Json{{"node", "x"}});
    (void)h.call("connection_test", Json{{"node", "x"}});
    (void)h.call("needs_missing", Json::object());
    EXPECT_TRUE(h.body_runs.empty());
}

// The true from dispatch says that the name was found, not that an answer exists. The task only
// gets to run inside io.run(), so out is still empty before it.
TEST(Dispatcher, AsyncCommandRepliesFromItsTask) {
    Harness h;
    std::optional<Result<std::string>> out;
    CommandRequest req{"connection_test", Json{{"node", 3}},
                       Reply([&out](Result<std::string> r) { out.emplace(std::move(r)); })};
    EXPECT_TRUE(dispatch(h.table, h.app, req));
    EXPECT_FALSE(out.has_value());
    h.io.run();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(outcome(*out), "ok 3");
}

// On an unknown name dispatch returns false and leaves the Reply unused, so the caller can still
// answer. handle_request does so with "Command ... not found", as the table of cases above shows.
TEST(Dispatcher, UnknownNameLeavesTheRequestUnanswered) {
    Harness h;
    int replies = 0;
    CommandRequest req{"nope", Json::object(), Reply([&](Result<std::string>) { ++replies; })};
    EXPECT_FALSE(dispatch(h.table, h.app, req));
    EXPECT_EQ(replies, 0);
    req.reply.error("later");
    EXPECT_EQ(replies, 1);
}

// The inner scopes end each Reply's life before the list is compared. The first keeps "1", ignores
// the later ok and error, and adds nothing when destroyed; the second was never answered, so its
// destruction sends the error.
TEST(Dispatcher, ReplyIsSentExactlyOnce) {
    std::vector<std::string> got;
    {
        Reply r([&](Result<std::string> o) { got.push_back(outcome(o)); });
        r.ok("1");
        r.ok("2");
        r.error("x");
    }
    {
        Reply dropped([&](Result<std::string> o) { got.push_back(outcome(o)); });
    }
    EXPECT_EQ(got, (std::vector<std::string>{"ok 1", "err The command ended without an answer."}));
}

// Keys come in the order of the descriptors, optional ones included. A state is taken from the App
// and not from the request, so its name is not among them.
TEST(Dispatcher, EachEntryListsItsArgumentKeysWithoutTheStates) {
    Harness h;
    using Keys = std::vector<std::string>;
    EXPECT_EQ(h.table.find("send_message")->arg_keys, (Keys{"conv", "text", "replyId"}));
    EXPECT_EQ(h.table.find("needs_missing")->arg_keys, (Keys{"key"}));
    EXPECT_EQ(h.table.find("connection_test")->arg_keys, (Keys{"node"}));
    EXPECT_EQ(h.table.find("disconnect")->arg_keys, Keys{});
}

TEST(Dispatcher, DuplicateNameKeepsTheFirst) {
    CommandTable t;
    // The return value tells whether the name was free; a refused registration adds no entry, so
    // the size stays at 1.
    EXPECT_TRUE(t.sync("a_b", [] { return 1; }));
    EXPECT_FALSE(t.sync("a_b", [] { return 2; }));
    EXPECT_EQ(t.size(), 1u);
}

// An off-lane command answers from the App's pool, its arguments read and its failures told
// as a sync one's; past the pool's queue it is answered busy at once, its body never run; an
// App without a pool runs it on the delivering thread.
TEST(OffLane, RunsOnThePoolAndABusyPoolAnswersAtOnce) {
    CommandTable table;
    // Guards open, entered, runs and the answers, which the worker and the test thread share. One
    // condition variable serves all the waits, so every change wakes all waiters and each checks
    // its own condition.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int runs = 0, entered = 0;
    table.off_lane(
        "survey_export",
        [&](std::int64_t id) {
            std::unique_lock lock(mutex);
            ++entered;
            cv.notify_all();
            // Waiting gives up the mutex, so the test thread can go on sending and reading answers
            // while this body holds the worker.
            cv.wait(lock, [&] { return open; });
            ++runs;
            return id;
        },
        Arg<std::int64_t>{"id"});
    auto app = std::make_shared<App>();
    // One worker and room for one waiting job: id 1 takes the worker, id 2 the queue, and id 3
    // finds both full.
    app->off_lane = std::make_shared<runtime::WorkerPool>(1, 1);
    std::vector<std::shared_ptr<std::optional<std::string>>> answers;
    const auto send = [&](Json args) {
        // Shared with the callback, which may run on the worker long after send has returned.
        auto out = std::make_shared<std::optional<std::string>>();
        {
            std::lock_guard lock(mutex);  // the answers are read under the gate's lock
            answers.push_back(out);
        }
        // The lock must be free by now: a refused request can be answered on this very thread, and
        // the callback takes the same mutex.
        handle_request(table, app,
                       CommandRequest{"survey_export", std::move(args),
                                      Reply([&mutex, &cv, out](Result<std::string> r) {
                                          std::lock_guard lock(mutex);
                                          *out = r ? *r : "error: " + r.message();
                                          cv.notify_all();
                                      })});
    };
    send({{"id", 1}});  // runs, held at the gate
    {
        std::unique_lock lock(mutex);
        // Without this wait id 1 might still be sitting in the queue when id 2 arrives, and id 2
        // would be the one turned away.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered == 1; }));
    }
    send({{"id", 2}});  // waits in the queue
    send({{"id", 3}});  // past the queue
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            cv.wait_for(lock, std::chrono::seconds(60), [&] { return answers[2]->has_value(); }));
        EXPECT_EQ(*answers[2], std::string("error: ") + kBusyText);
        // The first body is still held at the gate, so the busy answer can't have waited for the
        // worker.
        EXPECT_FALSE(answers[0]->has_value());
        // Changed under the lock, so a worker that has just found the gate shut can't miss the
        // wake-up.
        open = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::all_of(answers.begin(), answers.end(),
                               [](const auto& a) { return a->has_value(); });
        }));
        EXPECT_EQ(*answers[0], "1");
        EXPECT_EQ(*answers[1], "2");
    }
    // Once the pool is joined no worker touches runs, so it can be read without the lock. Two runs
    // for three requests show that the refused body never started.
    app->off_lane->join();
    EXPECT_EQ(runs, 2);

    // The gate is still open from before, so the body passes straight through; if it were shut,
    // the handler would now block the test's own thread. The reply is there when handle_request
    // returns.
    app->off_lane = nullptr;
    std::optional<std::string> at_once;
    handle_request(table, app,
                   CommandRequest{"survey_export", Json{{"id", 9}},
                                  Reply([&](Result<std::string> r) { at_once = r ? *r : ""; })});
    EXPECT_EQ(at_once, "9");
    handle_request(table, app,
                   CommandRequest{"survey_export", Json{{"id", "x"}},
                                  Reply([&](Result<std::string> r) { at_once = r.message(); })});
    // A search limited to position 0 makes this a prefix test, leaving the rest of the message
    // open.
    EXPECT_EQ(at_once->rfind("invalid args `id` for command `survey_export`", 0), 0u) << *at_once;
}

}  // namespace
}  // namespace vantrel::app
