#include "maps/pmtiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <span>

#include "json/json_parse.h"
#include "maps/gunzip.h"
#include "maps/library.h"
#include "proto/wire.h"
#include "util/int_text.h"
#include "util/text.h"
#include "vault/files.h"

namespace vantrel::maps {

namespace {

constexpr std::uint64_t kFirstRead = 16384;

// The fixed header at the start of a version 3 archive: 127 bytes, integers little-endian. Where
// each field this reader uses starts; the rest (the leaf and tile data lengths, the tile counts,
// the clustered flag, the minimum zoom, the centre) is not read.
constexpr std::size_t kHeaderBytes = 127;
constexpr std::string_view kMagic = "PMTiles";  // at 0
constexpr std::size_t kVersionAt = 7;
// Offsets and lengths of the archive's sections, 8 bytes each.
constexpr std::size_t kRootOffsetAt = 8;
constexpr std::size_t kRootLengthAt = 16;
constexpr std::size_t kMetadataOffsetAt = 24;
constexpr std::size_t kMetadataLengthAt = 32;
constexpr std::size_t kLeafDirectoriesOffsetAt = 40;
constexpr std::size_t kTileDataOffsetAt = 56;
// One byte each.
constexpr std::size_t kInternalCompressionAt = 97;  // of the directories and the metadata
constexpr std::size_t kTileCompressionAt = 98;
constexpr std::size_t kTileTypeAt = 99;
constexpr std::size_t kMaxZoomAt = 101;
// The bounds: signed, 4 bytes each, in units of 1e-7 degree.
constexpr std::size_t kMinLonAt = 102;
constexpr std::size_t kMinLatAt = 106;
constexpr std::size_t kMaxLonAt = 110;
constexpr std::size_t kMaxLatAt = 114;
constexpr std::uint64_t kMaxEntries = 9'999'999;

constexpr const char* kShort = "The map file is shorter than it says";
constexpr const char* kDamaged = "Damaged directory";

Error read_error(int err, const std::filesystem::path& path) {
    return vault::file_error(vault::FileAction::read, err, path);
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

Result<std::uint64_t> file_length(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return read_error(errno, path);
    if (!S_ISREG(st.st_mode)) return fail(kNotRegularMapText);
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> read_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                    std::uint64_t length) {
    // O_NONBLOCK: a FIFO put in the file's place must not hold the open; regular files ignore it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return read_error(errno, path);
    // The claimed range must lie inside the file before a buffer of its length is made.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return read_error(errno, path);
    if (!S_ISREG(st.st_mode)) return fail(kNotRegularMapText);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (offset > size || length > size - offset) return fail(kShort);
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return read_error(errno, path);
    std::string out(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(kShort);
        done += static_cast<std::size_t>(n);
    }
    return out;
}

std::uint64_t le(std::string_view b, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v |= std::uint64_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
    return v;
}

double degrees(std::string_view b, std::size_t at) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(le(b, at, 4))) * 1e-7;
}

Result<std::string> inflate_if(bool gzip, std::string bytes) {
    if (!gzip) return bytes;
    return gunzip_bytes(bytes);
}

std::string too_large(std::string_view what, std::uint64_t limit) {
    return fmt::format("The map's {} is larger than {} MiB", what, limit >> 20);
}

// The last entry whose tile id is at most `id`.
const DirEntry* last_at_most(const std::vector<DirEntry>& entries, std::uint64_t id) {
    auto it = std::upper_bound(entries.begin(), entries.end(), id,
                               [](std::uint64_t v, const DirEntry& e) { return v < e.tile_id; });
    return it == entries.begin() ? nullptr : &*std::prev(it);
}

// A Content-Range answer "bytes FIRST-LAST/TOTAL" (TOTAL may be "*": not known).
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;
};

std::optional<ContentRange> content_range(const http::Response& response) {
    for (const auto& [name, value] : response.headers) {
        if (!ascii_iequals(name, "Content-Range")) continue;
        const std::string_view v = trim(value);
        if (!ascii_istarts_with(v, "bytes ")) return std::nullopt;
        const std::string_view spec = trim(v.substr(6));
        const auto dash = spec.find('-');
        const auto slash = spec.find('/');
        if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
            return std::nullopt;
        auto first = parse_u64(spec.substr(0, dash));
        auto last = parse_u64(spec.substr(dash + 1, slash - dash - 1));
        if (!first || !last || *last < *first) return std::nullopt;
        ContentRange range{*first, *last, std::nullopt};
        if (spec.substr(slash + 1) != "*") {
            auto total = parse_u64(spec.substr(slash + 1));
            if (!total || *total <= *last) return std::nullopt;
            range.total = *total;
        }
        return range;
    }
    return std::nullopt;
}

