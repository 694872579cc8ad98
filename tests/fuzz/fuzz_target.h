// One fuzz harness: a function over one input that returns normally for any bytes and aborts
// (with what went wrong) when a property of the code under test fails. Built for libFuzzer
// (`make fuzz`) it is the fuzzer's entry; built for replay (VANTREL_FUZZ_REPLAY) it registers
// under its name with replay_main.cpp, which runs the saved inputs in `make test`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::fuzz {

// Longer inputs are skipped, so every run of an input stays quick.
inline constexpr std::size_t kMaxInput = std::size_t{64} << 10;

using Harness = int (*)(const std::uint8_t* data, std::size_t size);

// Records `harness` under `name` for the replay; the return value only anchors the call.
bool register_harness(const char* name, Harness harness);

// A failed property: says which and stops the process, which the fuzzer or the replay reports
// with the input.
[[noreturn]] inline void fault(std::string_view what) {
    std::fprintf(stderr, "fuzz property failed: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
}

inline void check(bool holds, std::string_view what) {
    if (!holds) fault(what);
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vantrel::fuzz

// VANTREL_FUZZ_TARGET(name) { ... data, size ... return 0; }: the body sees inputs up to
// kMaxInput only.
#ifdef VANTREL_FUZZ_REPLAY
#define VANTREL_FUZZ_ENTRY(name)                                                \
    static int vantrel_fuzz_##name(const std::uint8_t* data, std::size_t size); \
    [[maybe_unused]] static const bool vantrel_fuzz_registered_##name =         \
        ::vantrel::fuzz::register_harness(#name, vantrel_fuzz_##name);          \
    static int vantrel_fuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define VANTREL_FUZZ_ENTRY(name) \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif
#define VANTREL_FUZZ_TARGET(name)                                                    \
    static int vantrel_fuzz_body_##name(const std::uint8_t* data, std::size_t size); \
    VANTREL_FUZZ_ENTRY(name) {                                                       \
        if (size > ::vantrel::fuzz::kMaxInput) return 0;                             \
        return vantrel_fuzz_body_##name(data, size);                                 \
    }                                                                                \
    static int vantrel_fuzz_body_##name(const std::uint8_t* data, std::size_t size)
