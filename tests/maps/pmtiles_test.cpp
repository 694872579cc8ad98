// The PMTiles reader's pieces; whole archives are checked against the npm reader in
// pmtiles_compare.mjs.
#include "maps/pmtiles.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "maps/maps_fixture.h"
#include "proto/codec.h"
#include "runtime/runtime.h"
#include "sim/http_sim.h"
#include "vault/temp_folder.h"

#include <fstream>

namespace vantrel::maps {
namespace {

TEST(Pmtiles, TileIdsFollowTheHilbertCurve) {
    EXPECT_EQ(pmtiles_tile_id(0, 0, 0), 0u);
    EXPECT_EQ(pmtiles_tile_id(1, 0, 0), 1u);
    EXPECT_EQ(pmtiles_tile_id(1, 0, 1), 2u);
    EXPECT_EQ(pmtiles_tile_id(1, 1, 1), 3u);
    EXPECT_EQ(pmtiles_tile_id(1, 1, 0), 4u);
    EXPECT_EQ(pmtiles_tile_id(2, 0, 0), 5u);
    EXPECT_EQ(pmtiles_tile_id(31, 0, 0), ((std::uint64_t{1} << 62) - 1) / 3);
    EXPECT_EQ(pmtiles_tile_id(32, 0, 0), std::nullopt);
    EXPECT_EQ(pmtiles_tile_id(1, 2, 0), std::nullopt);
    EXPECT_EQ(pmtiles_tile_id(3, 0, 8), std::nullopt);
}

// A directory's varints are read by the codec's one reader: the last column (the offset, its
// value less one) takes each case, and is read exactly when the codec reads the same bytes as a
// 64-bit field, as the same number.
TEST(Pmtiles, DirectoryVarintsReadAsTheCodecReadsThem) {
    const std::string nine(9, '\xff');
    const std::vector<std::string> varints = {
        std::string("\x00", 1),
        "\x7f",
        "\xac\x02",
        std::string("\x80\x80\x80\x00", 4),
        nine + '\x01',
        nine + std::string("\x00", 1),
        nine + '\x7f',  // a tenth byte above 1
        nine + '\x02',
        nine + '\x81',
        nine + "\xff\x01",  // an eleventh byte
        "\x80\x80",         // the input ends inside it
    };
    for (const std::string& varint : varints) {
        const std::string field = "\x10" + varint;  // HardwareMessage.gpio_mask, a uint64
        auto codec = proto::decode_as<proto::HardwareMessage>(
            std::span(reinterpret_cast<const std::uint8_t*>(field.data()), field.size()));
        auto entries = pmtiles_parse_directory("\x01\x01\x01\x01" + varint);
        ASSERT_EQ(entries.ok(), codec.ok()) << ::testing::PrintToString(varint);
        if (!entries) {
            EXPECT_EQ(entries.message(), "Damaged directory");
            continue;
        }
        ASSERT_EQ(entries->size(), 1u);
        const std::uint64_t value = codec->gpio_mask;
        EXPECT_EQ(entries->front().offset, value == 0 ? 0 : value - 1)
            << ::testing::PrintToString(varint);
    }
}

TEST(Pmtiles, DirectoriesDecodeColumnsAndContiguousOffsets) {
    // Three entries: ids 10, 15, 20; runs 5, 1, 0; lengths 7, 3, 9; offsets 100, after, 50.
    const std::string dir("\x03\x0a\x05\x05\x05\x01\x00\x07\x03\x09\x65\x00\x33", 13);
    auto entries = pmtiles_parse_directory(dir);
    ASSERT_TRUE(entries) << entries.message();
    EXPECT_EQ(*entries, (std::vector<DirEntry>{{10, 100, 7, 5}, {15, 107, 3, 1}, {20, 50, 9, 0}}));
    for (std::size_t cut = 0; cut < dir.size(); ++cut)
        EXPECT_FALSE(pmtiles_parse_directory(dir.substr(0, cut))) << cut;
    // A count the bytes could never hold is refused before anything is allocated.
    EXPECT_EQ(pmtiles_parse_directory("\xff\xac\xe2\x04\x00").message(), "Damaged directory");
}

TEST(Pmtiles, RunsCoverConsecutiveIds) {
    auto archive = std::make_shared<PmtilesArchive>();
    archive->tile_data_offset = 1000;
    archive->root = {{10, 0, 7, 5}, {20, 7, 3, 1}};
    const std::shared_ptr<const PmtilesArchive> a = archive;
    auto find = [&](std::uint64_t id) {
        auto r = runtime::block_on(pmtiles_find_tile(a, id));
        EXPECT_TRUE(r) << r.message();
        return r ? *r : std::nullopt;
    };
    EXPECT_EQ(find(9), std::nullopt);
    for (std::uint64_t id = 10; id < 15; ++id) EXPECT_EQ(find(id), (TileRange{1000, 7})) << id;
    EXPECT_EQ(find(15), std::nullopt);
    EXPECT_EQ(find(20), (TileRange{1007, 3}));
    EXPECT_EQ(find(21), std::nullopt);
}

// Metadata that is not JSON reads as null and does not fail the read, but says why.
TEST(Pmtiles, MetadataThatIsNotJsonIsNullWithItsReason) {
    struct Case {
        std::string bytes;
        Json value;
        std::optional<std::string> unreadable;
    };
    const Case cases[] = {
        {R"({"name":"x"})", Json{{"name", "x"}}, std::nullopt},
        {"{not json", Json(), "The map's metadata is not valid JSON, so it was left out."},
        {"", Json::object(), std::nullopt},
    };
    for (const Case& c : cases) {
        auto archive = std::make_shared<PmtilesArchive>();
        archive->source.whole = std::make_shared<const std::string>(c.bytes);
        archive->metadata_length = c.bytes.size();
        auto read = runtime::block_on(pmtiles_read_metadata(archive));
        ASSERT_TRUE(read) << read.message();
        EXPECT_EQ(read->value, c.value) << c.bytes;
        EXPECT_EQ(read->unreadable, c.unreadable) << c.bytes;
    }
}

// A root directory pointing at one leaf that holds ids 5 and 6 (four bytes each); no
// compression. Header 0..126, root 127..131, leaf 132..140, tile data 141..148.
std::string leaf_archive() {
    std::string header(127, '\0');
    header.replace(0, 8, std::string("PMTiles\x03", 8));
    auto u64 = [&](std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) header[at + i] = static_cast<char>(v >> (8 * i));
    };
    // Root, metadata, leaf and tile data: offset and length each.
    const std::uint64_t fields[] = {127, 5, 132, 0, 132, 9, 141, 8};
    for (std::size_t i = 0; i < 8; ++i) u64(8 + 8 * i, fields[i]);
    header[97] = header[98] = header[99] = 1;
    header[101] = 2;
    const std::string root("\x01\x05\x00\x09\x01", 5);
    const std::string leaf("\x02\x05\x01\x01\x01\x04\x04\x01\x00", 9);
    return header + root + leaf + "AAAABBBB";
}

TEST(Pmtiles, LeafDirectoriesAreReadOnceAndOnlyWholeOnesAreKept) {
    vault::testing::TempFolder tmp;
    const auto path = tmp.path() / "leaf.pmtiles";
    std::ofstream(path, std::ios::binary) << leaf_archive();
    auto opened = runtime::block_on(pmtiles_header(PmtilesSource{path}));
    ASSERT_TRUE(opened) << opened.message();
    const auto archive = *opened;
    auto first = runtime::block_on(pmtiles_find_tile(archive, 5));
    ASSERT_TRUE(first) << first.message();
    EXPECT_EQ(*first, (TileRange{141, 4}));

    // Spoil the leaf on disk: the cached copy still answers this archive, a fresh one fails
    // every time and keeps nothing.
    {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(132);
        f << std::string(9, '\xff');
    }
    auto second = runtime::block_on(pmtiles_find_tile(archive, 6));
    ASSERT_TRUE(second) << second.message();
    EXPECT_EQ(*second, (TileRange{145, 4}));
    EXPECT_EQ(runtime::block_on(pmtiles_read_tile(archive, **second)).value_or(""), "BBBB");

    auto fresh = runtime::block_on(pmtiles_header(PmtilesSource{path}));
    ASSERT_TRUE(fresh) << fresh.message();
    for (int i = 0; i < 2; ++i) {
        auto failed = runtime::block_on(pmtiles_find_tile(*fresh, 5));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.message(), "Damaged directory");
    }
    EXPECT_TRUE((*fresh)->leaf_cache.empty());
}