// A 206 must carry the bytes asked for: an answer for another range would be stored as map data.
Status check_answered_range(const http::Response& response, std::uint64_t first,
                            std::uint64_t last) {
    const auto range = content_range(response);
    if (range && range->first == first && range->last == last) return {};
    return fail(fmt::format(
        "The map server sent a different part of the map than the one asked for (bytes {}-{})",
        first, last));
}

// A remote range read. With `up_to_end`, an answer shorter than `length` that holds everything
// from `offset` to the archive's end is accepted: a 206 whose Content-Range total ends where
// the body does, or a 200 carrying the whole archive when the read starts at 0.
runtime::Task<Result<std::string>> read_remote_range(PmtilesSource source, std::uint64_t offset,
                                                     std::uint64_t length, bool up_to_end) {
    if (length == 0) co_return std::string();
    if (offset > UINT64_MAX - (length - 1)) co_return fail(kShort);
    http::Request request;
    request.url = source.remote->url;
    request.range = {offset, offset + length - 1};
    // A server that sends more than was asked is cut off at one byte past the range.
    request.max_body = static_cast<std::size_t>(std::min<std::uint64_t>(length + 1, SIZE_MAX));
    request.cancel = source.remote->cancel;
    // A server that sends a byte now and then never stalls: the whole read is bounded too.
    request.whole = remote_read_limit(length);
    auto outcome = co_await source.remote->client.get(std::move(request));
    if (auto* fault = std::get_if<http::Fault>(&outcome)) {
        if (fault->cancelled) co_return fail("Cancelled");
        if (fault->too_slow)
            co_return fail(
                fmt::format("The map server was too slow: {} of {} bytes came in {} s",
                            fault->received, length, remote_read_limit(length).count() / 1000),
                fault->text);
        // A server that took the request and then sent nothing more for the client's stall limit.
        if (fault->stalled && fault->status == 0)
            co_return fail("The map server stopped answering", fault->text);
        if (fault->stalled)
            co_return fail(fmt::format("The map server stopped answering after {} of {} bytes",
                                       fault->received, length),
                           fault->text);
        if (fault->status == 0) co_return fail("Couldn't reach the map server", fault->text);
        // A server that ignores the range sends the whole archive and is cut off at the limit.
        if (fault->too_large && fault->status != 206)
            co_return fail(
                fmt::format("The map server answered {}", http::status_text(fault->status)));
        co_return fail(fault->text);
    }
    auto& response = std::get<http::Response>(outcome);
    const std::uint64_t got = response.body.size();
    if (up_to_end && got > 0 && got < length) {
        if (response.status == 200 && offset == 0) co_return std::move(response.body);
        // The archive's end: the range from `offset` of the body's length, the total just past it.
        const auto range = response.status == 206 ? content_range(response) : std::nullopt;
        if (range && range->first == offset && range->last == offset + got - 1 &&
            range->total == offset + got)
            co_return std::move(response.body);
    }
    if (response.status != 206)
        co_return fail(
            fmt::format("The map server answered {}", http::status_text(response.status)));
    if (got != length)
        co_return fail(fmt::format("The map server sent {} bytes, not {}", got, length));
    VANTREL_CO_TRY(check_answered_range(response, offset, offset + length - 1));
    co_return std::move(response.body);
}

}  // namespace

std::chrono::milliseconds remote_read_limit(std::uint64_t length) {
    const std::uint64_t seconds = kReadLimitBase.count() + length / kSlowestBytesPerSecond;
    return std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 86'400)));
}

runtime::Task<Result<std::string>> pmtiles_read_range(PmtilesSource source, std::uint64_t offset,
                                                      std::uint64_t length) {
    if (source.whole) {
        const std::string& whole = *source.whole;
        if (offset > whole.size() || length > whole.size() - offset) co_return fail(kShort);
        co_return whole.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }
    if (source.head && offset <= source.head->size() && length <= source.head->size() - offset)
        co_return source.head->substr(static_cast<std::size_t>(offset),
                                      static_cast<std::size_t>(length));
    if (!source.remote) co_return read_file_range(source.file, offset, length);
    co_return co_await read_remote_range(std::move(source), offset, length, false);
}

