// `vantrel-dev vault dump` writes a radio's history as the program opens it: its image with
// the journal replayed, not the image alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/clock.h"
#include "store/records.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/child_process.h"
#include "vault/settings.h"
#include "vault/temp_folder.h"

namespace vantrel::store {
namespace {

TEST(DevDump, WritesTheHistoryWithItsJournalReplayed) {
    vault::testing::TempFolder folder;
    const auto dir = folder.path() / "history";
    {
        // No credential store: the key lives in storage.key, which the tool reads too.
        auto storage = vault::storage_open(dir, nullptr, "vantrel-dump-test");
        ASSERT_TRUE(storage.ok()) << storage.message();
        auto store = store_open(*storage, 0xabcd, std::make_shared<runtime::ManualClock>());
        ASSERT_TRUE(store.ok()) << store.message();
        for (std::uint32_t packet = 1; packet <= 3; ++packet) {
            StoredMessage m;
            m.conv = "ch:0";
            m.packet_id = packet;
            m.from_node = 5;
            m.text = "m" + std::to_string(packet);
            m.status = "received";
            ASSERT_TRUE(insert_message(**store, m).ok());
            ASSERT_TRUE(store_persist(**store).ok());  // the image, then two journal records
        }
        ASSERT_TRUE(std::filesystem::exists(dir / "radios" / "0000abcd.journal"));
        (*store)->discard();  // the program ends with its journal on disk
    }
    const auto out = folder.path() / "dump.db";
    auto tool = testing::ChildProcess::start(
        {VANTREL_DEV_TOOL, "vault", "dump", dir.string(), "radios/0000abcd.vault", out.string()});
    ASSERT_TRUE(tool);
    ASSERT_EQ(tool->wait(), 0) << tool->error_output();
    auto db = sqlite::Database::open_read_only(out.string(), 0);
    ASSERT_TRUE(db.ok()) << db.message();
    auto stmt = db->prepare("SELECT group_concat(text, ',') FROM messages");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    EXPECT_EQ(stmt->column_text(0).value_or("?"), "m1,m2,m3");
}

}  // namespace
}  // namespace vantrel::store
