// The diagnostic file: reading a large document, refusing a deeply nested one, and pairing
// many sent messages with what the other side received and the spans it listened.
#include <benchmark/benchmark.h>

#include <string>

#include "diagnostics/diag_compare.h"
#include "diagnostics/diag_file.h"

namespace {

using namespace vantrel::diagnostics;

// Builds a file with count entries in each list. Received ids are the even numbers, so only half
// of the sent ids occur among them: for 1000, sent ids run 0 to 999, received ones 0 to 1998, and
// 500 are in both.
File large_file(std::size_t count) {
    File f;
    f.format = "vantrel-diagnostics";
    f.version = 1;
    f.radio.num = 2;
    for (std::size_t i = 0; i < count; ++i) {
        const auto id = static_cast<std::uint32_t>(i);
        const auto t = static_cast<std::int64_t>(i) * 1000;
        f.sent.push_back(Sent{id, t, false, i % 3 ? "unconfirmed" : "confirmed", std::nullopt});
        f.received.push_back(Received{id * 2, t, false, 5.25f, 1});
        // Each span lasts 500 and the next starts 3000 later, so spans never overlap. Messages
        // sent at 0 and 3000 fall at the start of a span, those at 1000 and 2000 in a gap.
        f.listening.push_back(ListeningPair{t * 3, t * 3 + 500});
    }
    return f;
}

void BM_ReadLargeFile(benchmark::State& state) {
    const std::string text =
        diag_file_to_json(large_file(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(diag_file_from_json(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLargeFile)->Arg(1000)->Arg(100000);

void BM_RefuseDeepNesting(benchmark::State& state) {
    // The brackets are never closed, so a reader that recursed once per bracket would go ten
    // million calls deep.
    const std::string text = R"({"x":)" + std::string(10'000'000, '[');
    for (auto _ : state) benchmark::DoNotOptimize(diag_file_from_json(text));
}
BENCHMARK(BM_RefuseDeepNesting);

void BM_CompareManyMessages(benchmark::State& state) {
    const File mine = large_file(static_cast<std::size_t>(state.range(0)));
    File theirs = large_file(static_cast<std::size_t>(state.range(0)));
    // Both files come from the same generator, so the radio number is all that differs.
    theirs.radio.num = 3;
    for (auto _ : state) benchmark::DoNotOptimize(diag_compare_configs(mine, theirs));
}
BENCHMARK(BM_CompareManyMessages)->Arg(1000)->Arg(100000);

}  // namespace
