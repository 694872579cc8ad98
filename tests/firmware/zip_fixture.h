// Small zip archives built in memory with libzip for the archive tests, and byte patches that
// damage them in the ways outside archives can be damaged.
#pragma once

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/secure.h"

namespace vantrel::testing {

struct ZipEntry {
    std::string name;
    std::string data;
    bool encrypt = false;   // AES-256 under a password we never give
    bool store = false;     // no compression
    bool raw_name = false;  // the name's bytes as given, without the UTF-8 mark
};

inline Bytes make_zip(const std::vector<ZipEntry>& entries) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_source_keep(src);
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open_from_source");
    for (const auto& e : entries) {
        zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        const zip_int64_t at =
            zip_file_add(za, e.name.c_str(), s, e.raw_name ? ZIP_FL_ENC_RAW : ZIP_FL_ENC_UTF_8);
        if (at < 0) throw std::runtime_error("zip_file_add");
        const auto idx = static_cast<zip_uint64_t>(at);
        if (e.store) zip_set_file_compression(za, idx, ZIP_CM_STORE, 0);
        if (e.encrypt && zip_file_set_encryption(za, idx, ZIP_EM_AES_256, "secret") != 0)
            throw std::runtime_error("zip_file_set_encryption");
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip_close");
    zip_source_open(src);
    zip_source_seek(src, 0, SEEK_END);
    const auto size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    Bytes out(static_cast<std::size_t>(size));
    zip_source_read(src, out.data(), out.size());
    zip_source_close(src);
    zip_source_free(src);
    zip_error_fini(&err);
    return out;
}

inline std::uint32_t get32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Declares `size` as the uncompressed size of `name` in both its local and central headers.
inline void declare_size(Bytes& zip, const std::string& name, std::uint32_t size) {
    for (std::size_t i = 0; i + 46 < zip.size(); ++i) {
        const std::uint32_t sig = get32(zip, i);
        if (sig == 0x04034b50) {
            const std::size_t len = zip[i + 26] | zip[i + 27] << 8;
            if (std::string(zip.begin() + i + 30, zip.begin() + i + 30 + len) == name)
                put32(zip, i + 22, size);
        } else if (sig == 0x02014b50) {
            const std::size_t len = zip[i + 28] | zip[i + 29] << 8;
            if (std::string(zip.begin() + i + 46, zip.begin() + i + 46 + len) == name)
                put32(zip, i + 24, size);
        }
    }
}

// Flips one byte of a stored entry's data (found by its content).
inline void damage(Bytes& zip, const std::string& data) {
    auto it = std::search(zip.begin(), zip.end(), data.begin(), data.end());
    if (it == zip.end()) throw std::runtime_error("data not found");
    *it ^= 0xff;
}

}  // namespace vantrel::testing
