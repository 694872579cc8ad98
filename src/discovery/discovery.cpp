/*
 * Keeps the list of plugged-in devices current. Each pass lists ports and drives, merges them with
 * the stored probe results under the lock, starts the probes that are due and sends changed lists
 * as events. A probe runs beside the passes and, if its generation still matches, writes its
 * result into both the stored results and the current list. Listing, file work and sink calls
 * happen with the lock released, because they may block or call back in and the mutex is not
 * recursive.
 */
#include "discovery/discovery.h"

#include <algorithm>

#include "discovery/device_json.h"
#include "log/log.h"
#include "runtime/runtime.h"

namespace vantrel::discovery {

namespace {

const vantrel::log::Target discovery_log{"vantrel_zozi_lib::discovery"};

// A port without a guess, or one guessed to be in its bootloader, is not probed and shows as idle.
bool eligible(const std::optional<BoardGuess>& guess) {
    return guess && !guess->bootloader && guess->likelyRadio;
}

// For port errors other than denied permission or a busy port both flags stay false and only the
// text tells the reason. An outcome that is no error but yields no node summary counts as
// NoAnswer.
ProbeState state_of(const ProbeOutcome& outcome) {
    using Kind = platform::PortError::Kind;
    if (const auto* e = std::get_if<platform::PortError>(&outcome)) {
        return {ProbeState::Unavailable{platform::port_error_text(*e),
                                        e->kind == Kind::PermissionDenied, e->kind == Kind::Busy}};
    }
    auto identity = node_summary(std::get<RadioInfo>(outcome));
    if (!identity) return {ProbeState::NoAnswer{}};
    return {ProbeState::Meshtastic{std::move(*identity)}};
}

// Blocking work of the loop and the probes, on the environment's blocking runner (here, when
// it has none).
runtime::Task<void> off_runtime(const DiscoveryEnv& env, std::function<void()> work) {
    if (!env.run_blocking) {
        work();
        co_return;
    }
    auto running = env.run_blocking(std::move(work));
    co_await std::move(running);
}

// learn_board for a probe that found a radio; it never fails the probe.
runtime::Task<void> learn_off_runtime(Discovery& d, const DiscoveryEnv& env,
                                      const std::string& port, const RadioIdentity& identity) {
    try {
        // The lambda holds references to this function's parameters. They stay valid because the
        // work is awaited here and probe_port awaits this task in turn.
        auto learning = off_runtime(env, [&] { learn_board(d, env, port, identity); });
        co_await std::move(learning);
    } catch (const std::exception& e) {
        discovery_log.warn("the board on {} was not learnt: {}", port, e.what());
    }
}

}  // namespace

std::vector<DeviceEntry> discovery_devices(const Discovery& d) {
    std::lock_guard lock(d.mutex);
    return d.devices;
}

void hold_port(Discovery& d, const std::string& port) {
    std::lock_guard lock(d.mutex);
    d.held.insert(port);
}

void release_port(Discovery& d, const std::string& port) {
    // For a port named ttyUSB0 the suffix is "@ttyUSB0"; the "@" keeps releasing a port named USB0
    // from matching it as well. With the results gone, a later pass can probe the port afresh.
    const std::string suffix = "@" + port;
    std::lock_guard lock(d.mutex);
    d.held.erase(port);
    std::erase_if(d.probes, [&](const auto& kv) { return kv.first.ends_with(suffix); });
}

// Takes effect at the next pass and only on new probes: running ones finish, and stored results
// stay in the list.
void discovery_set_paused(Discovery& d, bool paused) {
    std::lock_guard lock(d.mutex);
    d.paused = paused;
}

bool discovery_probing(const Discovery& d, const std::string& port) {
    std::lock_guard lock(d.mutex);
    return d.probing_ports.contains(port);
}

// The shown list is left as it is; the next pass finds no result and may start a new probe. If the
// forgotten state was Probing, the running task finds its entry gone and drops its outcome.
bool forget_probe(Discovery& d, const std::string& key) {
    std::lock_guard lock(d.mutex);
    return d.probes.erase(key) > 0;
}

void learn_board(Discovery& d, const DiscoveryEnv& env, const std::string& port,
                 const RadioIdentity& identity) {
    const auto ports = env.list_ports ? env.list_ports() : std::vector<PortEntry>{};
    const auto it = std::find_if(ports.begin(), ports.end(),
                                 [&](const PortEntry& e) { return e.port == port; });
    // The device may have been unplugged since the probe, or the port may have no USB details to
    // make a key from; then nothing is learnt.
    if (it == ports.end() || !it->usb) return;
    const KnownBoard board{identity.hwModel, identity.pioEnv};
    const std::string key = board_key(*it->usb);
    {
        // Memory comes first, so the board is known to the next pass even if saving fails or there
        // is no file. The braces release the lock before the file work.
        std::lock_guard lock(d.mutex);
        d.known.insert_or_assign(key, board);
    }
    if (!env.known_boards_file) return;
    if (auto stored = store_known_board(*env.known_boards_file, key, board); !stored)
        discovery_log.warn("known boards not saved: {} ({})", stored.message(),
                           stored.error().cause);
}

void load_known_once(Discovery& d, const std::optional<std::filesystem::path>& file) {
    {
        std::lock_guard lock(d.mutex);
        if (d.known_loaded) return;
    }
    KnownBoards loaded = load_known_boards(file);
    std::lock_guard lock(d.mutex);
    // Another caller may have finished loading while the lock was released; its result stands and
    // this copy is dropped.
    if (d.known_loaded) return;
    for (auto& [key, board] : d.known) loaded.insert_or_assign(key, board);
    d.known = std::move(loaded);
    d.known_loaded = true;
}

void send_devices_events(Discovery& d, const EventSink& emit) {
    {
        std::lock_guard lock(d.mutex);
        if (d.sending) return;  // the caller that is sending delivers ours too, in order
        d.sending = true;
    }
    for (;;) {
        std::vector<DeviceEntry> list;
        {
            std::lock_guard lock(d.mutex);
            // The empty check and the clearing of `sending` share one lock. Were they apart, a
            // list queued in between would find a sender that is about to leave, and would wait
            // for a later call.
            if (d.unsent.empty()) {
                d.sending = false;
                return;
            }
            list = std::move(d.unsent.front());
            d.unsent.pop_front();
        }
        emit_devices_event(emit, list);
    }
}

PassOutcome apply_listing(Discovery& d, Listing listing) {
    PassOutcome out;
    std::lock_guard lock(d.mutex);
    std::set<std::string> listed;
    for (const auto& p : listing.ports) listed.insert(p.key);
    // An unplugged device loses its result, so plugging it in again leads to a new probe. If its
    // probe is still running, that task finds no entry and its outcome is dropped.
    std::erase_if(d.probes, [&](const auto& kv) { return !listed.count(kv.first); });

    std::vector<DeviceEntry> devices;
    devices.reserve(listing.ports.size() + listing.drives.size());
    for (auto& p : listing.ports) {
        DeviceEntry::Serial s;
        s.key = std::move(p.key);
        s.port = std::move(p.port);
        s.usb = std::move(p.usb);
        s.guess = std::move(p.guess);
        // The order of these checks matters: a held port shows as in use even when a result is
        // stored, and a stored result is shown even while paused. InUse and Idle are not stored,
        // so they are decided anew in each pass.
        if (d.held.count(s.port)) {
            s.probe = {ProbeState::InUse{}};
        } else if (auto it = d.probes.find(s.key); it != d.probes.end()) {
            s.probe = it->second;
        } else if (eligible(s.guess) && !d.paused) {
            // Generation 0 is a placeholder, as issued numbers start at 1. This state is not
            // stored, so the next pass comes through here again until the old probe has left
            // probing_ports.
            s.probe = {ProbeState::Probing{}};
            // A probe that was let go of (its key forgotten) may still have the port open:
            // the fresh probe waits for a pass after it has ended.
            if (!d.probing_ports.count(s.port)) {
                const std::uint64_t generation = d.next_generation++;
                s.probe = {ProbeState::Probing{generation}};
                d.probes.insert_or_assign(s.key, s.probe);
                d.probing_ports.insert(s.port);
                out.probes.push_back({s.key, s.port, generation});
            }
        } else {
            s.probe = {ProbeState::Idle{}};
        }
        if (s.usb) {
            if (auto k = d.known.find(board_key(*s.usb)); k != d.known.end()) s.known = k->second;
        }
        devices.push_back({std::move(s)});
    }
    for (auto& drive : listing.drives) devices.push_back({std::move(drive)});
    // Compared before the move below. Order counts, so the same devices listed in another order
    // are a change; a different probe generation is not.
    out.changed = devices != d.devices;
    d.devices = std::move(devices);
    // A full copy is queued, so each event carries the list as it was at that change, even if it
    // is sent later.
    if (out.changed) d.unsent.push_back(d.devices);
    return out;
}

PassOutcome run_discovery_pass(Discovery& d, const DiscoveryEnv& env,
                               const std::function<void(const ProbeStart&)>& start) {
    load_known_once(d, env.known_boards_file);
    Listing listing;
    if (env.list_ports) listing.ports = env.list_ports();
    if (env.scan_drives) listing.drives = env.scan_drives();
    PassOutcome out = apply_listing(d, std::move(listing));
    // apply_listing has already registered these as Probing, so a caller that passes no `start`
    // must run the returned probes itself, or their ports stay in that state.
    if (start)
        for (const auto& p : out.probes) start(p);
    send_devices_events(d, env.emit);
    return out;
}

runtime::Task<void> probe_port(ProbeStart probe, std::shared_ptr<Discovery> d,
                               std::shared_ptr<const DiscoveryEnv> env) {
    // This outcome remains only when the environment has no probe function; it then shows as
    // Unavailable with this text.
    ProbeOutcome outcome =
        platform::PortError{platform::PortError::Kind::Other, probe.port, "the probe did not run"};
    try {
        if (env->probe) {
            auto running = env->probe(probe.port);
            outcome = co_await std::move(running);
        }
    } catch (const std::exception& e) {
        outcome = platform::PortError{platform::PortError::Kind::Other, probe.port, e.what()};
    }
    const ProbeState state = state_of(outcome);
    // Done before the lock is taken, since learn_board locks the same mutex and may block on the
    // file. The list entry gets its `known` board only at the next pass; below, just the probe
    // state is replaced.
    if (const auto* m = std::get_if<ProbeState::Meshtastic>(&state.value)) {
        auto learning = learn_off_runtime(*d, *env, probe.port, m->identity);
        co_await std::move(learning);
    }

    {
        std::lock_guard lock(d->mutex);
        // Cleared whether or not the result is still wanted; otherwise no later pass could probe
        // this port again.
        d->probing_ports.erase(probe.port);
        const auto it = d->probes.find(probe.key);
        const auto* probing =
            it == d->probes.end() ? nullptr : std::get_if<ProbeState::Probing>(&it->second.value);
        // Say generation 3 is running when its key is forgotten: the entry is missing here, the
        // result is dropped, and a later pass may start generation 4.
        if (!probing || probing->generation != probe.generation) {
            discovery_log.debug("probe of {} ended after its result was let go", probe.port);
            co_return;
        }
        it->second = state;
        for (auto& e : d->devices) {
            if (auto* s = std::get_if<DeviceEntry::Serial>(&e.value); s && s->key == probe.key)
                s->probe = state;
        }
        d->unsent.push_back(d->devices);
    }
    send_devices_events(*d, env->emit);
}

void spawn_probe_port(ProbeStart probe, std::shared_ptr<Discovery> d,
                      std::shared_ptr<const DiscoveryEnv> env) {
    // The name and the executor are taken out first, because `probe` and `env` are moved into the
    // task.
    const std::string name = "probe " + probe.port;
    auto executor = env->executor;
    auto task = probe_port(std::move(probe), std::move(d), std::move(env));
    (void)runtime::spawn(std::move(executor), std::move(task), name);
}

runtime::Task<void> discovery_loop(std::shared_ptr<Discovery> d,
                                   std::shared_ptr<const DiscoveryEnv> env) {
    for (;;) {
        const auto started = env->clock->now();
        Listing listing;
        try {
            // The lambda fills `listing` in this coroutine's frame by reference, which holds
            // because the work is awaited before the frame goes on.
            auto list = [&listing, &d, &env] {
                load_known_once(*d, env->known_boards_file);
                if (env->list_ports) listing.ports = env->list_ports();
                if (env->scan_drives) listing.drives = env->scan_drives();
            };
            auto listed = off_runtime(*env, list);
            co_await std::move(listed);
        } catch (const std::exception& e) {
            discovery_log.debug("device listing failed: {}", e.what());
            // Whatever was listed before the failure is dropped too. The pass then sees no devices
            // at all, which empties the list and forgets the stored results.
            listing = {};
        }
        const PassOutcome out = apply_listing(*d, std::move(listing));
        for (const auto& p : out.probes) spawn_probe_port(p, d, env);
        send_devices_events(*d, env->emit);
        // Counted from the start of the pass: with an interval of 1000 ms, a pass that took 300 ms
        // is followed by a wait of 700 ms.
        co_await runtime::sleep_until(*env->clock, started + env->interval);
    }
}

void spawn_discovery_loop(std::shared_ptr<Discovery> d, std::shared_ptr<const DiscoveryEnv> env) {
    auto executor = env->executor;
    auto task = discovery_loop(std::move(d), std::move(env));
    (void)runtime::spawn(std::move(executor), std::move(task), "discovery loop");
}

DiscoveryEnv system_discovery_env(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock,
                                  std::optional<std::filesystem::path> data_folder,
                                  EventSink emit) {
    DiscoveryEnv env;
    env.list_ports = [] { return usb_adapter_table(); };
    env.scan_drives = [] { return scan_uf2_drives(); };
    env.known_boards_file = known_boards_path(data_folder);
    env.emit = std::move(emit);
    // The probe function keeps a bare pointer to the clock, which `env.clock` keeps alive. The
    // environment must therefore outlive every running probe; probe_port sees to this by holding
    // it as a shared_ptr.
    runtime::Clock* c = clock.get();
    env.probe = [c](std::string port) -> runtime::Task<ProbeOutcome> {
        ProbeRequest request{std::move(port), std::chrono::seconds(4), std::nullopt, false};
        auto running = probe_radio(std::move(request), *c);
        ProbeOutcome outcome = co_await std::move(running);
        co_return outcome;
    };
    env.executor = std::move(executor);
    env.clock = std::move(clock);
    env.run_blocking = [](std::function<void()> fn) -> runtime::Task<void> {
        auto work = runtime::run_blocking(std::move(fn));
        co_await std::move(work);
    };
    return env;
}

}  // namespace vantrel::discovery
