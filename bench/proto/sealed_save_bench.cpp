// A sealed save of a 100,000-message store against its floor: the same image encrypted with
// XChaCha20-Poly1305 into a buffer made ready beforehand, written to a fresh file, flushed and
// renamed, and nothing else. Alternating rounds; the table gives the median of the per-round
// ratios (save / floor).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "runtime/clock.h"
#include "store/store.h"
#include "vault/sealed.h"

namespace {

using vantrel::store::Store;

constexpr std::int64_t kMessages = 100'000;
// Odd, so the median is a measured value: the 11th of 21 once sorted.
constexpr int kRounds = 21;

// Opens a store in the folder under a fixed key and fills it with one statement; returns null if
// either step fails. Setup uses the same key bytes to read the saved file back.
std::shared_ptr<Store> make_store(const std::filesystem::path& folder) {
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    auto storage = vantrel::vault::storage_for_tests(folder, key);
    auto opened =
        vantrel::store::store_open(storage, 1, std::make_shared<vantrel::runtime::ManualClock>());
    if (!opened) return nullptr;
    auto store = *opened;
    auto conn = store->lock();
    // The recursive part counts from 1 to the bound kMessages, and each number becomes a row. Row
    // 6, for example, is in conversation ch:2 on channel 2, from node 1006, and is not outgoing;
    // every seventh row is.
    auto filled = conn->run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, "
        "outgoing, status, snr, rssi, hops) "
        "SELECT 'ch:' || (i % 4), i, 1000 + i % 50, 4294967295, i % 4, "
        "'Message number ' || i || ' on the mesh, heard loud and clear from the hill', "
        "1700000000000 + i * 1000, i % 7 = 0, 'received', -5.5, -100, i % 4 FROM n",
        kMessages);
    if (!filled) return nullptr;
    return store;
}

// The least work a sealed save could do, with its buffers and paths filled in by Setup so that
// run() allocates no image buffer of its own.
struct Floor {
    std::vector<std::uint8_t> image;   // the store's plaintext image
    std::vector<std::uint8_t> sealed;  // touched once, reused by every pass
    std::filesystem::path target, staged;
    std::array<std::uint8_t, 32> key{};

    bool run() {
        // The sealed buffer holds 4 bytes that stay zero, the 24-byte nonce, the ciphertext from
        // offset 28 and a 16-byte tag. An image of 1000 bytes gives 1044, with the tag at 1028.
        std::uint8_t* nonce = sealed.data() + 4;
        // Every pass uses the same key, so each needs a new nonce; 24 random bytes make a repeat
        // negligible.
        randombytes_buf(nonce, 24);
        static const std::uint8_t ad[18] = {'v', 'a', 'n', 't', 'r', 'e', 'l', '.', 's',
                                            'e', 'a', 'l', 'e', 'd', '.', 'v', '0', '1'};
        // The detached form takes separate places for ciphertext and tag; here the tag goes
        // directly behind the ciphertext. The 18 bytes of ad are authenticated but not written to
        // the file.
        crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
            sealed.data() + 28, sealed.data() + 28 + image.size(), nullptr, image.data(),
            image.size(), ad, sizeof(ad), nullptr, nonce, key.data());
        const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::size_t done = 0;
        // write may take fewer bytes than it was given, so the loop goes on from where it stopped.
        // An error leaves done short, which makes ok false below.
        while (done < sealed.size()) {
            const ssize_t n = ::write(fd, sealed.data() + done, sealed.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // The flush comes before the rename, so the target name never points to contents that
        // haven't been flushed.
        const bool ok = done == sealed.size() && ::fsync(fd) == 0;
        ::close(fd);
        return ok && ::rename(staged.c_str(), target.c_str()) == 0;
    }
};

// Owns the folder, the store and the floor for the whole run. The constructor returns early on any
// failure, which leaves the floor's image empty and ready() false.
struct Setup {
    std::filesystem::path folder = vantrel::bench::make_bench_folder("vantrel-sealed-bench");
    std::shared_ptr<Store> store;
    Floor floor;

    Setup() {
        // The order matters: the store is made only once the folder exists and libsodium is
        // initialized.
        if (folder.empty() || sodium_init() < 0 || !(store = make_store(folder))) return;
        store->mark_dirty();
        if (!vantrel::store::store_persist(*store)) return;
        // The floor seals the very image the store writes: read back from the saved file.
        floor.key.fill(0x42);
        auto storage = vantrel::vault::storage_for_tests(folder, floor.key);
        // The read can fail or succeed with nothing in it; both leave the image empty.
        auto plain = vantrel::vault::read_sealed_file(*storage, store->path());
        if (!plain || !*plain) return;
        floor.image.assign((*plain)->begin(), (*plain)->end());
        // 44 is 4 + 24 + 16, the bytes around the ciphertext. Filling the buffer here touches its
        // memory before any pass is timed.
        floor.sealed.assign(floor.image.size() + 44, 0);
        floor.target = folder / "floor.vault";
        floor.staged = folder / "floor.tmp";
    }
    ~Setup() {
        // Members are destroyed only after this body, so the store is let go by hand before its
        // folder is removed. The error_code overload keeps a failed removal from throwing out of
        // the destructor.
        store.reset();
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
    bool ready() const { return store && !floor.image.empty(); }
    bool save() {
        store->mark_dirty();
        return static_cast<bool>(vantrel::store::store_persist(*store));
    }
};

// Built on the first call, which is main's ready() check, so the setup cost stays out of the
// timings. Being static, it removes the folder at normal exit.
Setup& setup() {
    static Setup s;
    return s;
}

template <class Fn>
double seconds(Fn&& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void side_by_side() {
    Setup& s = setup();
    std::vector<double> saves, floors, ratios;
    for (int round = 0; round < kRounds; ++round) {
        double a = 0, b = 0;
        // Swapping who goes first keeps a steady drift, or what one side leaves behind for the
        // next, from always favoring the same side.
        if (round % 2 == 0) {
            a = seconds([&] { s.save(); });
            b = seconds([&] { s.floor.run(); });
        } else {
            b = seconds([&] { s.floor.run(); });
            a = seconds([&] { s.save(); });
        }
        saves.push_back(a);
        floors.push_back(b);
        ratios.push_back(a / b);
    }
    // Takes a copy, so sorting leaves the caller's rounds in order.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("%lld-message store, image %zu bytes, %d rounds alternating\n",
                static_cast<long long>(kMessages), s.floor.image.size(), kRounds);
    std::printf("sealed save %.2f ms, floor %.2f ms, save/floor median %.3f (min %.3f, max %.3f)\n",
                median(saves) * 1e3, median(floors) * 1e3, median(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
}

void BM_SealedSave(benchmark::State& state) {
    for (auto _ : state)
        if (!setup().save()) state.SkipWithError("the save failed");
}
BENCHMARK(BM_SealedSave)->Unit(benchmark::kMillisecond);

void BM_Floor(benchmark::State& state) {
    for (auto _ : state)
        if (!setup().floor.run()) state.SkipWithError("the floor write failed");
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!setup().ready()) {
        std::fprintf(stderr, "couldn't build the store\n");
        return 1;
    }
    side_by_side();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
