#include "maps/gunzip.h"

#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vantrel::maps {

Result<std::string> gunzip_bytes(std::string_view gz, std::size_t limit) {
    constexpr const char* kFailed = "Couldn't decompress";
    if (gz.size() > std::numeric_limits<uInt>::max()) return fail(kFailed, "input too large");
    z_stream zs{};
    // 16 + MAX_WBITS: a gzip wrapper only, its header and trailer checked by zlib.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail(kFailed, "inflateInit2 failed");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    int rc = Z_OK;
    // Room for one byte past the limit tells a stream of exactly `limit` bytes from one that
    // grows past it.
    while (rc == Z_OK && out.size() <= limit) {
        const std::size_t step = std::min<std::size_t>(
            limit + 1 - out.size(), std::max<std::size_t>(std::size_t{16} << 10, out.size()));
        const std::size_t used = out.size();
        out.resize(used + step);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        zs.avail_out = static_cast<uInt>(step);
        rc = inflate(&zs, Z_NO_FLUSH);
        out.resize(used + (step - zs.avail_out));
        // Out of room only: go on. Out of input before the end: the stream is cut short.
        if (rc == Z_BUF_ERROR && zs.avail_out == 0) rc = Z_OK;
    }
    if (out.size() > limit) {
        inflateEnd(&zs);
        return fail(fmt::format("The data grows past {} MiB when decompressed.", limit >> 20),
                    "inflated size limit reached");
    }
    const std::string cause = zs.msg != nullptr                   ? zs.msg
                              : (rc == Z_OK || rc == Z_BUF_ERROR) ? "premature end of stream"
                                                                  : zError(rc);
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return fail(kFailed, cause);
    return out;
}

}  // namespace vantrel::maps
