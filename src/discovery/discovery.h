// The discovery: the list of radios and radio-like devices plugged in (USB serial ports and
// UF2 drives), the probe result per device, the ports the program holds, the learnt boards and
// the pause flag, all behind one lock; and the loop that rebuilds the list once a second.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "discovery/known_boards.h"
#include "discovery/serial_probe.h"
#include "discovery/uf2_drives.h"
#include "discovery/usb_table.h"
#include "runtime/clock.h"
#include "runtime/event_sink.h"
#include "runtime/task.h"

namespace vantrel::discovery {

struct ProbeState {
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    // The generation names the one probe task whose result may replace this state. It is
    // bookkeeping, not shown, so it takes no part in comparing lists.
    struct Probing {
        std::uint64_t generation = 0;
        friend bool operator==(const Probing&, const Probing&) { return true; }
    };
    struct Meshtastic {
        RadioIdentity identity;
        friend bool operator==(const Meshtastic&, const Meshtastic&) = default;
    };
    struct NoAnswer {
        friend bool operator==(const NoAnswer&, const NoAnswer&) = default;
    };
    struct Unavailable {
        std::string reason;
        bool permission = false;
        bool busy = false;
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };
    struct InUse {
        friend bool operator==(const InUse&, const InUse&) = default;
    };

    std::variant<Idle, Probing, Meshtastic, NoAnswer, Unavailable, InUse> value;
    friend bool operator==(const ProbeState&, const ProbeState&) = default;
};

struct DeviceEntry {
    struct Serial {
        std::string key;  // ends in "@" and the port name
        std::string port;
        std::optional<KnownBoard> known;
        std::optional<platform::UsbDetails> usb;
        ProbeState probe;
        std::optional<BoardGuess> guess;
        friend bool operator==(const Serial&, const Serial&) = default;
    };
    using Uf2Drive = discovery::Uf2Drive;

    std::variant<Serial, Uf2Drive> value;
    friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

// Created once at start-up and shared by the loop, the probe tasks and the commands. Every
// field is guarded by `mutex`, which is held for in-memory work only: never across a wait, a
// file or the event sink.
struct Discovery {
    mutable std::mutex mutex;
    std::vector<DeviceEntry> devices;
    std::map<std::string, ProbeState> probes;  // Probing, Meshtastic, NoAnswer, Unavailable
    std::set<std::string> held;
    KnownBoards known;
    bool known_loaded = false;
    bool paused = false;
    // Ports whose probe task still has the port open; no second probe starts on them.
    std::set<std::string> probing_ports;
    std::uint64_t next_generation = 1;
    // Device lists waiting for the "devices" event, queued under the lock in the order the
    // list changed and sent with the lock released by whichever caller is not already sending.
    std::deque<std::vector<DeviceEntry>> unsent;
    bool sending = false;
};

// How the discovery reaches the world; tests replace every part.
using ProbeFn = std::function<runtime::Task<ProbeOutcome>(std::string port)>;

struct DiscoveryEnv {
    std::function<std::vector<PortEntry>()> list_ports;      // blocking
    std::function<std::vector<Uf2Drive>()> scan_drives;      // blocking
    std::optional<std::filesystem::path> known_boards_file;  // none without a data folder
    EventSink emit;
    ProbeFn probe;
    runtime::Executor executor;             // where probe tasks run
    std::shared_ptr<runtime::Clock> clock;  // the loop's passes and the probes' waits
    std::chrono::milliseconds interval{1000};
    // Runs the listing and the learning of boards off the runtime's threads; by default on
    // the blocking pool.
    std::function<runtime::Task<void>(std::function<void()>)> run_blocking;
};

// The real machine: sysfs ports, mounted UF2 drives, the serial probe with a 4 s time-out.
DiscoveryEnv system_discovery_env(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock,
                                  std::optional<std::filesystem::path> data_folder, EventSink emit);

// --- the operations others call ---

std::vector<DeviceEntry> discovery_devices(const Discovery& d);
void hold_port(Discovery& d, const std::string& port);
// Also forgets the stored results of every key ending in "@" and the port name.
void release_port(Discovery& d, const std::string& port);
void discovery_set_paused(Discovery& d, bool paused);
// Whether a probe task still has `port` open.
bool discovery_probing(const Discovery& d, const std::string& port);
// Records the board of the USB device behind `port` in `known` and in the file. Blocking: lists
// the ports and works on the file.
void learn_board(Discovery& d, const DiscoveryEnv& env, const std::string& port,
                 const RadioIdentity& identity);
// Forgets the stored probe result of `key`; whether there was one.
bool forget_probe(Discovery& d, const std::string& key);

// --- one pass ---

struct Listing {
    std::vector<PortEntry> ports;
    std::vector<Uf2Drive> drives;
};

struct ProbeStart {
    std::string key;
    std::string port;
    std::uint64_t generation = 0;
    friend bool operator==(const ProbeStart&, const ProbeStart&) = default;
};

struct PassOutcome {
    std::vector<ProbeStart> probes;  // to start, in listing order
    bool changed = false;            // the list differs from the previous one
};

// Loads the known boards on the first call. The file is read with the lock released; boards
// learnt meanwhile are kept over the file's.
void load_known_once(Discovery& d, const std::optional<std::filesystem::path>& file);
// Rebuilds the list from a listing under the lock and says which probes to start; a changed
// list is queued for the "devices" event.
PassOutcome apply_listing(Discovery& d, Listing listing);
// Sends the queued device lists in order, unless another caller is sending them already. Call
// with the lock released; the sink may call into the discovery.
void send_devices_events(Discovery& d, const EventSink& emit);
// A whole pass without the runtime: lists with env's functions on this thread, applies the
// listing, starts the probes with `start` and emits "devices" when the list changed.
PassOutcome run_discovery_pass(Discovery& d, const DiscoveryEnv& env,
                               const std::function<void(const ProbeStart&)>& start);

// --- tasks ---

// Probes one port and stores the outcome if this probe still owns the key's state.
runtime::Task<void> probe_port(ProbeStart probe, std::shared_ptr<Discovery> d,
                               std::shared_ptr<const DiscoveryEnv> env);
void spawn_probe_port(ProbeStart probe, std::shared_ptr<Discovery> d,
                      std::shared_ptr<const DiscoveryEnv> env);
// Never ends: one pass right away, then one per interval.
runtime::Task<void> discovery_loop(std::shared_ptr<Discovery> d,
                                   std::shared_ptr<const DiscoveryEnv> env);
void spawn_discovery_loop(std::shared_ptr<Discovery> d, std::shared_ptr<const DiscoveryEnv> env);

}  // namespace vantrel::discovery