runtime::Task<Result<std::shared_ptr<const PmtilesArchive>>> pmtiles_header(PmtilesSource source) {
    std::uint64_t first_length = kFirstRead;
    if (!source.remote) {
        VANTREL_CO_TRY_ASSIGN(size, file_length(source.file));
        if (size == 0) co_return fail("The map file is empty");
        first_length = std::min(size, kFirstRead);
    }
    // A remote archive smaller than the first read comes whole in its answer, and is kept.
    Result<std::string> first_read = std::string();
    if (source.remote) {
        auto reading = read_remote_range(source, 0, first_length, true);
        first_read = co_await std::move(reading);
    } else {
        auto reading = pmtiles_read_range(source, 0, first_length);
        first_read = co_await std::move(reading);
    }
    VANTREL_CO_TRY_ASSIGN(first, std::move(first_read));
    if (source.remote && first.size() < first_length)
        source.whole = std::make_shared<const std::string>(first);
    else if (source.remote)
        source.head = std::make_shared<const std::string>(first);
    if (first.size() < kHeaderBytes || first.compare(0, kMagic.size(), kMagic) != 0)
        co_return fail("Not a PMTiles file");
    const auto version = static_cast<unsigned char>(first[kVersionAt]);
    if (version != 3) co_return fail(fmt::format("Unsupported PMTiles version {}", version));
    const auto internal = static_cast<unsigned char>(first[kInternalCompressionAt]);
    if (internal >= 3) co_return fail("Unsupported directory compression");

    auto archive = std::make_shared<PmtilesArchive>();
    archive->source = source;
    archive->root_offset = le(first, kRootOffsetAt, 8);
    archive->root_length = le(first, kRootLengthAt, 8);
    archive->metadata_offset = le(first, kMetadataOffsetAt, 8);
    archive->metadata_length = le(first, kMetadataLengthAt, 8);
    archive->leaf_offset = le(first, kLeafDirectoriesOffsetAt, 8);
    archive->tile_data_offset = le(first, kTileDataOffsetAt, 8);
    archive->directories_gzip = internal == 2;
    archive->tile_compression = static_cast<std::uint8_t>(first[kTileCompressionAt]);
    archive->tile_type = static_cast<std::uint8_t>(first[kTileTypeAt]);
    archive->max_zoom = static_cast<std::uint8_t>(first[kMaxZoomAt]);
    archive->west = degrees(first, kMinLonAt);
    archive->south = degrees(first, kMinLatAt);
    archive->east = degrees(first, kMaxLonAt);
    archive->north = degrees(first, kMaxLatAt);

    const std::uint64_t off = archive->root_offset;
    const std::uint64_t len = archive->root_length;
    std::string root_bytes;
    if (off <= first.size() && len <= first.size() - off) {
        root_bytes = first.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
    } else {
        if (len > kMaxDirectoryBytes) co_return fail(too_large("directory", kMaxDirectoryBytes));
        auto root_read = co_await pmtiles_read_range(source, off, len);
        VANTREL_CO_TRY_ASSIGN(read, std::move(root_read));
        root_bytes = std::move(read);
    }
    VANTREL_CO_TRY_ASSIGN(inflated, inflate_if(archive->directories_gzip, std::move(root_bytes)));
    VANTREL_CO_TRY_ASSIGN(root, pmtiles_parse_directory(inflated));
    archive->root = std::move(root);
    co_return std::shared_ptr<const PmtilesArchive>(std::move(archive));
}

runtime::Task<Result<PmtilesMetadata>> pmtiles_read_metadata(
    std::shared_ptr<const PmtilesArchive> archive) {
    if (archive->metadata_length == 0) co_return PmtilesMetadata{Json::object(), std::nullopt};
    if (archive->metadata_length > kMaxMetadataBytes)
        co_return fail(too_large("metadata", kMaxMetadataBytes));
    auto reading = co_await pmtiles_read_range(archive->source, archive->metadata_offset,
                                               archive->metadata_length);
    VANTREL_CO_TRY_ASSIGN(bytes, std::move(reading));
    VANTREL_CO_TRY_ASSIGN(text, inflate_if(archive->directories_gzip, std::move(bytes)));
    auto parsed = json::parse_json_text(text);
    if (!parsed)
        co_return PmtilesMetadata{Json(),
                                  "The map's metadata is not valid JSON, so it was left out."};
    co_return PmtilesMetadata{std::move(*parsed), std::nullopt};
}

