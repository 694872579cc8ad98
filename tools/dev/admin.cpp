// `vantrel-dev admin '<target json>' '<admin json>' [--dest !xxxxxxxx]`: connects, sends one
// admin message to the own radio (or the node given), and prints the reply as protobuf JSON,
// "done" when none was asked for, or the failure text.
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "dev_command.h"
#include "json/json_parse.h"
#include "proto/json_read.h"
#include "proto/json_write.h"
#include "radio/admin_request.h"
#include "radio/radio.h"
#include "runtime/runtime.h"
#include "runtime/with_deadline.h"
#include "util/text.h"

namespace vantrel::dev {
namespace {

// Turns two JSON texts from the command line into one admin exchange with a radio. admin_command
// checks its arguments before it builds a Radio, so bad input never opens a connection, then
// spawns a coroutine on the shared runtime that connects, calls send_admin and disconnects. The
// calling thread blocks on a future until that coroutine fills the promise. The result has three
// outcomes: a failure goes to stderr with status 1, an empty optional prints as "done", and a
// message is written as JSON.
const char kAdminUsage[] =
    "'<target json>' '<admin json>' [--dest !xxxxxxxx]  (e.g. '{\"kind\":\"tcp\",\"host\":"
    "\"127.0.0.1\",\"port\":4403}' '{\"getOwnerRequest\":true}')\n"
    "sends one admin message to the radio, or over the mesh to --dest, and prints the answer";
constexpr auto kAdminReadyLimit = std::chrono::seconds(30);

// A message that asks for something ("...Request" / "..._request") waits for the reply.
bool wants_reply(const nlohmann::json& admin) {
    // Looks at the top-level keys alone, in both spellings: {"getOwnerRequest":true} matches by
    // its ending, while a message with no such key is sent without waiting for an answer.
    for (const auto& [key, value] : admin.items()) {
        const std::string_view k = key;
        if (k.ends_with("Request") || k.ends_with("_request")) return true;
    }
    return false;
}

// Waits for the connection to become ready, then sends the message.
runtime::Task<Result<std::optional<proto::AdminMessage>>> send_admin(
    std::shared_ptr<radio::Radio> radio, std::optional<std::uint32_t> dest,
    proto::AdminMessage message, bool want_reply) {
    auto states = radio->state.subscribe();
    // Tests the current value before it waits, so a session that is already there ends the loop at
    // once. The receiver is passed by reference and lives in this coroutine's frame across the
    // wait.
    auto ready = [](radio::SessionWatch::Receiver& rx) -> runtime::Task<void> {
        while (!rx.borrow()) {
            if (!co_await rx.changed()) co_return;
        }
    }(states);
    runtime::Clock& clock = *radio->env.clock;
    auto limited = runtime::with_deadline(clock, kAdminReadyLimit, std::move(ready));
    const bool finished = co_await std::move(limited);
    // Finishing in time isn't enough: the wait also ends when changed() gives false, with no
    // session to send on.
    if (!finished || !states.borrow()) co_return fail("The radio did not become ready within 30 s");
    auto session = states.borrow();
    auto sent =
        radio::admin_request(session, dest, std::move(message),
                             want_reply ? radio::AdminWait::reply : radio::AdminWait::nothing);
    co_return co_await std::move(sent);
}

int admin_command(std::span<const std::string> args) {
    std::vector<std::string> texts;
    std::optional<std::uint32_t> dest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The value is taken by stepping i past the flag, so the error names the value. A --dest
        // with nothing after it falls through and is treated like a plain argument.
        if (args[i] == "--dest" && i + 1 < args.size()) {
            dest = parse_node_id(args[++i]);
            if (!dest) return usage_error("admin", "bad node id for --dest: " + args[i]);
        } else if (texts.size() < 2) {
            // Position decides the meaning: the first text is the target, the second the admin
            // message.
            texts.push_back(args[i]);
        } else {
            return usage_error("admin", "unknown argument " + args[i]);
        }
    }
    if (texts.size() != 2)
        return usage_error("admin", "the target and the admin message are needed");
    auto target = json::parse_json(texts[0]);
    if (!target) return usage_error("admin", "the target is no JSON: " + target.message());
    auto admin_json = json::parse_json(texts[1]);
    if (!admin_json)
        return usage_error("admin", "the admin message is no JSON: " + admin_json.message());
    auto message = proto::admin_message_from_json(*admin_json);
    if (!message)
        return usage_error("admin", "the admin message does not read: " + message.message());
    const bool want_reply = admin_json->is_object() && wants_reply(*admin_json);

    // No event callback is given, so the radio's events aren't printed and stdout carries the
    // answer alone.
    auto radio = std::make_shared<radio::Radio>(radio::system_radio_env(nullptr, nullptr));
    std::promise<Result<std::optional<proto::AdminMessage>>> done;
    auto answer = done.get_future();
    // The lambda captures nothing; its values travel as parameters, which the coroutine's frame
    // keeps after this statement ends. The promise goes by reference, since this function stays
    // blocked on its future.
    runtime::spawn(
        runtime::shared_runtime().executor(),
        [](std::shared_ptr<radio::Radio> radio, nlohmann::json target,
           std::optional<std::uint32_t> dest, proto::AdminMessage message, bool want_reply,
           std::promise<Result<std::optional<proto::AdminMessage>>>& out) -> runtime::Task<void> {
            auto connecting = radio::connect(radio, std::move(target));
            const Status connected = co_await std::move(connecting);
            if (!connected) {
                // Each way out of the coroutine has to fill the promise, or answer.get() below
                // would wait forever.
                out.set_value(connected.error());
                co_return;
            }
            auto sent = send_admin(radio, dest, std::move(message), want_reply);
            // The answer is handed over before the disconnect, so printing doesn't wait for the
            // connection to close; the pause at the end of the function covers the rest.
            out.set_value(co_await std::move(sent));
            auto closing = radio::disconnect(radio);
            (void)co_await std::move(closing);
        }(radio, std::move(*target), dest, std::move(*message), want_reply, done),
        "dev admin");
    auto result = answer.get();
    int status = 0;
    if (!result) {
        std::cerr << result.message() << std::endl;
        status = 1;
    } else if (!*result) {
        std::cout << "done" << std::endl;
    } else {
        std::string text;
        // The first star opens the Result, the second the optional inside it; the writer gets the
        // message's address along with its type description.
        const Status written =
            proto::message_to_json_text(proto::info_of<proto::AdminMessage>(), &**result, text);
        if (written)
            std::cout << text << std::endl;
        else
            std::cerr << written.message() << std::endl;
        status = written ? 0 : 1;
    }
    // Lets the disconnect say goodbye before the process ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return status;
}

VANTREL_DEV_COMMAND("admin", kAdminUsage, admin_command);

}  // namespace
}  // namespace vantrel::dev
