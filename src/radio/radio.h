// The one connection to the current radio: the connection slot, the remote-settings cache,
// the state channel of the ready session and the no-nodes option; connect, disconnect, the
// reconnect supervisor and the end-of-connection step; the radio snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "discovery/discovery.h"
#include "json/json_fwd.h"
#include "link/connect_target.h"
#include "link/link_item.h"
#include "link/open_link.h"
#include "radio/remote_settings.h"
#include "radio/session.h"
#include "radio/session_timing.h"
#include "runtime/async_lock.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/watch.h"
#include "util/result.h"

namespace vantrel::radio {

using LinkOpener =
    std::function<runtime::Task<Result<link::LinkHandle>>(link::ConnectTarget target)>;
using PumpQueue = runtime::UnboundedQueue<proto::FromRadio>;

// How the radio layer reaches the rest of the program. Only `executor`, `clock` and
// `open_link` are needed; every other member may stay empty.
struct RadioEnv {
    runtime::Executor executor;
    std::shared_ptr<runtime::Clock> clock;
    SessionTiming timing;
    LinkOpener open_link;
    // One "radio" event payload as compact JSON text, its members in their written order.
    std::function<void(const std::string& event_text)> emit;
    // The discovery whose port bookkeeping a serial connection uses; null when there is none.
    std::function<std::shared_ptr<discovery::Discovery>()> discovery;
    // The mesh side of a new session: gets the pump queue's receiving end (its only sending
    // end is dropped when the session ends) and the session's log lines.
    std::function<void(std::shared_ptr<Session>, PumpQueue::Receiver)> start_pump;
    // A console line of the radio for the logbook.
    std::function<void(const std::string& line)> log_line;
    // Records the board of the radio on a serial port after "ready".
    std::function<void(const std::string& port, const discovery::RadioIdentity& identity)>
        learn_board;
    // Closes the radio's history at the end of a connection.
    std::function<void()> close_history;
};

struct ActiveConnection {
    link::ConnectTarget target;
    std::shared_ptr<Session> session;
    // Made by `connect`, kept by every reconnect: the connection's identity as well.
    link::StopFlag stop;
};

using SessionWatch = runtime::Watch<std::shared_ptr<Session>>;

// The watch's session while its link is up; through a reconnect window the watch keeps the
// session whose link has gone, which counts as no radio.
std::shared_ptr<Session> live_session(const SessionWatch::Receiver& watch);

// Always held by shared pointer; the supervisor and the ready task hold one too.
struct Radio {
    explicit Radio(RadioEnv env);
    Radio(const Radio&) = delete;
    Radio& operator=(const Radio&) = delete;

    const RadioEnv env;

    runtime::AsyncLock slot_lock;
    std::optional<ActiveConnection> slot;  // under slot_lock

    runtime::AsyncLock remote_lock;
    std::map<std::uint32_t, RemoteSettings> remote_settings;  // under remote_lock

    SessionWatch::Sender state;  // the ready session, or null
    std::atomic<bool> no_nodes{false};

    // Set by `end_radio`: the program is ending and refuses further connects.
    std::atomic<bool> ending{false};
    // Held across the whole of one `connect`, so that two overlapping requests take turns.
    runtime::AsyncLock connect_lock;
    // The supervisor of the last connection made; under connect_lock.
    runtime::JoinHandle<void> supervisor;
};

// --- accessors ---
runtime::Task<Result<std::shared_ptr<Session>>> connected_session(std::shared_ptr<Radio> radio);
runtime::Task<std::optional<link::ConnectTarget>> current_target(std::shared_ptr<Radio> radio);
runtime::Task<std::optional<std::string>> connected_serial_port(std::shared_ptr<Radio> radio);
// The disconnect step: stops the current connection, if any, after a pause in which its link
// writes the goodbye and what was queued before it.
runtime::Task<void> send_disconnect(std::shared_ptr<Radio> radio);

// --- commands ---
runtime::Task<Status> connect(std::shared_ptr<Radio> radio, Json target);
runtime::Task<Status> disconnect(std::shared_ptr<Radio> radio);
// The program's end: refuses further connects, lets a connect under way finish, stops the
// connection and waits for the end of it (which closes and saves the history), at most
// `timing.end_limit`.
runtime::Task<void> end_radio(std::shared_ptr<Radio> radio);
runtime::Task<RadioInfo> build_radio_snapshot(std::shared_ptr<Radio> radio);
runtime::Task<Result<JsonText>> radio_snapshot(std::shared_ptr<Radio> radio);
void radio_set_no_nodes(Radio& radio, bool on);

// The "ble" target over the Bluetooth LE link, every other target over `link::open_link`.
runtime::Task<Result<link::LinkHandle>> open_radio_link(link::ConnectTarget target,
                                                        link::LinkOptions options = {});

// The program's environment on the shared runtime: its executor and clock, `open_radio_link`,
// the given emitter and discovery lookup.
RadioEnv system_radio_env(std::function<void(const std::string&)> emit,
                          std::function<std::shared_ptr<discovery::Discovery>()> discovery);

// Supervisors running in this process (tests count them).
std::size_t live_supervisors();

}  // namespace vantrel::radio
