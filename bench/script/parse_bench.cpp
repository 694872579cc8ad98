// Parsing a script near the size bound: many trigger blocks with nested if chains.
#include <benchmark/benchmark.h>

#include <string>

#include "script/parse.h"

namespace {

std::string large_script() {
    std::string s;
    // The size is checked before each round, and a round adds roughly 300 bytes, so the 512-byte
    // margin keeps the finished script under the bound.
    for (int i = 0; s.size() < vantrel::script::kMaxScriptBytes - 512; ++i) {
        s += "when message on " + std::to_string(i % 8) + " from !a3f2c19e containing \"help\"\n";
        s += "  if time between 22:00 and 6:00 and not battery of !a3f2c19e below 20%\n";
        s += "    meshtastic --dest {sender_id} --sendtext \"ok at {time}\"\n";
        s += "  else if message contains 'status'\n";
        s += "    wait 1h 30m\n";
        s += "  else\n";
        s += "    log Nothing to do for {sender} # a comment\n";
        // The + 1 keeps the interval between 1 and 50 minutes, never 0: i = 49 gives 50m, i = 50
        // gives 1m again.
        s += "every " + std::to_string(i % 50 + 1) + "m\n  --info\n";
    }
    return s;
}

void BM_ParseLargeScript(benchmark::State& state) {
    // Built before the loop, so only parsing is timed.
    const std::string source = large_script();
    for (auto _ : state) {
        auto program = vantrel::script::parse_script(source);
        // Keeps the compiler from discarding the otherwise unused result.
        benchmark::DoNotOptimize(program);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_ParseLargeScript)->Unit(benchmark::kMillisecond);

}  // namespace
