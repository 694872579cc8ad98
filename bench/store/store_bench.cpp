// Saving a radio store whole: serialize, seal and write the image, by number of messages (the
// whole save that starts the journal again).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench_folder.h"
#include "runtime/clock.h"
#include "store/store.h"
#include "vault/sealed.h"

namespace {

using vantrel::store::Store;

// One storage folder for the whole run, removed at exit.
class BenchFolder {
  public:
    BenchFolder() : path_(vantrel::bench::make_bench_folder("vantrel-store-bench")) {}
    ~BenchFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

BenchFolder& folder() {
    static BenchFolder f;
    return f;
}

// A store holding `messages` received text messages, built once per size.
std::shared_ptr<Store> store_with(std::int64_t messages) {
    static std::map<std::int64_t, std::shared_ptr<Store>> stores;
    auto& store = stores[messages];
    if (store) return store;
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    auto storage = vantrel::vault::storage_for_tests(folder().path(), key);
    auto opened = vantrel::store::store_open(storage, static_cast<std::uint32_t>(messages),
                                             std::make_shared<vantrel::runtime::ManualClock>());
    if (!opened) return nullptr;
    store = *opened;
    auto conn = store->lock();
    auto filled = conn->run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, "
        "outgoing, status, snr, rssi, hops) "
        "SELECT 'ch:' || (i % 4), i, 1000 + i % 50, 4294967295, i % 4, "
        "'Message number ' || i || ' on the mesh, heard loud and clear from the hill', "
        "1700000000000 + i * 1000, i % 7 = 0, 'received', -5.5, -100, i % 4 FROM n",
        messages);
    if (!filled) return nullptr;
    return store;
}

void BM_Persist(benchmark::State& state) {
    auto store = store_with(state.range(0));
    if (!store) {
        state.SkipWithError("couldn't build the store");
        return;
    }
    for (auto _ : state) {
        store->mark_dirty();
        auto saved = vantrel::store::store_save_whole(*store);
        if (!saved) {
            state.SkipWithError(saved.message().c_str());
            return;
        }
    }
    const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(store->path()));
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Persist)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
// The largest size runs a few times only, so the default run stays short.
BENCHMARK(BM_Persist)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
