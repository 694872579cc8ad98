/*
 * Answers requests for the interface from Brotli streams held in memory. serve_asset cuts off the
 * query, decodes the escapes, looks the path up and unpacks the matching entry in full on each
 * request, since no unpacked copy is kept. Requests that cannot be answered become plain-text
 * responses with status 400, 404 or 500.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace vantrel::app {

const AssetEntry* AssetTable::find(std::string_view path) const noexcept {
    // Binary search, so the entries must be sorted by the same string_view order used here; an
    // unsorted table would hide files that exist.
    auto it = std::lower_bound(entries.begin(), entries.end(), path,
                               [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    // lower_bound gives the first entry not less than the path, which may be a different file,
    // hence the equality test. An entry without data counts as absent.
    if (it == entries.end() || it->path != path || !it->data) return nullptr;
    return &*it;
}

Result<std::string> brotli_decode(const char* data, std::size_t size, std::size_t max_size) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return fail("The interface file could not be unpacked.", "out of memory");
    std::string out;
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data);
    std::size_t avail_in = size;
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // All input is handed over at once, so only a full output buffer is a reason to go round
    // again. A request for more input ends the loop and is reported below as damage, because the
    // stream was cut short.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buffer[65536];
        uint8_t* next_out = buffer;
        std::size_t avail_out = sizeof buffer;
        r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                          nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
        // Checked after each chunk, so the output passes the limit by at most one 64 KiB buffer
        // before it is refused.
        if (out.size() > max_size) {
            BrotliDecoderDestroyInstance(state);
            return fail("The interface file could not be unpacked.", "too large");
        }
    }
    BrotliDecoderDestroyInstance(state);
    // Bytes left over after a complete stream also count as damage.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
        return fail("The interface file could not be unpacked.", "damaged Brotli stream");
    return out;
}

std::string_view media_type(std::string_view path) {
    struct Row {
        std::string_view ext, type;
    };
    static constexpr Row rows[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".pbf", "application/x-protobuf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
    };
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // The dot must come after the last slash: "/v1.2/file" has no extension and gets the fallback
    // type. The comparison is case-sensitive, so ".PNG" gets it too.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const std::string_view ext = path.substr(dot);
        for (const auto& row : rows)
            if (row.ext == ext) return row.type;
    }
    return "application/octet-stream";
}

Result<std::string> decode_url_path(std::string_view path) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        // Both digits must lie inside the path, so "%4" at the very end is refused.
        if (i + 2 >= path.size() || hex(path[i + 1]) < 0 || hex(path[i + 2]) < 0)
            return fail("The address is not valid.");
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'. Decoded text is not decoded again: "%2541"
        // becomes "%41".
        const char c = static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
        if (c == '\0') return fail("The address is not valid.");
        out += c;
        i += 2;
    }
    return out;
}

namespace {

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

AssetResponse from_entry(const AssetEntry& e) {
    auto body = brotli_decode(e.data, e.size);
    if (!body) return AssetResponse{500, "text/plain; charset=utf-8", body.message()};
    return AssetResponse{200, std::string(media_type(e.path)), std::move(*body)};
}

}  // namespace

AssetResponse serve_asset(const AssetTable& table, std::string_view uri_path) {
    // The cut comes before decoding, so an escaped "%3F" stays part of the file name. Without a
    // query or fragment the whole path is kept.
    std::string_view raw = uri_path.substr(0, uri_path.find_first_of("?#"));
    auto decoded = decode_url_path(raw);
    if (!decoded) return AssetResponse{400, "text/plain; charset=utf-8", decoded.message()};
    std::string path = std::move(*decoded);
    if (path.empty() || path == "/") path = "/index.html";
    if (const AssetEntry* e = table.find(path)) return from_entry(*e);
    // Has to come before the "/map/" test below, which would otherwise answer a missing glyph
    // range with 404.
    if (starts_with(path, "/map/glyphs/")) return AssetResponse{200, "application/x-protobuf", {}};
    if (starts_with(path, "/assets/") || starts_with(path, "/map/"))
        return AssetResponse{404, "text/plain; charset=utf-8", "Not found"};
    if (const AssetEntry* index = table.find("/index.html")) return from_entry(*index);
    return AssetResponse{404, "text/plain; charset=utf-8",
                         "The interface is not built into this program."};
}

}  // namespace vantrel::app
