// A zip archive held in memory, read through libzip: entry names in central-directory order
// (UTF-8 names as they are, others read as code page 437) and whole entries, decompressed and
// checked, each bounded in size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/secure.h"

namespace vantrel::firmware {

// Bounds on what an archive may make us hold.
inline constexpr std::size_t kMaxZipEntries = 65536;
inline constexpr std::uint64_t kMaxZipEntryBytes = std::uint64_t{64} << 20;

class ZipArchive {
  public:
    // The bytes must outlive the archive. Fails with libzip's text for what isn't a readable
    // zip, and "The zip holds too many files" past kMaxZipEntries.
    static Result<ZipArchive> open(std::span<const std::uint8_t> bytes);

    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ~ZipArchive();

    // Every entry's full name, folders included, in central-directory order.
    const std::vector<std::string>& names() const { return names_; }
    // The entry at `index` of names(), whole. Fails with "{name} is too large" (kind too_large)
    // past `max_bytes` by its declared size; "{name} is too large: it unpacks to more than its
    // entry declares" when it inflates past that; libzip's text (kind unreadable) for an
    // encrypted, damaged or otherwise mis-sized entry.
    Result<Bytes> read(std::size_t index, std::uint64_t max_bytes = kMaxZipEntryBytes) const;
    // The first entry named exactly `name`.
    std::optional<std::size_t> find(std::string_view name) const;

  private:
    struct Handle;
    explicit ZipArchive(std::unique_ptr<Handle> handle, std::vector<std::string> names);
    std::unique_ptr<Handle> handle_;
    std::vector<std::string> names_;
};

// The part after the last "/" or "\" (the whole name without either).
std::string_view zip_base_name(std::string_view name);

}  // namespace vantrel::firmware
