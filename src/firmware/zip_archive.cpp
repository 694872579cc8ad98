/*
 * Opens a zip from a caller's memory through libzip, lists its entry names and unpacks single
 * entries within a size limit. open reads the names once, and their positions serve as the entry
 * indexes that find returns and read takes. Entries are unpacked only when read asks for them,
 * straight from the caller's bytes, which must therefore stay in place as long as the archive
 * does.
 */
#include "firmware/zip_archive.h"

#include <fmt/format.h>
#include <zip.h>

#include "util/text.h"

namespace vantrel::firmware {

// Owns the libzip archive. It is discarded rather than closed, as nothing is ever written back.
struct ZipArchive::Handle {
    zip_t* zip = nullptr;
    ~Handle() {
        if (zip) zip_discard(zip);
    }
};

namespace {

std::string error_text(zip_error_t* error) {
    return zip_error_strerror(error);
}

Error entry_error(std::string_view name, std::string_view cause) {
    return fail(ErrorKind::unreadable,
                fmt::format("Couldn't read {} from the zip ({})", one_line(name), cause));
}

}  // namespace

ZipArchive::ZipArchive(std::unique_ptr<Handle> handle, std::vector<std::string> names)
    : handle_(std::move(handle)), names_(std::move(names)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(std::span<const std::uint8_t> bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the bytes; they stay the caller's.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        auto text = error_text(&error);
        zip_error_fini(&error);
        return fail(fmt::format("Couldn't open the zip ({})", text));
    }
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!zip) {
        auto text = error_text(&error);
        zip_error_fini(&error);
        // libzip takes over the source only when opening succeeds, so after a failure it must be
        // freed here. The error text is copied before the error is released.
        zip_source_free(source);
        return fail(fmt::format("Couldn't open the zip ({})", text));
    }
    zip_error_fini(&error);
    // From here on every return releases the archive, including the one for too many files.
    auto handle = std::make_unique<Handle>();
    handle->zip = zip;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > kMaxZipEntries)
        return fail("The zip holds too many files");
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        // libzip takes names without the UTF-8 mark as code page 437 unless they are valid UTF-8.
        const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        // A missing name is kept as an empty string, so that positions in the list still match
        // libzip's entry indexes.
        names.emplace_back(name ? name : "");
    }
    return ZipArchive(std::move(handle), std::move(names));
}

std::optional<std::size_t> ZipArchive::find(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return i;
    return std::nullopt;
}

Result<Bytes> ZipArchive::read(std::size_t index, std::uint64_t max_bytes) const {
    // Throws std::out_of_range for an index past the last name.
    const std::string& name = names_.at(index);
    zip_t* zip = handle_->zip;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        return entry_error(name, zip_strerror(zip));
    // Checked before the buffer is allocated, so an oversized declaration costs no memory.
    if (st.size > max_bytes)
        return fail(ErrorKind::too_large, fmt::format("{} is too large", one_line(name)));
    zip_file_t* file = zip_fopen_index(zip, index, 0);
    if (!file) return entry_error(name, zip_strerror(zip));
    Bytes out(static_cast<std::size_t>(st.size));
    std::uint64_t got = 0;
    std::string fault;
    bool more = false;
    // zip_fread may return less than was asked for, so it is repeated until the buffer is full,
    // the data ends or an error occurs.
    while (got < out.size()) {
        const zip_int64_t n = zip_fread(file, out.data() + got, out.size() - got);
        if (n < 0) {
            fault = zip_file_strerror(file);
            break;
        }
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    // An entry that inflates past its declared size is refused rather than cut short.
    if (fault.empty() && got == out.size()) {
        // One byte past the declared size is asked for: getting it means the entry is larger than
        // declared. Reaching the end here is also when libzip compares the checksum.
        std::uint8_t extra = 0;
        const zip_int64_t n = zip_fread(file, &extra, 1);
        if (n < 0)
            fault = zip_file_strerror(file);
        else if (n > 0)
            more = true;
    }
    if (fault.empty() && !more && got != out.size())
        fault = "it holds less than its entry declares";
    // Closed before any of the results is looked at, so no return below leaks the file. A close
    // error counts only if there was no earlier fault.
    const int closed = zip_fclose(file);
    if (more)
        return fail(fmt::format("{} is too large: it unpacks to more than its entry declares",
                                one_line(name)));
    if (fault.empty() && closed != 0) {
        zip_error_t error;
        zip_error_init_with_code(&error, closed);
        fault = zip_error_strerror(&error);
        zip_error_fini(&error);
    }
    if (!fault.empty()) return entry_error(name, fault);
    return out;
}

std::string_view zip_base_name(std::string_view name) {
    // "a/b.bin" gives "b.bin", and a folder entry such as "a/" gives an empty name.
    const auto at = name.find_last_of("/\\");
    return at == std::string_view::npos ? name : name.substr(at + 1);
}

}  // namespace vantrel::firmware
