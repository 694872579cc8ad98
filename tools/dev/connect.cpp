// `vantrel-dev connect '<target json>' [--seconds N] [--data-dir DIR] [--send CONV TEXT]`:
// connects through the Radio the window uses, prints every "radio" and "zozi" event as one JSON
// line as it happens, stops after N seconds (by default at "ready") or at "disconnected", and
// prints the radio snapshot as the last line. With --data-dir the radio's history is kept in the
// storage folder DIR (`vantrel-dev vault dump DIR ...` reads it afterwards). With --send it sends
// TEXT to the conversation CONV ("ch:0", "dm:42" or "dm:!0000002a") once the radio is ready, the
// way the chat does, and stops when the delivery has settled (or after N seconds, 150 unless
// given); without --data-dir the history lives in a private folder removed at the end.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <stdlib.h>

#include <map>

#include "dev_command.h"
#include "json/json_parse.h"
#include "json/json_text.h"
#include "proto/ports.h"
#include "radio/radio.h"
#include "runtime/runtime.h"
#include "setup/mesh_state.h"
#include "util/int_text.h"
#include "util/text.h"
#include "vault/application_id.h"
#include "zozi/conversation_key.h"
#include "zozi/fanout.h"
#include "zozi/send.h"

namespace vantrel::dev {
namespace {

const char kConnectUsage[] =
    "'<target json>' [--seconds N] [--data-dir DIR] [--send CONV TEXT]  (e.g. "
    "'{\"kind\":\"tcp\",\"host\":\"127.0.0.1\",\"port\":4403}')\n"
    "connects through the program's own radio session and mesh state and prints every radio\n"
    "and zozi event as a JSON line, for N seconds or until interrupted; --data-dir keeps the\n"
    "radio's history in DIR (see vault dump); --send sends one text to the conversation CONV\n"
    "(ch:0, dm:42 or dm:!0000002a) once the radio is ready, as the chat does, and ends when its\n"
    "delivery has settled";

// What the printer has seen, for the main thread's wait.
struct Watcher {
    std::mutex mutex;
    std::condition_variable changed;
    bool printing = true;
    bool ready = false;
    bool disconnected = false;
    // The latest report outcome of each delivery, by packet id.
    std::map<std::uint32_t, std::pair<std::string, bool>> outcomes;  // (outcome, channel)
};

// A delivery has settled once its report can't change on its own: an answer, a failure or a
// time-out, or for a channel message the first radio that repeated it.
bool settled(const std::pair<std::string, bool>& outcome) {
    const auto& [word, channel] = outcome;
    return word == "confirmed" || word == "failed" || word == "unconfirmed" ||
           (channel && word == "repeated");
}

// "dm:!0000002a" names the node by its id; the conversation key itself is decimal.
std::string conversation_key(const std::string& text) {
    if (text.starts_with("dm:!"))
        if (auto node = parse_node_id(std::string_view(text).substr(3)))
            return "dm:" + std::to_string(*node);
    return text;
}

// A private folder (0700) for a history nobody asked to keep; removed at the end.
struct ScratchFolder {
    std::filesystem::path path;
    ScratchFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vantrel-dev-XXXXXX").string();
        if (mkdtemp(pattern.data())) path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

int connect_command(std::span<const std::string> args) {
    std::optional<std::string> target_text;
    std::optional<std::uint32_t> seconds;
    std::optional<std::string> data_dir;
    std::optional<std::pair<std::string, std::string>> send;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--seconds" && i + 1 < args.size()) {
            auto n = parse_u32(args[++i]);
            if (!n) return usage_error("connect", "bad value for --seconds: " + args[i]);
            seconds = *n;
        } else if (args[i] == "--data-dir" && i + 1 < args.size()) {
            data_dir = args[++i];
        } else if (args[i] == "--send" && i + 2 < args.size()) {
            send.emplace(conversation_key(args[i + 1]), args[i + 2]);
            i += 2;
        } else if (!target_text) {
            target_text = args[i];
        } else {
            return usage_error("connect", "unknown argument " + args[i]);
        }
    }
    if (!target_text) return usage_error("connect", "the target is missing");
    auto target = json::parse_json(*target_text);
    if (!target) return usage_error("connect", "the target is no JSON: " + target.message());
    if (send) {
        // Checked before connecting; the send reads the key again.
        if (auto parsed = zozi::parse_conversation_key(send->first); !parsed)
            return usage_error("connect", parsed.message());
        if (!seconds) seconds = 150;
    }
    std::optional<ScratchFolder> scratch;
    if (send && !data_dir) {
        scratch.emplace();
        if (scratch->path.empty())
            return usage_error("connect", "no private folder for the history");
        data_dir = scratch->path.string();
    }

