// Our codec against Google's C++ protobuf generated from the same schema, on workloads recorded
// from the simulated radio. First both codecs decode every frame and re-encode it; they must
// agree byte for byte. Then each workload runs alternately, ours and Google's, for a number of
// rounds, and the table gives the medians of the per-round time ratios (ours / Google; below 1
// means ours is faster). The Google Benchmark entries that follow time each side alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "from_radio.pb.h"
#include "proto/codec.h"
#include "workloads.h"

namespace {

using namespace vantrel;
using bench::Frames;

constexpr std::size_t kTextPackets = 10'000;
constexpr int kRounds = 21;

struct Workloads {
    Frames config;  // one configuration download with 250 other nodes
    Frames texts;   // received text packets
    std::vector<proto::FromRadio> config_ours, texts_ours;
    std::vector<gpb::FromRadio> config_google, texts_google;
};

Frames load(const char* name) {
    auto frames = bench::read_frames(std::filesystem::path(VANTREL_BENCH_FIXTURES) / name);
    if (!frames || frames->empty()) {
        std::fprintf(stderr, "missing or damaged fixture %s\n", name);
        std::exit(1);
    }
    return *frames;
}

const Workloads& workloads() {
    static const Workloads w = [] {
        Workloads w;
        w.config = load("config_250.frames");
        const Frames recorded = load("texts.frames");
        while (w.texts.size() < kTextPackets)
            w.texts.push_back(recorded[w.texts.size() % recorded.size()]);
        for (const auto* frames : {&w.config, &w.texts}) {
            auto& ours = frames == &w.config ? w.config_ours : w.texts_ours;
            auto& google = frames == &w.config ? w.config_google : w.texts_google;
            for (const auto& f : *frames) {
                ours.push_back(*proto::decode_from_radio(f));
                google.emplace_back().ParseFromArray(f.data(), static_cast<int>(f.size()));
            }
        }
        return w;
    }();
    return w;
}

// Both codecs decode each frame and write it again; the results must be the same bytes.
bool codecs_agree(const Frames& frames, const char* name) {
    std::size_t differing = 0;
    for (const auto& f : frames) {
        auto ours = proto::decode_from_radio(f);
        gpb::FromRadio google;
        const bool parsed = google.ParseFromArray(f.data(), static_cast<int>(f.size()));
        if (!ours.ok() || !parsed) {
            ++differing;
            continue;
        }
        const proto::Bytes a = proto::encode_from_radio(*ours);
        const std::string b = google.SerializeAsString();
        if (a.size() != b.size() ||
            !std::equal(a.begin(), a.end(), b.begin(),
                        [](std::uint8_t x, char y) { return x == static_cast<std::uint8_t>(y); }))
            ++differing;
    }
    std::printf(
        "%-8s %zu frames, %zu bytes: %s\n", name, frames.size(),
        [&] {
            std::size_t n = 0;
            for (const auto& f : frames) n += f.size();
            return n;
        }(),
        differing == 0 ? "both codecs agree byte for byte"
                       : (std::to_string(differing) + " frames differ").c_str());
    return differing == 0;
}

// --- one pass over a workload ---

void decode_ours(const Frames& frames) {
    for (const auto& f : frames) {
        auto m = proto::decode_from_radio(f);
        benchmark::DoNotOptimize(m);
    }
}

void decode_google(const Frames& frames) {
    for (const auto& f : frames) {
        gpb::FromRadio m;
        bool ok = m.ParseFromArray(f.data(), static_cast<int>(f.size()));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(m);
    }
}

// Each side writes every record into one output buffer that it keeps and reuses, as a sender
// does: ours into a cleared encode buffer, Google's into a string it serializes into again.
void encode_ours(const std::vector<proto::FromRadio>& records) {
    proto::EncodeBuffer out;
    for (const auto& m : records) {
        out.clear();
        proto::encode_into(m, out);
        benchmark::DoNotOptimize(out.bytes().data());
    }
}

void encode_google(const std::vector<gpb::FromRadio>& records) {
    std::string out;
    for (const auto& m : records) {
        m.SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
}

// Each side gives every record a new output of its own.
void encode_new_ours(const std::vector<proto::FromRadio>& records) {
    for (const auto& m : records) {
        proto::Bytes out = proto::encode_from_radio(m);
        benchmark::DoNotOptimize(out.data());
    }
}

void encode_new_google(const std::vector<gpb::FromRadio>& records) {
    for (const auto& m : records) {
        std::string out;
        m.SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
}

struct Workload {
    const char* name;
    std::function<void()> ours;
    std::function<void()> google;
};

std::vector<Workload> all_workloads() {
    const Workloads& w = workloads();
    return {
        {"decode config_250", [&] { decode_ours(w.config); }, [&] { decode_google(w.config); }},
        {"decode texts_10k", [&] { decode_ours(w.texts); }, [&] { decode_google(w.texts); }},
        {"encode config_250", [&] { encode_ours(w.config_ours); },
         [&] { encode_google(w.config_google); }},
        {"encode texts_10k", [&] { encode_ours(w.texts_ours); },
         [&] { encode_google(w.texts_google); }},
        {"encode new config_250", [&] { encode_new_ours(w.config_ours); },
         [&] { encode_new_google(w.config_google); }},
        {"encode new texts_10k", [&] { encode_new_ours(w.texts_ours); },
         [&] { encode_new_google(w.texts_google); }},
    };
}

// Seconds per pass, over enough passes to last about `target` seconds.
double time_passes(const std::function<void()>& pass, int passes) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < passes; ++i) pass();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count() / passes;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void side_by_side() {
    std::printf("%-24s %12s %12s %10s %10s %10s\n", "workload", "ours (us)", "Google (us)",
                "ours/Ggl", "min", "max");
    for (const Workload& w : all_workloads()) {
        // Passes per measurement: about 20 ms of Google's time.
        const double one = time_passes(w.google, 3);
        const int passes = std::max(1, static_cast<int>(0.02 / std::max(one, 1e-9)));
        std::vector<double> ours, google, ratios;
        for (int round = 0; round < kRounds; ++round) {
            double a = 0, b = 0;
            if (round % 2 == 0) {
                a = time_passes(w.ours, passes);
                b = time_passes(w.google, passes);
            } else {
                b = time_passes(w.google, passes);
                a = time_passes(w.ours, passes);
            }
            ours.push_back(a);
            google.push_back(b);
            ratios.push_back(a / b);
        }
        std::printf("%-24s %12.1f %12.1f %10.3f %10.3f %10.3f\n", w.name, median(ours) * 1e6,
                    median(google) * 1e6, median(ratios),
                    *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()));
    }
}

void register_benchmarks() {
    static const std::vector<Workload> list = all_workloads();
    for (const Workload& w : list) {
        benchmark::RegisterBenchmark((std::string(w.name) + "/ours").c_str(),
                                     [&w](benchmark::State& s) {
                                         for (auto _ : s) w.ours();
                                     })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string(w.name) + "/google").c_str(),
                                     [&w](benchmark::State& s) {
                                         for (auto _ : s) w.google();
                                     })
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const Workloads& w = workloads();
    // Both workloads are checked (and reported) even when the first differs.
    const bool config_agrees = codecs_agree(w.config, "config");
    const bool texts_agree = codecs_agree(w.texts, "texts");
    const bool agree = config_agrees && texts_agree;
    std::printf("%d rounds, alternating; ratios are medians of per-round ours/Google times\n",
                kRounds);
    side_by_side();
    register_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    google::protobuf::ShutdownProtobufLibrary();
    return agree ? 0 : 1;
}
