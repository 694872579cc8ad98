// The age format: any file decrypts or fails with a sentence, and what we encrypt decrypts to
// the same bytes.
#include <algorithm>

#include "backup/age.h"
#include "fuzz_target.h"

namespace {
namespace age_fuzz {

// Work factors above this are skipped: each step doubles scrypt's time and memory, which the
// fuzzer cannot spend per input (the bound the reader keeps is a unit test's).
constexpr int kMaxFuzzWorkFactor = 10;

// The work factor the file's scrypt stanza asks for, when it names one of digits.
bool too_much_work(std::string_view file) {
    const auto at = file.find("-> scrypt ");
    if (at == std::string_view::npos) return false;
    const auto line_end = std::min(file.find('\n', at), file.size());
    const auto line = file.substr(at, line_end - at);
    const auto last = line.find_last_of(' ');
    int factor = 0;
    for (char c : line.substr(last + 1)) {
        if (c < '0' || c > '9') return false;
        factor = factor * 10 + (c - '0');
        if (factor > kMaxFuzzWorkFactor) return true;
    }
    return false;
}

}  // namespace age_fuzz
}  // namespace

VANTREL_FUZZ_TARGET(age) {
    using namespace vantrel;
    const std::string_view text = fuzz::text_of(data, size);
    if (!age_fuzz::too_much_work(text)) (void)backup::age_decrypt({data, size}, "passphrase");
    // The input as a plaintext, sealed and opened again at the lowest work factor.
    auto sealed = backup::age_encrypt({data, size}, "passphrase", 1);
    fuzz::check(sealed.ok(), "encryption failed");
    auto opened = backup::age_decrypt(*sealed, "passphrase");
    fuzz::check(opened.ok() && std::equal(opened->begin(), opened->end(), data, data + size),
                "what we encrypt does not decrypt to the same bytes");
    return 0;
}
