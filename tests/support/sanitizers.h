// Whether this test executable runs with a sanitizer's runtime. The sanitized test executables
// link the tests' own objects, compiled without a sanitizer, against sanitized copies of the
// libraries, so the compiler's __SANITIZE_ADDRESS__ can't tell; the runtime linked in can.
#pragma once

extern "C" void __asan_init() __attribute__((weak));

namespace vantrel {

inline bool runs_sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return &__asan_init != nullptr;
#endif
}

}  // namespace vantrel