runtime::Task<Result<std::optional<TileRange>>> pmtiles_find_tile(
    std::shared_ptr<const PmtilesArchive> archive, std::uint64_t tile_id) {
    std::vector<DirEntry> leaf;
    const std::vector<DirEntry>* dir = &archive->root;
    for (int level = 0; level < kMaxDirectoryLevels; ++level) {
        const DirEntry* entry = last_at_most(*dir, tile_id);
        if (entry == nullptr) co_return std::optional<TileRange>();
        if (entry->run_length > 0) {
            if (tile_id - entry->tile_id >= entry->run_length) co_return std::optional<TileRange>();
            if (entry->offset > UINT64_MAX - archive->tile_data_offset) co_return fail(kDamaged);
            co_return std::optional<TileRange>(
                TileRange{archive->tile_data_offset + entry->offset, entry->length});
        }
        if (level + 1 == kMaxDirectoryLevels) break;
        const std::uint64_t key = entry->offset;
        const std::uint32_t length = entry->length;
        std::optional<std::vector<DirEntry>> cached;
        {
            std::lock_guard lock(archive->leaf_mutex);
            if (auto it = archive->leaf_cache.find(key); it != archive->leaf_cache.end())
                cached = it->second;
        }
        if (cached) {
            leaf = std::move(*cached);
        } else {
            if (length > kMaxDirectoryBytes)
                co_return fail(too_large("directory", kMaxDirectoryBytes));
            if (key > UINT64_MAX - archive->leaf_offset) co_return fail(kDamaged);
            auto reading =
                co_await pmtiles_read_range(archive->source, archive->leaf_offset + key, length);
            VANTREL_CO_TRY_ASSIGN(bytes, std::move(reading));
            VANTREL_CO_TRY_ASSIGN(inflated,
                                  inflate_if(archive->directories_gzip, std::move(bytes)));
            VANTREL_CO_TRY_ASSIGN(entries, pmtiles_parse_directory(inflated));
            {
                std::lock_guard lock(archive->leaf_mutex);
                archive->leaf_cache[key] = entries;
            }
            leaf = std::move(entries);
        }
        dir = &leaf;
    }
    co_return fail("The map's directory is too deep");
}

Status check_tile_length(std::uint64_t length) {
    if (length > kMaxTileBytes)
        return fail(fmt::format("The map tile is larger than {} MiB", kMaxTileBytes >> 20));
    return {};
}

runtime::Task<Result<std::string>> pmtiles_read_tile(std::shared_ptr<const PmtilesArchive> archive,
                                                     TileRange range) {
    VANTREL_CO_TRY(check_tile_length(range.length));
    auto reading = co_await pmtiles_read_range(archive->source, range.offset, range.length);
    co_return reading;
}

namespace {

// The directories' varints are the protocol's, read by its one reader.
Result<std::uint64_t> next_varint(proto::Cursor& in) {
    std::uint64_t value = 0;
    if (!proto::read_varint(in, value).ok()) return fail(kDamaged);
    return value;
}

}  // namespace

Result<std::vector<DirEntry>> pmtiles_parse_directory(std::string_view bytes) {
    proto::Cursor in(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    const std::uint64_t count = VANTREL_TRY_VALUE(next_varint(in));
    // Each entry takes at least one byte in each of the four columns: a count the bytes can't
    // hold is refused before the entries are allocated.
    if (count > kMaxEntries || count * 4 > in.remaining) return fail(kDamaged);
    std::vector<DirEntry> entries(static_cast<std::size_t>(count));
    std::uint64_t id = 0;
    for (auto& e : entries) {
        id += VANTREL_TRY_VALUE(next_varint(in));
        e.tile_id = id;
    }
    for (auto& e : entries)
        e.run_length = static_cast<std::uint32_t>(VANTREL_TRY_VALUE(next_varint(in)));
    for (auto& e : entries)
        e.length = static_cast<std::uint32_t>(VANTREL_TRY_VALUE(next_varint(in)));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::uint64_t v = VANTREL_TRY_VALUE(next_varint(in));
        if (v == 0 && i > 0)
            entries[i].offset = entries[i - 1].offset + entries[i - 1].length;
        else
            entries[i].offset = v == 0 ? 0 : v - 1;
    }
    return entries;
}

// Ids count the tiles of every lower zoom first ((4^z - 1) / 3 of them), then the tile's place
// along the Hilbert curve of its zoom: a walk through the 2^z by 2^z grid that only ever steps
// to a neighbouring tile, so the tiles of one area get nearby ids and their data lies close
// together in the archive, where a few range reads fetch it. Each pass takes the next bit of
// column and row from the top; they pick one of four quadrants, the walk covers s * s tiles in
// each quadrant before that one (0 to 3 of them), and the coordinates are then flipped and
// swapped into the picked quadrant's own orientation for the next, smaller pass.
std::optional<std::uint64_t> pmtiles_tile_id(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    if (z > 31) return std::nullopt;
    const std::uint64_t n = std::uint64_t{1} << z;
    if (x >= n || y >= n) return std::nullopt;
    std::uint64_t id = ((std::uint64_t{1} << (2 * z)) - 1) / 3;
    std::uint64_t col = x;
    std::uint64_t row = y;
    std::uint64_t d = 0;
    for (std::uint64_t s = n / 2; s > 0; s /= 2) {
        const std::uint64_t rx = (col & s) != 0 ? 1 : 0;
        const std::uint64_t ry = (row & s) != 0 ? 1 : 0;
        d += s * s * ((3 * rx) ^ ry);
        if (ry == 0) {
            if (rx == 1) {
                col = n - 1 - col;
                row = n - 1 - row;
            }
            std::swap(col, row);
        }
    }
    return id + d;
}

}  // namespace vantrel::maps
