/*
 * Checks the embedded interface files in two ways: the built-in table against the interface build
 * on disk, and the serving rules against a small table packed here with the Brotli encoder. The
 * first check is skipped when there is no build; the others don't depend on it.
 */
#include "app/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends untouched on every platform, as the result is compared byte for
// byte. A file that can't be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Assets, TableRoundTripsTheBuiltInterface) {
    const fs::path dist = VANTREL_UI_DIST;
    if (!fs::exists(dist / "index.html")) GTEST_SKIP() << "ui/dist is not built";
    const AssetTable table = embedded_assets();
    std::set<std::string> on_disk;
    // Disk paths are brought into the table's form: relative to the build folder, with forward
    // slashes and a leading "/".
    for (const auto& e : fs::recursive_directory_iterator(dist))
        if (e.is_regular_file())
            on_disk.insert("/" + fs::relative(e.path(), dist).generic_string());
    std::set<std::string> in_table;
    for (const auto& e : table.entries) {
        in_table.insert(std::string(e.path));
        auto body = brotli_decode(e.data, e.size);
        ASSERT_TRUE(body.ok()) << e.path;
        // The leading "/" is cut off because joining an absolute path would discard `dist`.
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole file.
        EXPECT_TRUE(*body == read_file(dist / std::string(e.path).substr(1))) << e.path;
    }
    // Comparing whole sets finds both files missing from the table and entries whose file is gone.
    EXPECT_EQ(in_table, on_disk);
    std::size_t scripts = 0;
    for (const auto& p : on_disk) scripts += p.ends_with(".js");
    EXPECT_EQ(table.script_hashes.size(), scripts);
    // 51 is the 7 characters of "sha256-" plus the 44 that Base64 needs for a 32-byte digest.
    for (auto h : table.script_hashes) EXPECT_TRUE(h.starts_with("sha256-") && h.size() == 51) << h;
}

std::string pack(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    // Goes in as the room available and comes back as the number of bytes written, to which the
    // buffer is then cut.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const uint8_t*>(data.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// A small table of the real format, independent of the build.
struct Fixture {
    // The entries below point into these strings, so the strings must be declared first, and a
    // copied Fixture would still point into the original.
    std::string index_br = pack("<p>index</p>");
    std::string x_br = pack("x");
    const char* bytes(const std::string& s) { return s.data(); }
    AssetEntry entries[3] = {
        {"/assets/a b.js", bytes(x_br), x_br.size()},
        {"/index.html", bytes(index_br), index_br.size()},
        {"/map/glyphs/Noto Sans Regular/0-255.pbf", bytes(x_br), x_br.size()},
    };
    AssetTable table{entries, {}};
};

TEST(Assets, ServingRules) {
    Fixture f;
    struct Case {
        std::string path;
        int status;
        std::string type;
        std::string body;
    };
    // An unknown page path such as "/chat" gets the index, but a missing file under "/assets/" or
    // "/map/sprites/" is a 404. A missing glyph range is answered with 200 and an empty body.
    // Queries are dropped and "%20" is decoded before the lookup; a cut-off escape or an encoded
    // zero byte gives 400.
    const std::vector<Case> cases = {
        {"/", 200, "text/html; charset=utf-8", "<p>index</p>"},
        {"", 200, "text/html; charset=utf-8", "<p>index</p>"},
        {"/chat?x=1", 200, "text/html; charset=utf-8", "<p>index</p>"},
        {"/assets/a%20b.js?v=2", 200, "text/javascript; charset=utf-8", "x"},
        {"/assets/missing.js", 404, "text/plain; charset=utf-8", "Not found"},
        {"/map/sprites/light.json", 404, "text/plain; charset=utf-8", "Not found"},
        {"/map/glyphs/Noto%20Sans%20Regular/0-255.pbf", 200, "application/x-protobuf", "x"},
        {"/map/glyphs/Noto%20Sans%20Regular/9000-9255.pbf", 200, "application/x-protobuf", ""},
        {"/bad%2", 400, "text/plain; charset=utf-8", "The address is not valid."},
        {"/bad%00", 400, "text/plain; charset=utf-8", "The address is not valid."},
    };
    for (const auto& c : cases) {
        AssetResponse r = serve_asset(f.table, c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.media_type, c.type) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
}

TEST(Assets, DamagedStreamIsRefused) {
    // An array of characters, not a string literal, so `sizeof` is exactly 3 and the zero byte is
    // part of the input.
    const char junk[] = {'\xff', '\x00', '\x12'};
    EXPECT_FALSE(brotli_decode(junk, sizeof junk).ok());
    Fixture f;
    // Losing just the last byte must be an error, not a shorter result.
    EXPECT_FALSE(brotli_decode(f.bytes(f.index_br), f.index_br.size() - 1).ok());
    // The third argument limits the decoded size. "<p>index</p>" has 12 characters, so 4 is
    // refused and exactly 12 is still allowed.
    EXPECT_FALSE(brotli_decode(f.bytes(f.index_br), f.index_br.size(), 4).ok());
    EXPECT_TRUE(brotli_decode(f.bytes(f.index_br), f.index_br.size(), 12).ok());
}

// In "/assets.d/noext" the only dot belongs to the folder, so it must not be taken for an
// extension and the generic binary type is expected.
TEST(Assets, MediaTypes) {
    for (auto [path, type] : std::vector<std::pair<std::string, std::string>>{
             {"/assets/f.woff2", "font/woff2"},
             {"/assets/f.woff", "font/woff"},
             {"/map/sprites/light@2x.png", "image/png"},
             {"/map/glyphs/OFL.txt", "text/plain; charset=utf-8"},
             {"/assets.d/noext", "application/octet-stream"},
         })
        EXPECT_EQ(media_type(path), type) << path;
}

}  // namespace
}  // namespace vantrel::app
