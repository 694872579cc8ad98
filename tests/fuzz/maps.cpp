// The PMTiles directory reader and gzip: a directory's bytes, plain or gzipped, read or fail
// with a sentence; gunzip stays within its limit.
#include "fuzz_target.h"
#include "maps/gunzip.h"
#include "maps/pmtiles.h"

VANTREL_FUZZ_TARGET(maps) {
    using namespace vantrel;
    const std::string_view bytes = fuzz::text_of(data, size);
    (void)maps::pmtiles_parse_directory(bytes);
    constexpr std::size_t kLimit = std::size_t{1} << 20;
    auto inflated = maps::gunzip_bytes(bytes, kLimit);
    if (inflated) {
        fuzz::check(inflated->size() <= kLimit, "gunzip passed its limit");
        (void)maps::pmtiles_parse_directory(*inflated);
    }
    return 0;
}