// A leaf directory inside the first read's bytes is taken from them: opening a remote archive and
// finding a tile through that leaf cost one request, the tile's data (past those bytes) one more.
TEST(Pmtiles, LeavesInsideTheFirstReadAreNotAskedForAgain) {
    testing::ArchiveLayout layout;
    layout.leaves = testing::pmtiles_directory({{5, 0, 4, 1}, {6, 4, 4, 1}});
    layout.root = {{5, 0, static_cast<std::uint32_t>(layout.leaves.size()), 0}};
    layout.tiles = "AAAABBBB";
    layout.tiles_at = 20'000;
    sim::HttpSim server;
    sim::HttpRoute route{200, testing::pmtiles_archive(layout)};
    route.ranges = true;
    server.set("/a.pmtiles", route);
    PmtilesSource source{{}, PmtilesRemote{http::Client({}, {}), server.base() + "/a.pmtiles"}};
    auto opened = runtime::block_on(pmtiles_header(source));
    ASSERT_TRUE(opened) << opened.message();
    EXPECT_EQ(server.hits("/a.pmtiles"), 1);
    auto found = runtime::block_on(pmtiles_find_tile(*opened, 6));
    ASSERT_TRUE(found) << found.message();
    ASSERT_EQ(*found, (TileRange{20'004, 4}));
    EXPECT_EQ(server.hits("/a.pmtiles"), 1);
    EXPECT_EQ(runtime::block_on(pmtiles_read_tile(*opened, **found)).value_or(""), "BBBB");
    EXPECT_EQ(server.hits("/a.pmtiles"), 2);
}

// A server that takes the request and then sends nothing, or stops part way, is reported as
// having stopped answering once the client's stall limit has passed, not as out of reach.
TEST(Pmtiles, AServerThatStopsAnsweringSaysSo) {
    struct Case {
        sim::HttpRoute route;
        std::string text;
    };
    sim::HttpRoute silent{200, std::string(20'000, 'x')};
    silent.silent = true;
    sim::HttpRoute halfway{206, std::string(16'384, 'x')};
    halfway.stall_after = 100;
    const Case cases[] = {
        {silent, "The map server stopped answering"},
        {halfway, "The map server stopped answering after 100 of 16384 bytes"},
    };
    for (const Case& c : cases) {
        sim::HttpSim server;
        server.set("/a.pmtiles", c.route);
        http::HttpTiming timing;
        timing.stall = std::chrono::milliseconds(300);
        PmtilesSource source{{},
                             PmtilesRemote{http::Client({}, timing), server.base() + "/a.pmtiles"}};
        auto opened = runtime::block_on(pmtiles_header(source));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.message(), c.text);
    }
}

// A server that sends a byte every 25 s never stalls (30 s), but no read may take that long: a
// tile of 20 bytes would take 500 s, a whole read of 4 MiB at 20 KB/s 210 s.
TEST(Pmtiles, AWholeReadIsBounded) {
    EXPECT_EQ(remote_read_limit(20), std::chrono::seconds(120));
    EXPECT_LT(remote_read_limit(20), 20 * std::chrono::seconds(25));
    EXPECT_EQ(remote_read_limit(4u << 20), std::chrono::seconds(120 + 256));
    EXPECT_GT(remote_read_limit(4u << 20), std::chrono::seconds((4u << 20) / 20'000));
    EXPECT_EQ(remote_read_limit(UINT64_MAX), std::chrono::seconds(86'400));
}

}  // namespace
}  // namespace vantrel::maps
