// The diagnostic file's strict reader and its writer: a file that reads is written as text that
// reads back and is written again to the same text.
#include "diagnostics/diag_file.h"
#include "fuzz_target.h"

VANTREL_FUZZ_TARGET(diagnostic_file) {
    using namespace vantrel;
    auto file = diagnostics::diag_file_from_json(fuzz::text_of(data, size));
    if (!file) return 0;
    const std::string written = diagnostics::diag_file_to_json(*file);
    auto again = diagnostics::diag_file_from_json(written);
    fuzz::check(again.ok(), "a written diagnostic file does not read back: " +
                                (again.ok() ? std::string() : again.message()));
    // Text, not records: a null frequency offset reads as NaN, which equals nothing.
    fuzz::check(diagnostics::diag_file_to_json(*again) == written,
                "a written diagnostic file reads back as another");
    return 0;
}
