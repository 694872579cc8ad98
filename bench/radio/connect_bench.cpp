// Connecting to a simulated radio with 250 nodes over loopback TCP, from "connect" to "ready".
// Reports the program's CPU time as a share of the exchange's wall time (the simulated radio
// runs as its own process) and the heap the radio snapshot takes while it is built.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <mutex>
#include <string>

#include "radio/radio.h"
#include "runtime/runtime.h"

// POSIX leaves this declaration to the program; it hands our environment on to radiosim.
extern char** environ;

namespace {

using namespace vantrel;

struct Sim {
    pid_t pid = -1;
    int port = 0;
};

// Starts radiosim with its output going into a pipe and reads that until the line naming its port.
// If the process ends first, the port stays 0, which the caller takes as a failed start.
Sim start_radiosim() {
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {RADIOSIM_PATH, "--tcp", "0", "--nodes", "250", "--traffic", "0", nullptr};
    Sim sim;
    if (posix_spawn(&sim.pid, RADIOSIM_PATH, &actions, nullptr, const_cast<char**>(argv),
                    environ) != 0)
        sim.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end has to go: while it is open, fgets would never see the end of the
    // pipe and would hang if radiosim died before naming its port.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256];
    while (f && fgets(line, sizeof line, f))
        if (std::sscanf(line, "radiosim: listening on 127.0.0.1:%d", &sim.port) == 1) break;
    return sim;  // the pipe stays open so radiosim never writes to a closed one
}

// Counts all threads of this process but not radiosim, which is a child process.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_ConnectTo250Nodes(benchmark::State& state) {
    const Sim sim = start_radiosim();
    if (sim.pid < 0 || sim.port == 0) {
        state.SkipWithError("radiosim did not start");
        return;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    bool ended = false;
    // Watches the status messages for the two phases the loop waits on. rfind with position 0
    // tests only the start of the text, so type and phase must come first and in this order.
    auto emit = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        if (text.rfind(R"({"type":"status","phase":"ready")", 0) == 0) ready = true;
        if (text.rfind(R"({"type":"status","phase":"disconnected")", 0) == 0) ended = true;
        changed.notify_all();
    };
    auto radio = std::make_shared<radio::Radio>(radio::system_radio_env(emit, nullptr));
    const nlohmann::json target = {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", sim.port}};
    double cpu = 0, wall = 0;
    std::size_t snapshot_peak = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            // The previous round's disconnect left ended set; without this reset, the wait below
            // would return at once.
            ready = ended = false;
        }
        const double cpu0 = process_cpu_seconds();
        const auto wall0 = std::chrono::steady_clock::now();
        const Status connected = runtime::block_on(radio::connect(radio, target));
        std::unique_lock lock(mutex);
        // Also wakes when the connection ends before it is ready; ready is then false and the run
        // is reported as failed.
        changed.wait(lock, [&] { return ready || ended; });
        lock.unlock();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        cpu += process_cpu_seconds() - cpu0;
        if (!connected || !ready) {
            state.SkipWithError("the exchange did not complete");
            break;
        }
        // The snapshot and the disconnect are kept out of the reported time.
        state.PauseTiming();
        const std::size_t before = mallinfo2().uordblks;
        {
            auto snapshot = runtime::block_on(radio::radio_snapshot(radio));
            // Read while the finished snapshot is still alive, so this is the heap it holds at
            // that point; the highest of the rounds is kept.
            snapshot_peak = std::max(snapshot_peak, mallinfo2().uordblks - before);
            benchmark::DoNotOptimize(snapshot);
        }
        (void)runtime::block_on(radio::disconnect(radio));
        lock.lock();
        // Waits for the disconnect to be reported, or its late message could set ended during the
        // next round.
        changed.wait(lock, [&] { return ended; });
        lock.unlock();
        state.ResumeTiming();
    }
    // 0.03 s of CPU over 0.12 s of wall time gives 25; several busy threads could take it above
    // 100.
    state.counters["cpu_share_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
    state.counters["snapshot_peak_bytes"] = static_cast<double>(snapshot_peak);
    kill(sim.pid, SIGTERM);
    waitpid(sim.pid, nullptr, 0);
}
// Much of an exchange is spent waiting for the other process, so it is reported in wall time.
BENCHMARK(BM_ConnectTo250Nodes)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
