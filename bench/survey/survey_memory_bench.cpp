// What a long survey costs the host: an hour (3,600 samples) beside a week (604,800, one a
// second), each exported as CSV, GPX and KML to a file, and its samples shown to the page.
// Counters, in MiB: "store" is what the radio's in-memory database holds (the samples live
// there, as every other record does); "peak" is how far the process's resident memory rose
// above where it stood before the step (the kernel's high-water mark, reset before each step);
// "rss" is the process's resident memory after the step; "file" is the document's size. Run
// one benchmark a process (--benchmark_filter) for figures free of the steps before it. The export
// and the shown samples must cost the same for the week as for the hour, whatever the file's size;
// the anchor builds the GPX document whole, as the export once did.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench_folder.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "store/tracks.h"
#include "survey/export.h"
#include "survey/survey_list.h"
#include "vault/storage.h"
#include "zozi/zozi.h"

namespace {

namespace fs = std::filesystem;
using vantrel::store::Store;

// The process's resident memory now and its high-water mark, in KiB, from /proc.
std::pair<long, long> resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    long rss = 0, hwm = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
    }
    return {rss, hwm};
}

// Lowers the high-water mark to the resident memory of now.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

struct Survey {
    fs::path folder;
    std::shared_ptr<vantrel::zozi::History> history;
    std::shared_ptr<vantrel::zozi::Zozi> zozi;
    std::shared_ptr<Store> store;
    std::int64_t id = 0;
};

// A wardrive of `samples` heard packets, one a second, from 40 radios, all positioned.
Survey& survey_of(std::int64_t samples) {
    static std::map<std::int64_t, Survey> surveys;
    auto& s = surveys[samples];
    if (s.store) return s;
    s.folder = vantrel::bench::make_bench_folder("survey-bench");
    auto clock = std::make_shared<vantrel::runtime::ManualClock>();
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    s.history = std::make_shared<vantrel::zozi::History>(
        s.folder,
        vantrel::zozi::HistoryEnv{nullptr, "bench", vantrel::runtime::shared_runtime().executor(),
                                  clock, vantrel::zozi::ZoziTiming{}});
    s.history->storage = vantrel::vault::storage_for_tests(s.folder, key);
    s.history->auto_open = false;
    s.zozi = std::make_shared<vantrel::zozi::Zozi>(s.history, vantrel::EventSink{}, clock);
    s.store = vantrel::zozi::open_radio_store(*s.history, 0x1234);
    if (!s.store) return s;
    s.id = *vantrel::store::insert_survey(*s.store, "wardrive", "A week on the road",
                                          1'700'000'000'000);
    auto conn = s.store->lock();
    (void)conn->run(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
        "INSERT INTO survey_samples(survey, time, from_node, snr, rssi, hops, port, seq, lat, lon, "
        "alt, accuracy, source, distance) SELECT ?1, 1700000000000 + i * 1000, 1000 + i % 40, "
        "(i % 30) - 15.25, -90 - i % 30, i % 4, 1, NULL, 52.5 + (i % 1000) * 0.0001, "
        "13.4 + (i % 777) * 0.0001, 34.5, 5, 'usb', 1234.5 FROM n",
        s.id, samples);
    return s;
}

void BM_SurveyExport(benchmark::State& state, const char* format) {
    const std::int64_t samples = state.range(0);
    auto& s = survey_of(samples);
    if (!s.store) {
        state.SkipWithError("couldn't open the store");
        return;
    }
    const fs::path out = s.folder / (std::string("export.") + format);
    long peak = 0;
    for (auto _ : state) {
        reset_peak();
        const long before = resident_kib().first;
        auto written = vantrel::survey::survey_export_to_file(*s.zozi, s.id, format, out);
        if (!written) {
            state.SkipWithError(written.message().c_str());
            return;
        }
        peak = std::max(peak, resident_kib().second - before);
    }
    state.counters["peak"] = mib(peak);
    state.counters["rss"] = mib(resident_kib().first);
    state.counters["file"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
    state.counters["store"] = static_cast<double>(sqlite3_memory_used()) / (1 << 20);
}

// The anchor: the samples read whole into memory and the document built whole before it is
// written, as the export did before it wrote as it went.
void BM_SurveyExportWhole(benchmark::State& state) {
    const std::int64_t samples = state.range(0);
    auto& s = survey_of(samples);
    if (!s.store) {
        state.SkipWithError("couldn't open the store");
        return;
    }
    const fs::path out = s.folder / "whole.gpx";
    long peak = 0;
    for (auto _ : state) {
        reset_peak();
        const long before = resident_kib().first;
        auto summary = vantrel::store::find_survey_summary(*s.store, s.id);
        auto all = vantrel::store::load_survey_samples(*s.store, s.id);
        if (!summary || !*summary || !all) {
            state.SkipWithError("couldn't read the survey");
            return;
        }
        const std::string text = vantrel::survey::export_gpx(**summary, *all, {});
        std::ofstream(out, std::ios::binary) << text;
        peak = std::max(peak, resident_kib().second - before);
    }
    state.counters["peak"] = mib(peak);
    state.counters["rss"] = mib(resident_kib().first);
    state.counters["file"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
}

void BM_SurveyShown(benchmark::State& state) {
    const std::int64_t samples = state.range(0);
    auto& s = survey_of(samples);
    if (!s.store) {
        state.SkipWithError("couldn't open the store");
        return;
    }
    long peak = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        reset_peak();
        const long before = resident_kib().first;
        auto shown = vantrel::survey::survey_samples_json(*s.zozi, s.id);
        if (!shown) {
            state.SkipWithError(shown.message().c_str());
            return;
        }
        bytes = shown->text.size();
        peak = std::max(peak, resident_kib().second - before);
    }
    state.counters["peak"] = mib(peak);
    state.counters["rss"] = mib(resident_kib().first);
    state.counters["answer"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["store"] = static_cast<double>(sqlite3_memory_used()) / (1 << 20);
}

constexpr std::int64_t kHour = 3'600;
constexpr std::int64_t kWeek = 604'800;

BENCHMARK_CAPTURE(BM_SurveyExport, csv, "csv")
    ->Arg(kHour)
    ->Arg(kWeek)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SurveyExport, gpx, "gpx")
    ->Arg(kHour)
    ->Arg(kWeek)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SurveyExport, kml, "kml")
    ->Arg(kHour)
    ->Arg(kWeek)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SurveyExportWhole)
    ->Arg(kHour)
    ->Arg(kWeek)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SurveyShown)->Arg(kHour)->Arg(kWeek)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
