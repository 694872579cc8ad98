// The History's one open store per radio, listening rows, and the packet statistics.
#include <gtest/gtest.h>

#include <fstream>

#include "store/records.h"
#include "zozi/pump.h"
#include "zozi_fixture.h"

namespace vantrel::zozi {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class HistoryTest : public ZoziTest {};

TEST_F(HistoryTest, OneRadioIsNeverHeldInTwoCopies) {
    auto first = open_radio_store(*history, kOwn);
    ASSERT_TRUE(first);
    EXPECT_EQ(open_radio_store(*history, kOwn).get(), first.get());
    // A command still holds the store when the connection ends and the radio comes back.
    close_listening(*history, 5);
    EXPECT_FALSE(current_store(*history));
    EXPECT_EQ(open_radio_store(*history, kOwn).get(), first.get());
    EXPECT_EQ(current_store_radio(*history), kOwn);
    // Another radio replaces it; the released store is gone once nobody holds it.
    std::weak_ptr<store::Store> weak = first;
    first.reset();
    auto other = open_radio_store(*history, kOwn + 1);
    ASSERT_TRUE(other);
    EXPECT_TRUE(weak.expired());
}

TEST_F(HistoryTest, LockedOrMissingStorageOpensNothing) {
    history->storage->clear_key();
    EXPECT_FALSE(open_radio_store(*history, kOwn));
    EXPECT_FALSE(history->last_error);
    history->storage.reset();
    auto handle = storage_handle(*history);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.message(), "Storage isn't available");
    pump({my_info(kOwn)});
    EXPECT_TRUE(take_events().empty());
}

TEST_F(HistoryTest, ADamagedFileIsReportedAndTheOpenStoreStays) {
    auto open = open_radio_store(*history, kOwn);
    std::filesystem::create_directories(folder.path() / "radios");
    {
        std::ofstream damaged(folder.path() / "radios" / store::store_file_name(7));
        damaged << "not sealed";
    }
    EXPECT_FALSE(open_radio_store(*history, 7));
    ASSERT_TRUE(history->last_error);
    EXPECT_EQ(history->last_error->rfind("Couldn't open this radio's history: ", 0), 0u)
        << *history->last_error;
    EXPECT_EQ(current_store(*history), open);
}

TEST_F(HistoryTest, ListeningRowsFollowTheConnection) {
    pump({my_info(kOwn)});
    EXPECT_EQ(take_events(), std::vector<std::string>{R"(history {"node":43981})"});
    auto span = [&] {
        return text(
            "SELECT start || '-' || last || '-' || open FROM listening "
            "ORDER BY id DESC");
    };
    EXPECT_EQ(span(), "1700000000000-1700000000000-1");

    // The first message refreshes (the last refresh was at 0); one 10 s later doesn't; one
    // 30.001 s after the refresh does.
    pump({queue_status(0, 0)});
    clock->advance(10s);
    pump({queue_status(0, 0)});
    EXPECT_EQ(span(), "1700000000000-1700000000000-1");
    clock->advance(20001ms);
    pump({queue_status(0, 0)});
    EXPECT_EQ(span(), "1700000000000-1700000030001-1");
    // A message without a payload refreshes nothing.
    clock->advance(40s);
    pump({proto::FromRadio{}});
    EXPECT_EQ(span(), "1700000000000-1700000030001-1");

    // A second my_info (itself a refreshing message) closes the row and opens a new one.
    pump({my_info(kOwn)});
    EXPECT_EQ(count("SELECT count(*) FROM listening WHERE open = 1"), 1);
    EXPECT_EQ(text("SELECT CAST(last AS TEXT) FROM listening WHERE open = 0"), "1700000070001");

    auto store = current_store(*history);
    close_listening(*history, 1'700'000'099'000);
    EXPECT_FALSE(current_store(*history));
    EXPECT_FALSE(store->dirty());  // saved at once
    auto conn = store->lock();
    auto stmt = conn->prepare("SELECT count(*) FROM listening WHERE open = 1");
    ASSERT_TRUE(stmt && *stmt->step());
    EXPECT_EQ(*stmt->column_int64(0), 0);
}

TEST(PacketStats, CountsByPortAndKeepsAnHourOfMinutes) {
    PacketStats stats;
    auto on_port = [](std::int32_t port) {
        proto::ZoziPacket p;
        p.payload_variant.emplace<proto::ZoziPacket::decoded>().portnum = port;
        return p;
    };
    const proto::ZoziPacket text = on_port(1);
    const proto::ZoziPacket unknown = on_port(300);
    proto::ZoziPacket sealed;
    sealed.via_mqtt = true;
    sealed.payload_variant = proto::Bytes{1, 2};
    const std::uint64_t m = 1'700'000'040'000 / 60000 * 60000;

    count_packet(stats, text, m + 5);
    count_packet(stats, unknown, m + 59'999);
    count_packet(stats, sealed, m + 59 * 60000);
    EXPECT_EQ(stats.total, 3u);
    EXPECT_EQ(stats.encrypted, 1u);
    EXPECT_EQ(stats.via_mqtt, 1u);
    EXPECT_EQ(stats.by_port,
              (std::map<std::string, std::uint64_t>{{"PORT_300", 1}, {"TEXT_MESSAGE_APP", 1}}));
    // A bucket exactly 59 minutes older than the newest stays; at 60 it goes.
    EXPECT_EQ(stats.per_minute.size(), 2u);
    count_packet(stats, text, m + 60 * 60000);
    ASSERT_EQ(stats.per_minute.size(), 2u);
    EXPECT_EQ(stats.per_minute.front(), std::make_pair(m + 59 * 60000, std::uint64_t{1}));
}

TEST(RangeTest, SequenceNumbers) {
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"  seq 42 ", 42u},
        {"seq +7", 7u},
        {"seq", std::nullopt},
        {"seq -1", std::nullopt},
        {"seq 4294967296", std::nullopt},
        {"Seq 4", std::nullopt},
        {"seq 4294967295", 4294967295u},
        {"seq  ", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(range_test_seq(text), want) << text;
}

}  // namespace
}  // namespace vantrel::zozi