    auto watcher = std::make_shared<Watcher>();
    auto emit = [watcher](const std::string& text) {
        std::lock_guard lock(watcher->mutex);
        if (!watcher->printing) return;
        std::cout << text << std::endl;
        if (text.rfind(R"({"type":"status","phase":"ready")", 0) == 0) watcher->ready = true;
        if (text.rfind(R"({"type":"status","phase":"disconnected")", 0) == 0)
            watcher->disconnected = true;
        watcher->changed.notify_all();
    };
    auto print = [watcher](std::string_view, JsonPayload data) {
        std::lock_guard lock(watcher->mutex);
        if (watcher->printing) std::cout << json::payload_text(std::move(data)) << std::endl;
    };
    auto& rt = runtime::shared_runtime();
    auto history = std::make_shared<zozi::History>(
        data_dir ? std::filesystem::path(*data_dir) : std::filesystem::path(),
        zozi::HistoryEnv{scratch ? nullptr : platform::system_credential_store(),
                         vault::kApplicationId, rt.executor(), rt.clock_ptr(), zozi::ZoziTiming{}});
    history->auto_open = data_dir.has_value();
    if (data_dir) {
        zozi::storage_open(*history);
        if (history->last_error)
            std::cerr << "vantrel-dev connect: " << *history->last_error << std::endl;
    }
    EventSink fanout = zozi::mesh_event_fanout({EventSink(print), {}, {}, {}});
    EventSink sink([fanout, watcher](std::string_view type, JsonPayload data) {
        if (type == "delivery") {
            const Json tree = json::payload_tree(data);
            const Json& record = tree.value("delivery", Json::object());
            const std::string outcome = tree.value("verdict", Json::object()).value("outcome", "");
            std::lock_guard lock(watcher->mutex);
            watcher->outcomes[record.value("packetId", 0u)] = {
                outcome, record.value("toNode", 0u) == proto::kBroadcastNode};
            watcher->changed.notify_all();
        }
        fanout(type, std::move(data));
    });
    auto mesh = std::make_shared<zozi::Zozi>(history, sink, rt.clock_ptr());
    auto env = radio::system_radio_env(std::move(emit), nullptr);
    setup::attach_mesh_hooks(env, [mesh] { return mesh; });
    auto radio = std::make_shared<radio::Radio>(std::move(env));

    Status connected = runtime::block_on(radio::connect(radio, std::move(*target)));
    if (connected && send) {
        {
            std::unique_lock lock(watcher->mutex);
            watcher->changed.wait_for(lock, std::chrono::seconds(*seconds),
                                      [&] { return watcher->ready || watcher->disconnected; });
        }
        // The event pump opens the radio's history a moment after "ready"; the delivery is
        // recorded only in an open history.
        for (int i = 0; i < 100 && !zozi::current_store(*history); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const bool recorded = zozi::current_store(*history) != nullptr;
        if (!recorded)
            std::cerr << "vantrel-dev connect: no history is open; the delivery isn't followed"
                      << std::endl;
        auto session = runtime::block_on(radio::connected_session(radio));
        Result<store::StoredMessage> sent = fail("No radio connected");
        if (session)
            sent = runtime::block_on(
                zozi::send_to_conversation(mesh, *session, send->first, send->second, 0, false));
        if (!sent) {
            std::cerr << "vantrel-dev connect: " << sent.message() << std::endl;
            connected = sent.error();
        } else if (recorded) {
            const std::uint32_t id = sent->packet_id;
            std::unique_lock lock(watcher->mutex);
            watcher->changed.wait_for(lock, std::chrono::seconds(*seconds), [&] {
                auto it = watcher->outcomes.find(id);
                return watcher->disconnected ||
                       (it != watcher->outcomes.end() && settled(it->second));
            });
        }
    } else if (connected) {
        std::unique_lock lock(watcher->mutex);
        const auto stop_here = [&] {
            return watcher->disconnected || (!seconds && watcher->ready);
        };
        if (seconds)
            watcher->changed.wait_for(lock, std::chrono::seconds(*seconds), stop_here);
        else
            watcher->changed.wait(lock, stop_here);
    }
    auto snapshot = runtime::block_on(radio::radio_snapshot(radio));
    {
        std::lock_guard lock(watcher->mutex);
        watcher->printing = false;
        if (snapshot)
            std::cout << snapshot->text << std::endl;
        else
            std::cerr << "vantrel-dev connect: " << snapshot.message() << std::endl;
    }
    // The program's end: the connection's end saves the history, this whatever came after.
    runtime::block_on(radio::end_radio(radio));
    zozi::close_listening(*history, static_cast<std::int64_t>(mesh->now_ms()));
    rt.stop();
    return connected && snapshot ? 0 : 1;
}

VANTREL_DEV_COMMAND("connect", kConnectUsage, connect_command);

}  // namespace
}  // namespace vantrel::dev
