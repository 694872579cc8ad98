/*
 * Measures the throughput of UTF-8 validation and lossy decoding over text mixing one- to
 * four-byte characters.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "util/utf8.h"

namespace {

std::string mixed_text() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "Hello mesh \xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA1 ";
    return s;
}

void BM_Utf8Validate(benchmark::State& state) {
    const auto s = mixed_text();
    for (auto _ : state) benchmark::DoNotOptimize(vantrel::utf8::valid(s));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Utf8Validate);

void BM_Utf8Lossy(benchmark::State& state) {
    auto s = mixed_text();
    // Byte 100 is offset 16 of the fifth 21-byte repeat, the lead byte of the four-byte character,
    // so three stray continuation bytes follow it.
    s[100] = '\xFF';
    for (auto _ : state) benchmark::DoNotOptimize(vantrel::utf8::decode_lossy(s));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Utf8Lossy);

}  // namespace
