// The storage, conversation and wipe commands through the dispatcher, on real stores in a
// temporary data folder with an in-memory credential store.
#include "zozi/commands/storage_commands.h"
#include "support/event_text.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/background_scripts.h"
#include "app/fake_shell.h"
#include "json/json_parse.h"
#include "json/json_text.h"
#include "logbook/logbook.h"
#include "platform/fake/fake_credential_store.h"
#include "position/gps.h"
#include "position/position.h"
#include "setup/survey_state.h"
#include "store/records.h"
#include "support/dispatch.h"
#include "support/undeletable.h"
#include "survey/survey.h"
#include "vault/passphrase.h"
#include "vault/sealed.h"
#include "vault/settings.h"
#include "vault/temp_folder.h"

namespace vantrel::zozi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 0xabcd is 43981 in decimal, the number the tests expect as "open" in the status and as "node" in
// the history event. In file names it appears as eight hex digits, as in 0000abcd.journal.
constexpr std::uint32_t kOwn = 0xabcd;
constexpr char kPass[] = "correct horse";
// The whole status of an unlocked keyring storage, compared as text, so the order of the members
// counts too. It holds "open":null, so it matches only while no radio's history is open.
constexpr char kKeyring[] =
    R"({"mode":"keyring","unlocked":true,"keyFile":false,"retentionDays":null,"error":null,"open":null})";

// Binary mode keeps sealed bytes as they are on disk. A file that can't be opened gives an empty
// string instead of an exception, so a later search in the text fails as an ordinary check.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The scripts as the storage commands reach them: what they were told.
struct ScriptsTold : app::BackgroundScripts {
    // Atomic because command work can run on the blocking pool while the test's thread reads the
    // counters.
    std::atomic<int> unlocked{0};
    std::atomic<int> stopped{0};
    std::atomic<int> wiped{0};
    bool background_scripts_running() override { return false; }
    void stop_all_scripts() override { ++stopped; }
    void storage_unlocked() override { ++unlocked; }
    // The check runs before the counter goes up: at the first wipe stopped is 1 and wiped 0, at
    // the second 2 and 1. A wipe that doesn't stop the scripts, or stops them twice, fails here.
    void storage_wiped() override {
        EXPECT_EQ(stopped, wiped + 1);  // stopped before each wipe, forgotten after it
        ++wiped;
    }
};

// Gives each test its own data folder, credential store, event loop and hand-moved clock. start()
// builds the program's objects on them and stop() drops those objects; the folder and the
// credential store stay, which is what lets restart() show what was really saved.
class StorageCommandsTest : public ::testing::Test {
  protected:
    // The commands are registered once: the table holds no run's state and outlives restart(),
    // while each run() passes in the app that start() made last.
    StorageCommandsTest() {
        start();
        register_storage_commands(table, setup::location_stopper);
    }

    // Same steps as restart() without the new start. The body runs before the members are
    // destroyed, so work that wakes when the clock moves still finds the loop, the clock and the
    // folder.
    ~StorageCommandsTest() override {
        stop();
        clock->advance(ZoziTiming{}.store_save.interval);
        poll();
    }

    // The program's mesh side on the data folder, as at a start.
    void start() {
        // Built on the same folder and credential store at each start, so a second start finds the
        // settings, keys and histories that the first one left.
        history = std::make_shared<History>(
            data.path() / "history",
            HistoryEnv{creds, "test", io.get_executor(), clock, ZoziTiming{}});
        storage_open(*history);
        // Lowers the cost of deriving a key from a passphrase, which keeps the passphrase tests
        // quick. It is set on the storage object, so each start has to set it again. The pointer
        // is null when the storage couldn't be opened, which one test brings about on purpose.
        if (history->storage) history->storage->passphrase_cost = kCheap;
        zozi = std::make_shared<Zozi>(history, vantrel::testing::text_event_sink(events, mutex),
                                      clock);
        app = std::make_shared<app::App>();
        app->shell = std::make_shared<app::FakeShell>(data.path());
        app->executor = io.get_executor();
        // Not connected yet: a test that needs a connected radio calls connect() after the start,
        // and again after a restart, since start() makes a new radio.
        radio = vantrel::testing::idle_radio(io, clock);
        app->states.manage(zozi);
        app->states.manage(radio);
        // The template argument files the object under the interface. Without it the type would be
        // deduced as ScriptsTold, and a lookup of app::BackgroundScripts wouldn't find it.
        app->states.manage<app::BackgroundScripts>(scripts);
    }

    // Drops the owners from the outside in: the app's states hold zozi and radio, and zozi holds
    // the history. A test that still has a store pointer keeps that store alive past this, so the
    // tests reset theirs before a restart when the store must really close.
    void stop() {
        app.reset();
        radio.reset();
        zozi.reset();
        history.reset();
    }

    // Between the two runs the clock moves by one save interval and the loop is polled, so that
    // waits left from the old run come due before the new run opens the same folder.
    void restart() {
        stop();
        clock->advance(ZoziTiming{}.store_save.interval);
        poll();
        start();
    }

    // An io_context that has run out of work counts as stopped, and poll() would then return at
    // once; restart() clears that state first.
    void poll() {
        io.restart();
        io.poll();
    }

    // The answer's text, or "error: " and the failure's text.
    std::string run(const std::string& name, Json args = Json::object()) {
        // Hands back a slot that stays empty until the command answers; the answer may come during
        // the call or later, through the loop below.
        auto out = vantrel::testing::begin_command(table, app, name, std::move(args));
        // Jobs on the blocking pool and pauses on the test clock come back through the loop.
        for (int i = 0; !*out && i < 10000; ++i) {
            io.restart();
            io.poll();
            if (*out) break;
            std::this_thread::sleep_for(1ms);
            // Moves the test clock on passes 19, 39, 59 and so on. Over 10000 passes that makes
            // 500 steps of 100 ms, 50 seconds on the test clock, so a command that pauses on it
            // goes on without the test moving time itself.
            if (i % 20 == 19) clock->advance(100ms);
        }
        // A command that gave no answer within the passes ends as this text, so a comparison with
        // the expected answer fails with a readable value and the test doesn't hang.
        return out->value_or("(no reply)");
    }

    // With own_known false the radio is connected but its picture lacks my_info, so nobody knows
    // yet which node it is, and with that which history belongs to it.
    void connect(bool own_known) {
        radio::RadioInfo picture;
        if (own_known) {
            picture.my_info = proto::MyNodeInfo{};
            picture.my_info->my_node_num = kOwn;
        }
        vantrel::testing::connect_picture(*radio, std::move(picture));
    }

    std::shared_ptr<store::Store> open_own() {
        // Opens through the history object, so this becomes the store the commands work on and the
        // status shows as "open". Tests that want another radio's history beside it call
        // store::store_open directly. An ASSERT can't be used in a function that returns a value,
        // so a failed open still returns null.
        auto store = open_radio_store(*history, kOwn);
        EXPECT_TRUE(store);
        return store;
    }

    // Stores a message; the answer is its row id.
    std::int64_t add(store::Store& store, const std::string& conv, const std::string& text,
                     bool outgoing = false, bool emoji = false, std::int64_t time = 0) {
        // Packet ids count up from 1001 over all stores of a test, so the fifth message has id
        // 1005. A received message comes from node 5, an outgoing one from kOwn. A time of 0
        // stands for the test clock's present time.
        store::StoredMessage m;
        m.conv = conv;
        m.packet_id = ++packet;
        m.from_node = outgoing ? kOwn : 5;
        m.to_node = 0xffffffff;
        m.text = text;
        m.time = time ? time : clock->unix_ms();
        m.outgoing = outgoing;
        m.status = outgoing ? "sending" : "received";
        m.emoji = emoji;
        // The result has two layers: the insert can fail, or succeed without giving a row. Both
        // fail the test, and the caller then gets 0.
        auto stored = store::insert_message(store, m);
        EXPECT_TRUE(stored && *stored);
        return stored && *stored ? (*stored)->id : 0;
    }

    // Runs a query for one number under the store's lock. The answer is -1 when the query can't be
    // prepared or finds no row, so an expected 0 also proves that the row exists. Tests that take
    // the lock themselves do so in a block that ends before they call this.
    std::int64_t count(store::Store& store, const std::string& sql) {
        auto conn = store.lock();
        auto stmt = conn->prepare(sql);
        if (!stmt || !stmt->step().value_or(false)) return -1;
        return stmt->column_int64(0).value_or(-1);
    }

    // Text that isn't JSON fails the test but returns a null value, so the caller goes on; tests
    // that depend on the shape assert it afterwards.
    static Json parse(const std::string& text) {
        auto parsed = json::parse_json_text(text);
        EXPECT_TRUE(parsed) << text;
        return parsed ? *parsed : Json();
    }

    // The texts of an answer holding StoredMessage objects.
    static std::vector<std::string> texts(const std::string& answer) {
        std::vector<std::string> out;
        for (const auto& m : parse(answer)) out.push_back(m["text"].get<std::string>());
        return out;
    }

    static constexpr vault::PassphraseCost kCheap{1, 64};

    // Declared first and so destroyed last: the folder outlives the members that have files in it.
    vault::testing::TempFolder data;
    std::shared_ptr<platform::FakeCredentialStore> creds =
        std::make_shared<platform::FakeCredentialStore>();
    boost::asio::io_context io;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<History> history;
    std::shared_ptr<Zozi> zozi;
    std::shared_ptr<app::App> app;
    std::shared_ptr<ScriptsTold> scripts = std::make_shared<ScriptsTold>();
    std::shared_ptr<radio::Radio> radio;
    app::CommandTable table;
    // The event sink made in start() writes to this mutex and to events. Both are declared after
    // zozi and would be destroyed before it, so the destructor's stop() has to let zozi go first.
    std::mutex mutex;
    std::vector<std::string> events;
    std::uint32_t packet = 1000;
};

TEST_F(StorageCommandsTest, StatusShapes) {
    EXPECT_EQ(run("storage_status"), kKeyring);
    // From here the radio's history is open, so "open" in the next status is 43981 instead of
    // null.
    auto store = open_own();
    EXPECT_EQ(run("storage_set_retention", {{"days", 30}}), "null");
    EXPECT_EQ(
        run("storage_status"),
        R"({"mode":"keyring","unlocked":true,"keyFile":false,"retentionDays":30,"error":null,"open":43981})");
    EXPECT_NE(read_file(history->folder / "storage.json").find("\"retentionDays\": 30"),
              std::string::npos);
    // Zero, null and a missing argument each mean no limit. Setting 7 days at the start of each
    // pass matters: otherwise the null written by the first pass would still be in the file and
    // the later passes would prove nothing.
    for (const Json& none : {Json{{"days", 0}}, Json{{"days", nullptr}}, Json::object()}) {
        ASSERT_EQ(run("storage_set_retention", {{"days", 7}}), "null");
        EXPECT_EQ(run("storage_set_retention", none), "null") << none;
        EXPECT_NE(read_file(history->folder / "storage.json").find("\"retentionDays\": null"),
                  std::string::npos);
    }
    // rfind with position 0 can match only at the start of the text, so this checks a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(run("storage_set_retention", {{"days", -1}}).rfind("error: invalid args `days`", 0),
              0u);

    // A storage that can't be had: only "error" and "open".
    history->auto_open = false;
    history->storage.reset();
    history->last_error = "storage.json is damaged: missing field \"mode\"";
    EXPECT_EQ(run("storage_status"),
              R"({"error":"storage.json is damaged: missing field \"mode\"","open":43981})");
    EXPECT_EQ(run("storage_set_retention", {{"days", 1}}),
              "error: storage.json is damaged: missing field \"mode\"");
}

TEST_F(StorageCommandsTest, RetentionPurgesTheOpenStoreAtOnce) {
    auto store = open_own();
    // One day in milliseconds: 24 * 3600 * 1000. Dividing it by 24 below gives one hour, so with a
    // limit of one day the first message lies outside and the second well inside.
    const std::int64_t day = 86'400'000;
    add(*store, "ch:0", "two days old", false, false, clock->unix_ms() - 2 * day);
    add(*store, "ch:0", "an hour old", false, false, clock->unix_ms() - day / 24);
    EXPECT_EQ(run("storage_set_retention", {{"days", 1}}), "null");
    // No save tick has run since the limit was set, so the command itself must have removed the
    // older message.
    EXPECT_EQ(texts(run("messages", {{"conv", "ch:0"}})), std::vector<std::string>{"an hour old"});
}

// A failed hourly purge keeps rows the user asked to have removed: the storage status says so,
// with the cause, until a purge goes through.
TEST_F(StorageCommandsTest, AFailedHourlyPurgeIsToldUntilOneGoesThrough) {
    auto store = open_own();
    ASSERT_EQ(run("storage_set_retention", {{"days", 30}}), "null");
    // Starts the counter one short of 1800, so this single call is the tick on which the hourly
    // purge falls due, and the test needs no hour of ticks.
    const auto hourly_tick = [&] {
        store::SaveTicks ticks;
        ticks.count = 1799;
        EXPECT_TRUE(store::store_save_tick(store, ticks, std::chrono::steady_clock::now(),
                                           ZoziTiming{}.store_save.refresh_wait));
    };
    {
        auto conn = store->lock();
        ASSERT_TRUE(conn->exec("DROP TABLE traceroutes"));  // the purge's last statement fails
    }
    hourly_tick();
    const std::string told =
        "History older than 30 days couldn't be deleted (no such table: traceroutes), so some of "
        "it is still on this computer. Vantrel tries again every hour.";
    EXPECT_EQ(parse(run("storage_status"))["error"], told);
    // Setting the limit purges too and answers with the database's own cause, while the status
    // keeps the longer sentence. The failed attempt neither clears nor replaces that sentence.
    EXPECT_EQ(run("storage_set_retention", {{"days", 30}}), "error: no such table: traceroutes");
    EXPECT_EQ(parse(run("storage_status"))["error"], told);
    {
        auto conn = store->lock();
        // A table with nothing but a time column is enough for the purge's statement to go through
        // again.
        ASSERT_TRUE(conn->exec("CREATE TABLE traceroutes (time INTEGER)"));
    }
    hourly_tick();
    // The error goes away through a purge that worked; no command had to clear it.
    EXPECT_EQ(parse(run("storage_status"))["error"], nullptr);
}

TEST_F(StorageCommandsTest, PassphraseSurvivesARestartAndUnlocks) {
    // Seven characters but 14 bytes in UTF-8: the lower limit counts characters, so the byte
    // length doesn't get this one past 8.
    EXPECT_EQ(run("storage_set_passphrase", {{"passphrase", "ééééééé"}}),
              "error: Use at least 8 characters");
    // A chosen passphrase is bounded and holds no control character; nothing changes.
    const std::string set_error =
        "error: invalid args `passphrase` for command `storage_set_passphrase`: ";
    // 10 << 20 is 10485760 bytes, far over the limit of 1024 for a new passphrase. Unlocking has a
    // limit of its own, 65536 bytes, checked further down.
    EXPECT_EQ(run("storage_set_passphrase", {{"passphrase", std::string(10 << 20, 'p')}}),
              set_error + "A passphrase can be at most 1024 bytes long.");
    // The third text holds U+202E, which turns the writing direction. It is refused like the line
    // break and the tab, so the rule reaches beyond the ASCII control characters.
    for (const char* bad : {"correct horse\nbattery", "tab\tbetween words", "bidi \u202E text"})
        EXPECT_EQ(run("storage_set_passphrase", {{"passphrase", bad}}),
                  set_error +
                      "A passphrase can't hold control characters (such as a line break or a tab).")
            << bad;
    EXPECT_EQ(run("storage_status"), kKeyring);
    EXPECT_EQ(run("storage_set_passphrase", {{"passphrase", kPass}}), "null");
    // In passphrase mode the key must not stay in the credential store, where it could be had
    // without the passphrase.
    EXPECT_FALSE(creds->secret("test", vault::kCredentialUser));
    EXPECT_EQ(
        run("storage_status"),
        R"({"mode":"passphrase","unlocked":true,"keyFile":false,"retentionDays":null,"error":null,"open":null})");

    // The new start has the settings but not the key, so the storage comes up locked. The radio is
    // connected before the unlock, which lets the unlock find out whose history to open.
    restart();
    connect(/*own_known=*/true);
    EXPECT_EQ(
        run("storage_status"),
        R"({"mode":"passphrase","unlocked":false,"keyFile":false,"retentionDays":null,"error":null,"open":null})");
    EXPECT_EQ(run("conversations"), "error: " + std::string(kHistoryNotOpenText));
    // Setting a passphrase wraps the storage key, which a locked storage doesn't have at hand, so
    // the change is refused and the old passphrase stays in force.
    EXPECT_EQ(run("storage_set_passphrase", {{"passphrase", "another passphrase"}}),
              "error: Storage is locked");
    EXPECT_EQ(run("storage_unlock", {{"passphrase", "wrong horse"}}), "error: Wrong passphrase");
    EXPECT_EQ(run("storage_unlock", {{"passphrase", std::string(10 << 20, 'p')}}),
              "error: invalid args `passphrase` for command `storage_unlock`: A passphrase can be "
              "at most 65536 bytes long.");
    // Neither the wrong passphrase nor the overlong one changed the state, and the scripts weren't
    // told of an unlock.
    EXPECT_NE(run("storage_status").find(R"("unlocked":false)"), std::string::npos);
    EXPECT_EQ(scripts->unlocked, 0);
    // The right one loads the key, the stored scripts and the connected radio's history.
    EXPECT_EQ(run("storage_unlock", {{"passphrase", kPass}}), "null");
    EXPECT_EQ(scripts->unlocked, 1);
    EXPECT_EQ(
        run("storage_status"),
        R"({"mode":"passphrase","unlocked":true,"keyFile":false,"retentionDays":null,"error":null,"open":43981})");
    EXPECT_EQ(run("conversations"), "[]");

    // Leaving passphrase mode stores the key again.
    EXPECT_EQ(run("storage_set_passphrase", {{"passphrase", nullptr}}), "null");
    EXPECT_TRUE(creds->secret("test", vault::kCredentialUser));
    EXPECT_EQ(run("storage_unlock", {{"passphrase", kPass}}), "error: No passphrase is set");
    // Now the start finds the key in the credential store and comes up unlocked, without a
    // storage_unlock.
    restart();
    EXPECT_EQ(run("storage_status"), kKeyring);
}

TEST_F(StorageCommandsTest, UnlockWithoutAKnownRadioOpensNothing) {
    ASSERT_EQ(run("storage_set_passphrase", {{"passphrase", kPass}}), "null");
    restart();
    connect(/*own_known=*/false);
    EXPECT_EQ(run("storage_unlock", {{"passphrase", kPass}}), "null");
    // The storage is unlocked but no history is open: the connected radio hasn't given its node
    // number, so there is no store to choose. That isn't an error of the unlock.
    EXPECT_NE(run("storage_status").find(R"("unlocked":true,)"), std::string::npos);
    EXPECT_NE(run("storage_status").find(R"("open":null)"), std::string::npos);
}

TEST_F(StorageCommandsTest, AKeyCopyLeftBehindIsReported) {
    // Lets the credential store accept the key but not delete it, which is the last thing the
    // change to passphrase mode needs.
    creds->set_refuse_deletes(true);
    EXPECT_EQ(run("storage_set_passphrase", {{"passphrase", kPass}}),
              "error: The passphrase is set. The old copy of the storage key in the system keyring "
              "couldn't be deleted and is still there");
    // The answer is an error, yet the change stands: the settings already say passphrase mode. A
    // caller mustn't read this error as "no passphrase was set".
    EXPECT_TRUE(creds->secret("test", vault::kCredentialUser));
    EXPECT_NE(read_file(history->folder / "storage.json").find("\"mode\": \"passphrase\""),
              std::string::npos);
}

TEST_F(StorageCommandsTest, ConversationsPagingAndUnreadCounts) {
    EXPECT_EQ(run("messages", {{"conv", "ch:0"}}), "error: " + std::string(kHistoryNotOpenText));
    auto store = open_own();
    // The rows get ids 1 to 6 in this order: one, two, mine, the thumbs-up, hello, and the
    // reaction in dm:9. The paging checks below use these ids as their "before" values.
    add(*store, "ch:0", "one");
    add(*store, "ch:0", "two");
    add(*store, "ch:0", "mine", /*outgoing=*/true);
    add(*store, "ch:0", "👍", false, /*emoji=*/true);
    add(*store, "dm:5", "hello");
    add(*store, "dm:9", "🎉", false, /*emoji=*/true);  // reactions only: no conversation
    const Json list = parse(run("conversations"));
    ASSERT_EQ(list.size(), 2u);
    // The conversation with the newest message comes first: hello is row 5. For ch:0 the last
    // message is "mine", row 3, because the reaction in row 4 doesn't count as one.
    EXPECT_EQ(list[0]["conv"], "dm:5");
    EXPECT_EQ(list[0]["unread"], 1);
    EXPECT_EQ(list[1]["conv"], "ch:0");
    EXPECT_EQ(list[1]["last"]["text"], "mine");
    // "one" and "two" are unread. The outgoing message and the reaction are left out, or the count
    // would be 4.
    EXPECT_EQ(list[1]["unread"], 2);
    // Left out of the list, but its rows can still be read by key.
    EXPECT_EQ(texts(run("messages", {{"conv", "dm:9"}})), std::vector<std::string>{"🎉"});

    // Members in their written order, the message's 18 keys included.
    const std::string text = run("conversations");
    // Compared as raw text, since looking members up by name wouldn't show their order. Row 5 has
    // packet id 1000 + 5, and 4294967295 is the broadcast address 0xffffffff.
    EXPECT_EQ(text.rfind(R"([{"conv":"dm:5","last":{"id":5,"conv":"dm:5","packetId":1005,)"
                         R"("fromNode":5,"toNode":4294967295,"channel":0,"text":"hello","time":)",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(R"(,"outgoing":false,"status":"received","error":null,"snr":null,)"
                        R"("rssi":null,"hops":null,"viaMqtt":false,"pki":false,"replyId":0,)"
                        R"("emoji":false},"unread":1})"),
              std::string::npos)
        << text;

    EXPECT_EQ(run("mark_read", {{"conv", "ch:0"}}), "null");
    // Still at index 1: reading a conversation doesn't move it in the list.
    EXPECT_EQ(parse(run("conversations"))[1]["unread"], 0);
    add(*store, "ch:0", "three");
    // The new message, row 7, brings ch:0 to the front. Only this one is unread, since the read
    // mark stands behind the earlier rows.
    EXPECT_EQ(parse(run("conversations"))[0]["unread"], 1);
    EXPECT_EQ(run("mark_read", {{"conv", "dm:404"}}), "null");
    // A well-formed key without messages is accepted and gets a mark of 0. Without a row the
    // helper would give -1, so this shows that the mark was stored.
    EXPECT_EQ(count(*store, "SELECT last_id FROM reads WHERE conv = 'dm:404'"), 0);
    EXPECT_TRUE(store->dirty());
    // Only conversation keys are kept; a long key is refused, and shown cut short.
    const std::int64_t reads = count(*store, "SELECT COUNT(*) FROM reads");
    // Three characters and 3145728 sevens. Messages show at most 64 characters of a key and then
    // an ellipsis: "x" and 63 characters of this text, or 64 characters of it alone.
    const std::string huge = "dm:" + std::string(3 << 20, '7');
    EXPECT_EQ(run("mark_read", {{"conv", "x" + huge}}),
              "error: Unknown conversation x" + huge.substr(0, 63) + "\u2026");
    // Channel keys end at ch:7: ch:8 is refused below, while the hint for ch:07 names ch:7 as the
    // right form.
    EXPECT_EQ(run("mark_read", {{"conv", "ch:9"}}), "error: No such channel");
    // The broadcast address has the form of a node number but is no single node, so it can't name
    // a direct conversation.
    EXPECT_EQ(run("mark_read", {{"conv", "dm:4294967295"}}),
              "error: Unknown conversation dm:4294967295");
    // A number too large for any node is no conversation either, said in a sentence.
    EXPECT_EQ(run("mark_read", {{"conv", huge}}),
              "error: Unknown conversation " + huge.substr(0, 64) + "\u2026");
    // The refused keys left no rows behind; otherwise each odd key sent by a caller would stay in
    // the table.
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM reads"), reads);

    // Pages, oldest first, reactions included.
    EXPECT_EQ(texts(run("messages", {{"conv", "ch:0"}, {"limit", 2}})),
              (std::vector<std::string>{"👍", "three"}));
    // "before" leaves out the row it names: before 4 with a limit of 2 gives rows 2 and 3, and
    // without a limit rows 1, 2 and 3. A caller pages back by passing the first id of the page it
    // has.
    EXPECT_EQ(texts(run("messages", {{"conv", "ch:0"}, {"before", 4}, {"limit", 2}})),
              (std::vector<std::string>{"two", "mine"}));
    EXPECT_EQ(texts(run("messages", {{"conv", "ch:0"}, {"before", 4}})),
              (std::vector<std::string>{"one", "two", "mine"}));
    EXPECT_EQ(run("messages", {{"conv", "ch:0"}, {"before", 1}}), "[]");
    // A limit of 0 is taken at its word and doesn't fall back to a default page size.
    EXPECT_EQ(run("messages", {{"conv", "ch:0"}, {"limit", 0}}), "[]");
    // 1000 is the largest page accepted; one more is refused and not quietly cut down.
    EXPECT_FALSE(run("messages", {{"conv", "ch:0"}, {"limit", 1000}}).starts_with("error"));
    EXPECT_EQ(run("messages", {{"conv", "ch:0"}, {"limit", 1001}}),
              "error: A page holds at most 1000 messages");
    EXPECT_EQ(run("messages", Json::object()).rfind("error: invalid args `conv`", 0), 0u);
    // The key is read as mark_read reads it.
    const struct {
        std::string conv;
        std::string error;
    } refused[] = {
        {"ch:07", "error: Unknown conversation ch:07 (its key is written ch:7)"},
        {"dm:01", "error: Unknown conversation dm:01 (its key is written dm:1)"},
        {"ch:8", "error: No such channel"},
        {"dm:0", "error: Unknown conversation dm:0"},
        {"x:1", "error: Unknown conversation x:1"},
        {"", "error: Unknown conversation "},
        {huge, "error: Unknown conversation " + huge.substr(0, 64) + "\u2026"},
    };
    // The key in the failure message is cut to 9 characters, because one of the rows holds a key
    // of 3 MiB.
    for (const auto& r : refused)
        EXPECT_EQ(run("messages", {{"conv", r.conv}}), r.error) << r.conv.substr(0, 9);
}

TEST_F(StorageCommandsTest, SearchTakesItsTextLiterally) {
    // Tab, space and the ideographic space U+3000 make a blank query. It is answered before the
    // history is looked at, while the next query, with a letter in it, needs an open one.
    EXPECT_EQ(run("search_messages", {{"query", " \t\u3000"}}), "[]");  // no store open
    EXPECT_EQ(run("search_messages", {{"query", "x"}}),
              "error: " + std::string(kHistoryNotOpenText));
    auto store = open_own();
    // The first four texts form two pairs. If the percent sign or the underscore worked as a
    // wildcard, "50%" would also find "500 units" and "a_b" would also find "axb".
    for (const char* t : {"50% off", "500 units", "a_b", "axb", "back\\slash", "HELLO there",
                          "Überall Grüße", "ΣΟΦΙΑ"})
        add(*store, "ch:0", t);
    // Contains the searched text exactly, so it would turn up in the first case if the search
    // didn't leave reactions out.
    add(*store, "ch:0", "50%", false, /*emoji=*/true);
    // The first query also shows that spaces around it are dropped. In "GRÜSSE" the double S meets
    // the ß of the stored text, which works only if both fold to ss; turning single letters to
    // lower case wouldn't match them.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {" 50% ", {"50% off"}},
        {"a_b", {"a_b"}},
        {"\\", {"back\\slash"}},
        {"hello", {"HELLO there"}},
        {"nothing", {}},
        // Case folds in every script, ß included.
        {"überall", {"Überall Grüße"}},
        {"GRÜSSE", {"Überall Grüße"}},
        {"σοφια", {"ΣΟΦΙΑ"}},
    };
    for (const auto& [query, expected] : cases)
        EXPECT_EQ(texts(run("search_messages", {{"query", query}})), expected) << query;
    // A search longer than any message is refused in a sentence, not by the database.
    EXPECT_EQ(run("search_messages", {{"query", std::string(10 << 20, 'a')}}),
              "error: A search can be at most 1000 bytes long; this one has 10485760.");
    // Exactly 1000 bytes is still accepted and simply finds nothing.
    EXPECT_EQ(run("search_messages", {{"query", std::string(1000, 'a')}}), "[]");
    for (int i = 0; i < 105; ++i) add(*store, "dm:5", "hit " + std::to_string(i));
    // 105 messages match but the answer stops at 100. The newest comes first, "hit 104", the other
    // way round from a page of messages.
    const auto hits = texts(run("search_messages", {{"query", "hit"}}));
    ASSERT_EQ(hits.size(), 100u);
    EXPECT_EQ(hits.front(), "hit 104");
}

TEST_F(StorageCommandsTest, DeleteConversationRekeysInKeyringMode) {
    auto store = open_own();
    add(*store, "ch:0", "gone");
    add(*store, "ch:0", "mine too", /*outgoing=*/true);
    add(*store, "dm:5", "kept");
    {
        auto conn = store->lock();
        // Packet 1002 is the outgoing "mine too", the second message added. This row and the read
        // mark below hang on ch:0, and the counts after the deletion check that they go with the
        // messages.
        ASSERT_TRUE(conn->run("INSERT INTO deliveries VALUES (1002, 1, 2, 0, 1, 0, 3, 0, '[]')"));
        ASSERT_TRUE(conn->run("INSERT INTO reads VALUES ('ch:0', 2)"));
    }
    // A copy of the key, kept so that the saved file can be tried with the old key after the
    // storage has moved to a new one.
    const auto old_key = history->storage->copy_key();
    ASSERT_TRUE(old_key);
    // A stray passphrase in keyring mode is no passphrase at all.
    EXPECT_EQ(run("delete_conversation", {{"conv", "ch:0"}, {"passphrase", "not a passphrase"}}),
              "null");
    EXPECT_EQ(parse(run("conversations")).size(), 1u);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages WHERE conv = 'ch:0'"), 0);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM deliveries"), 0);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM reads"), 0);
    // Saved, and sealed under a new key.
    const std::string file = read_file(history->folder / "radios" / store::store_file_name(kOwn));
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()),
                                              file.size());
    EXPECT_FALSE(vault::unseal_bytes(old_key->span(), bytes));
    EXPECT_TRUE(vault::unseal_bytes(history->storage->copy_key()->span(), bytes));
    EXPECT_NE(run("storage_status").find(R"("mode":"keyring")"), std::string::npos);
    store.reset();
    restart();
    // Opening after a restart also shows that the new key itself reached the credential store. Had
    // only the file been sealed again, the history would be lost at this point.
    auto reopened = open_own();
    EXPECT_EQ(texts(run("messages", {{"conv", "dm:5"}})), std::vector<std::string>{"kept"});
}

// The key is read as mark_read reads it; a conversation without messages is said to be
// empty. Either way nothing is saved and the storage key stays.
TEST_F(StorageCommandsTest, DeleteConversationRefusesWhatIsNoConversation) {
    auto store = open_own();
    add(*store, "ch:0", "kept");
    // Saved first, so the store starts out with no unsaved changes and the dirty() check at the
    // end can tell whether a refusal touched it.
    ASSERT_TRUE(store::store_persist(*store));
    const auto key = history->storage->copy_key();
    ASSERT_TRUE(key);
    // The long key is shown as "dm:" and 61 sevens, 64 characters in all. The last row is a proper
    // key: mark_read takes such a conversation, but deleting from it is refused as there is
    // nothing to delete.
    const std::pair<std::string, std::string> refused[] = {
        {"x:1", "Unknown conversation x:1"},
        {"", "Unknown conversation "},
        {"dm:" + std::string(3 << 20, '7'),
         "Unknown conversation dm:" + std::string(61, '7') + "\u2026"},
        {"dm:0", "Unknown conversation dm:0"},
        {"ch:9", "No such channel"},
        {"ch:00", "Unknown conversation ch:00 (its key is written ch:0)"},
        {"dm:5", "There are no messages in this conversation, so nothing was deleted."},
    };
    for (const auto& [conv, text] : refused)
        EXPECT_EQ(run("delete_conversation", {{"conv", conv}}), "error: " + text)
            << conv.substr(0, 10);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 1);
    EXPECT_FALSE(store->dirty());
    // The key would have changed if one of the refusals had gone as far as the re-keying that a
    // real deletion does.
    EXPECT_TRUE(std::equal(key->span().begin(), key->span().end(),
                           history->storage->copy_key()->span().begin()));
}

TEST_F(StorageCommandsTest, DeleteConversationNeedsThePassphrase) {
    ASSERT_EQ(run("storage_set_passphrase", {{"passphrase", kPass}}), "null");
    auto store = open_own();
    add(*store, "ch:0", "secret");
    // A missing passphrase and a wrong one get the same answer, and the message is still there
    // afterwards.
    for (const Json& args :
         {Json{{"conv", "ch:0"}}, Json{{"conv", "ch:0"}, {"passphrase", "nope nope"}}})
        EXPECT_EQ(run("delete_conversation", args),
                  "error: Wrong passphrase. Nothing was deleted.");
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(run("delete_conversation", {{"conv", "ch:0"}, {"passphrase", kPass}}), "null");
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 0);
    // The new key is wrapped under the same passphrase.
    store.reset();
    // The restart forgets the key in memory, so the unlock has to get the new one from what was
    // saved on disk.
    restart();
    EXPECT_EQ(run("storage_unlock", {{"passphrase", kPass}}), "null");
}

TEST_F(StorageCommandsTest, WipeDataClearsEveryRadioStore) {
    auto store = open_own();
    add(*store, "ch:0", "own");
    {
        auto conn = store->lock();
        // A position in a wipe of the chat group alone: it has to survive the first wipe and is
        // what the second one counts.
        ASSERT_TRUE(conn->run("INSERT INTO positions VALUES (5, 1, 1.0, 2.0, NULL, NULL)"));
    }
    {
        // A second radio's history, opened beside the current one. The block saves and closes it
        // before the wipe, so the wipe has to find it on disk.
        auto other = store::store_open(history->storage, 0xabc, clock);
        ASSERT_TRUE(other);
        add(**other, "ch:0", "other one");
        add(**other, "ch:0", "other two");
        ASSERT_TRUE(store::store_persist(**other));
    }
    const fs::path radios = history->folder / "radios";
    const std::string plain = "not a store";
    // Has the extension of a history and is sealed with the storage key, but isn't named after a
    // radio. A wipe must carry it over to the new key and not clear it or leave it unreadable.
    ASSERT_TRUE(vault::write_sealed_file(
        *history->storage, radios / "notes.vault",
        std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())));
    { std::ofstream(radios / "1.txt") << "left alone"; }

    // "location" and "chat" must both be given, as booleans. A request that lacks one or has
    // another type is refused before anything is deleted, as the full count of messages below
    // shows.
    EXPECT_EQ(run("wipe_data", {{"req", {{"chat", true}}}}),
              "error: invalid args `req` for command `wipe_data`: missing field `location`");
    EXPECT_EQ(run("wipe_data", {{"req", {{"location", true}, {"chat", "yes"}}}}),
              "error: invalid args `req` for command `wipe_data`: invalid type: string \"yes\", "
              "expected a boolean (key `chat`)");
    // Three messages: one in the open history and two in the other. "radioNodes" adds nothing here
    // because no radio is connected; with a radio that is still connecting it makes the command
    // answer with an error.
    EXPECT_EQ(
        run("wipe_data", {{"req", {{"location", false}, {"chat", true}, {"radioNodes", true}}}}),
        R"({"messages":3,"surveys":0,"positions":0})");
    // One event, for the open history alone, though the wipe cleared two.
    EXPECT_EQ(events, std::vector<std::string>{R"(history {"node":43981})"});
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM positions"), 1);
    auto other = store::store_open(history->storage, 0xabc, clock);
    ASSERT_TRUE(other) << other.message();
    EXPECT_EQ(count(**other, "SELECT COUNT(*) FROM messages"), 0);
    // Read through the storage as it is now, so the contents coming back whole mean that the file
    // moved to the new key.
    auto notes = vault::read_sealed_file(*history->storage, radios / "notes.vault");
    ASSERT_TRUE(notes && *notes);
    EXPECT_EQ(std::string((*notes)->begin(), (*notes)->end()), plain);
    EXPECT_EQ(read_file(radios / "1.txt"), "left alone");

    EXPECT_EQ(run("wipe_data", {{"req", {{"location", true}, {"chat", false}}}}),
              R"({"messages":0,"surveys":0,"positions":1})");
    // Without its key the storage is locked, and the wipe refuses before it looks at any history.
    history->storage->clear_key();
    EXPECT_EQ(run("wipe_data", {{"req", {{"location", true}, {"chat", true}}}}),
              "error: Unlock Vantrel first");
}

// A history that can't be opened (a damaged image, a damaged journal) doesn't stop the wipe
// of the others: it is removed whole, and the answer says so; the key changes all the same.
TEST_F(StorageCommandsTest, AWipeRemovesAHistoryItCantOpenAndGoesOn) {
    const fs::path radios = history->folder / "radios";
    // Three histories alike, each saved three times so that it has both an image and a journal.
    // One gets a damaged image, one a damaged journal, and 0xa3 stays whole as the one the wipe
    // must still clear.
    for (std::uint32_t node : {0xa1u, 0xa2u, 0xa3u}) {
        auto other = store::store_open(history->storage, node, clock);
        ASSERT_TRUE(other);
        add(**other, "ch:0", "one");
        ASSERT_TRUE(store::store_persist(**other));
        add(**other, "ch:0", "two");
        ASSERT_TRUE(store::store_persist(**other));  // journaled
        add(**other, "ch:0", "three");
        ASSERT_TRUE(store::store_persist(**other));
        (*other)->discard();
    }
    {
        // 0xa1's image sealed under another key; 0xa2's journal damaged in its first record.
        const std::string junk = "not a history";
        auto stranger = vault::storage_for_tests(history->folder, std::array<std::uint8_t, 32>{});
        ASSERT_TRUE(vault::write_sealed_file(
            *stranger, radios / store::store_file_name(0xa1),
            std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size())));
        std::string journal = read_file(radios / "000000a2.journal");
        // Makes sure that the byte changed next exists. Flipping its lowest bit is enough: a
        // sealed record doesn't open with even one bit changed.
        ASSERT_GT(journal.size(), 60u);
        journal[50] = static_cast<char>(journal[50] ^ 1);
        std::ofstream(radios / "000000a2.journal", std::ios::binary) << journal;
    }
    const vault::Key32 old_key = *history->storage->copy_key();
    const Json answer = parse(run("wipe_data", {{"req", {{"location", false}, {"chat", true}}}}));
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    // These are the messages of 0xa3. What the two unreadable histories held can't be counted, so
    // they appear as notes and not in the number.
    EXPECT_EQ(answer["messages"], 3);
    ASSERT_EQ(answer["notes"].size(), 2u) << answer.dump();
    EXPECT_TRUE(answer["notes"][0].get<std::string>().starts_with(
        "The history of radio !000000a1 couldn't be opened ("));
    EXPECT_TRUE(answer["notes"][1].get<std::string>().starts_with(
        "The history of radio !000000a2 couldn't be opened ("));
    // Both files of 0xa2 go, though only its journal was damaged: a history that can't be opened
    // is removed as a whole.
    for (const char* name : {"000000a1.vault", "000000a2.vault", "000000a2.journal"})
        EXPECT_FALSE(fs::exists(radios / name)) << name;
    auto cleared = store::store_open(history->storage, 0xa3, clock);
    ASSERT_TRUE(cleared) << cleared.message();
    EXPECT_EQ(count(**cleared, "SELECT COUNT(*) FROM messages"), 0);
    // The key changes even though two histories were never read, so a copy of their files made
    // earlier doesn't open with the storage's new key.
    EXPECT_NE(history->storage->copy_key()->bytes, old_key.bytes);
}

// A process ended during a whole save leaves the new image's temporary beside the history,
// a copy sealed under the key of then: the next storage open, store open, wipe or re-key
// removes it.
TEST_F(StorageCommandsTest, AWholeSavesTemporaryLeftByACrashGoesAtTheNextOpenOrWipe) {
    const fs::path radios = history->folder / "radios";
    {
        auto store = open_own();
        add(*store, "ch:0", "secret");
        ASSERT_TRUE(store::store_persist(*store));
        // Drops the store from every place the history object keeps it, so that the open_own()
        // further down really opens it from disk and doesn't hand back the one in memory.
        store->discard();
        history->store.reset();
        history->open_stores.clear();
    }
    const std::string image = read_file(radios / store::store_file_name(kOwn));
    // Writes the first half of a real image under the name of a save's temporary, as if the
    // process had ended in the middle of writing. It returns the path so that the test can see
    // whether the file goes.
    const auto crash = [&](const fs::path& folder) {
        const fs::path left = folder / ".vantrel.Ab3xYz.tmp";
        std::ofstream(left, std::ios::binary) << image.substr(0, image.size() / 2);
        return left;
    };
    fs::create_directories(history->folder / "logs");
    {
        SCOPED_TRACE("the storage's open");
        const fs::path in_radios = crash(radios);
        const fs::path in_logs = crash(history->folder / "logs");
        // Begins like a temporary but doesn't end in .tmp, so the clean-up must leave it: it goes
        // by the whole name and not by the first part.
        const fs::path other = radios / ".vantrel.notours";
        std::ofstream(other) << "x";
        restart();
        EXPECT_FALSE(fs::exists(in_radios));
        EXPECT_FALSE(fs::exists(in_logs));
        EXPECT_TRUE(fs::exists(other));
    }
    {
        SCOPED_TRACE("the store's open");
        const fs::path left = crash(radios);
        auto store = open_own();
        EXPECT_FALSE(fs::exists(left));
        SCOPED_TRACE("a wipe");
        const fs::path again = crash(radios);
        // The one message is "secret", saved at the start: the half-written temporary beside the
        // image did it no harm.
        EXPECT_EQ(run("wipe_data", {{"req", {{"location", false}, {"chat", true}}}}),
                  R"({"messages":1,"surveys":0,"positions":0})");
        EXPECT_FALSE(fs::exists(again));
    }
}

// A history that can't be opened says why: in the storage status and in the answer of every
// history command, until a history opens.
TEST_F(StorageCommandsTest, AHistoryThatCantOpenSaysWhy) {
    const fs::path own = history->folder / "radios" / store::store_file_name(kOwn);
    fs::create_directories(own.parent_path());
    const std::string junk = "not a history";
    auto stranger = vault::storage_for_tests(history->folder, std::array<std::uint8_t, 32>{});
    // Sealed under a key that isn't this storage's, so the file looks like the radio's history but
    // can't be opened.
    ASSERT_TRUE(vault::write_sealed_file(
        *stranger, own,
        std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size())));
    EXPECT_FALSE(open_radio_store(*history, kOwn));
    const std::string why =
        "Couldn't open this radio's history: Stored data couldn't be decrypted (wrong key, or the "
        "file is damaged)";
    const Json status = parse(run("storage_status"));
    EXPECT_EQ(status["error"], why) << status.dump();
    // The storage itself is fine. The error belongs to one radio's history, so the status must not
    // look as if the storage were locked.
    EXPECT_EQ(status["unlocked"], true);
    for (const auto& [name, args] :
         std::vector<std::pair<std::string, Json>>{{"conversations", Json::object()},
                                                   {"messages", {{"conv", "ch:0"}}},
                                                   {"search_messages", {{"query", "x"}}},
                                                   {"mark_read", {{"conv", "ch:0"}}}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(name, args), "error: " + why);
    }
    // The reason is tied to the connection: it is dropped when that ends and comes back with the
    // next attempt to open the same history.
    close_listening(*history, 0);  // the connection ends
    EXPECT_EQ(parse(run("storage_status"))["error"], nullptr);
    EXPECT_FALSE(open_radio_store(*history, kOwn));
    EXPECT_EQ(run("conversations"), "error: " + why);
    // A wipe that removes that history takes the reason with it.
    const Json wiped = parse(run("wipe_data", {{"req", {{"location", false}, {"chat", true}}}}));
    ASSERT_EQ(wiped["notes"].size(), 1u) << wiped.dump();
    EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(parse(run("storage_status"))["error"], nullptr);
    // Back to the plain sentence for "no history open", since the file that gave the reason is
    // gone.
    EXPECT_EQ(run("conversations"), "error: " + std::string(kHistoryNotOpenText));
    // Removes nothing when the check above held: fs::remove on a missing path returns false and
    // doesn't throw. With no file there, the open below starts a new, empty history.
    fs::remove(own);
    EXPECT_TRUE(open_radio_store(*history, kOwn));
    EXPECT_EQ(parse(run("storage_status"))["error"], nullptr);
}

TEST_F(StorageCommandsTest, AFailedNodeDatabaseResetStillReloadsThePage) {
    auto store = open_own();
    add(*store, "ch:0", "gone");
    // Connected, but without the radio's own number, so the reset of its node database can't be
    // sent.
    connect(/*own_known=*/false);
    EXPECT_EQ(
        run("wipe_data", {{"req", {{"location", true}, {"chat", true}, {"radioNodes", true}}}}),
        "error: The radio hasn't finished connecting yet");
    // The histories are cleared before the radio is asked, so the page is told to reload although
    // the command answers with an error. The error here doesn't mean that nothing was deleted.
    EXPECT_EQ(events, std::vector<std::string>{R"(history {"node":43981})"});
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(StorageCommandsTest, WipeDataNeedsThePassphrase) {
    ASSERT_EQ(run("storage_set_passphrase", {{"passphrase", kPass}}), "null");
    auto store = open_own();
    add(*store, "ch:0", "kept");
    EXPECT_EQ(run("wipe_data", {{"req", {{"location", true}, {"chat", true}}}}),
              "error: Wrong passphrase. Nothing was deleted.");
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 1);
    // The passphrase travels inside "req", unlike the one of delete_conversation, which stands
    // beside "conv".
    EXPECT_EQ(
        run("wipe_data", {{"req", {{"location", false}, {"chat", true}, {"passphrase", kPass}}}}),
        R"({"messages":1,"surveys":0,"positions":0})");
}

TEST_F(StorageCommandsTest, PanicWipeLeavesAFirstStart) {
    ASSERT_EQ(run("storage_set_passphrase", {{"passphrase", kPass}}), "null");
    auto store = open_own();
    add(*store, "ch:0", "secret");
    ASSERT_TRUE(store::store_persist(*store));
    // Keeps the old storage object alive past the wipe, so that the test can try to write through
    // it afterwards.
    const auto old_storage = history->storage;
    for (const char* folder : {"backups", "logs", "maps"}) {
        fs::create_directories(data.path() / folder / "inner");
        std::ofstream(data.path() / folder / "inner" / "file") << "x";
    }
    // One file the program made and one it didn't. The wipe goes by known names, so keep.txt must
    // still be there at the end.
    std::ofstream(data.path() / "known-boards.json") << "{}";
    std::ofstream(data.path() / "keep.txt") << "not ours to delete";

    // The storage has a passphrase and none is given: unlike wipe_data, this command doesn't ask
    // for it. The answer is a list of what didn't work, and an empty list means that nothing went
    // wrong.
    EXPECT_EQ(run("panic_wipe", {{"resetRadio", true}}),
              R"(["No radio was connected, so none was reset"])");
    EXPECT_EQ(scripts->wiped, 1);
    EXPECT_EQ(run("storage_status"), kKeyring);
    for (const char* name : {"backups", "logs", "maps", "known-boards.json"})
        EXPECT_FALSE(fs::exists(data.path() / name)) << name;
    EXPECT_TRUE(fs::exists(data.path() / "keep.txt"));
    EXPECT_FALSE(fs::exists(history->folder / "radios"));
    EXPECT_NE(read_file(history->folder / "storage.json").find("\"mode\": \"keyring\""),
              std::string::npos);

    // A holder that still had the store saves later: nothing is written back.
    add(*store, "ch:0", "late");
    // The store still belongs to the wiped storage, whose writes are now refused. If this save
    // went through, the deleted history would be back on disk.
    EXPECT_FALSE(store::store_persist(*store));
    store.reset();
    EXPECT_FALSE(fs::exists(history->folder / "radios" / store::store_file_name(kOwn)));
    // The same holds for the settings: the old storage object can't write its own storage.json
    // over the new one.
    EXPECT_EQ(vault::storage_settings_write(*old_storage).message(), vault::kStorageWipedText);
    auto fresh = open_own();
    EXPECT_EQ(count(*fresh, "SELECT COUNT(*) FROM messages"), 0);

    // "resetRadio" has to be given, so a bare call can't start a wipe by accident of a default.
    EXPECT_EQ(run("panic_wipe", Json::object()).rfind("error: invalid args `resetRadio`", 0), 0u);
    EXPECT_EQ(run("panic_wipe", {{"resetRadio", false}}), "[]");
}

// Both wipes take the logbook's files with them: wipe_data only when asked for "logs", the
// panic wipe always, after writing out (and then dropping) what was still buffered.
TEST_F(StorageCommandsTest, WipesDeleteTheLogbook) {
    auto logbook =
        std::make_shared<logbook::Logbook>([h = history] { return storage_handle(*h); }, clock);
    // Makes the logbook one of the app's states, which is where the wipe commands can reach it.
    app->states.manage(logbook);
    ASSERT_TRUE(logbook::logbook_set_enabled(*logbook, true).ok());
    logbook::logbook_append(*logbook, "radio", "kept");
    ASSERT_TRUE(logbook::logbook_flush(*logbook).ok());
    const fs::path logs = history->folder / "logs";
    ASSERT_EQ(logbook::logbook_list_files(*logbook).value().size(), 1u);

    ASSERT_EQ(run("wipe_data", {{"req", {{"location", false}, {"chat", true}}}}).find("error"),
              std::string::npos);
    EXPECT_EQ(logbook::logbook_list_files(*logbook).value().size(), 1u);
    ASSERT_EQ(run("wipe_data", {{"req", {{"location", false}, {"chat", true}, {"logs", true}}}})
                  .find("error"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(logs));

    // Not flushed, so this line is in memory alone when the wipe begins. Were it kept, the next
    // flush would bring it back into a new file after the wipe.
    logbook::logbook_append(*logbook, "radio", "buffered");
    EXPECT_EQ(run("panic_wipe", {{"resetRadio", false}}), "[]");
    EXPECT_FALSE(fs::exists(logs));
    {
        // The buffer is shared with the logbook's own work, so the test takes the same mutex to
        // look at it.
        std::lock_guard lock(logbook->mutex);
        EXPECT_TRUE(logbook->buffer.empty());
    }
}

// A chat or location wipe whose logs can't all be removed still changes the key and tells the
// page: the answer counts what was deleted and names what stays, and what stays no longer
// opens (not even a copy of it under another name).
TEST_F(StorageCommandsTest, AWipeThatCantRemoveALogFileStillChangesTheKey) {
    for (const char* group : {"chat", "location"}) {
        SCOPED_TRACE(group);
        clock->advance(std::chrono::hours(1));  // a chunk of its own
        auto logbook =
            std::make_shared<logbook::Logbook>([h = history] { return storage_handle(*h); }, clock);
        app->states.manage(logbook);
        ASSERT_TRUE(logbook::logbook_set_enabled(*logbook, true).ok());
        logbook::logbook_append(*logbook, "radio", "secret line at 52.1,5.1");
        ASSERT_TRUE(logbook::logbook_flush(*logbook).ok());
        // The chunk's id is also its file name, which is how the test finds the file it wants to
        // hold on to.
        const auto chunk = logbook::logbook_list_files(*logbook).value().at(0);
        const fs::path file = history->folder / "logs" / (std::to_string(chunk.id) + ".vault");
        auto store = open_own();
        add(*store, "ch:0", "hello");
        {
            auto conn = store->lock();
            ASSERT_TRUE(conn->run("INSERT INTO positions VALUES (5, 1, 1.0, 2.0, NULL, NULL)"));
        }
        const vault::Key32 old_key = *history->storage->copy_key();
        // Keeps the file from being removed until release(). Where the system offers no way to do
        // that, held() is false and the test is skipped, because the wipe would then meet no
        // obstacle.
        testing::Undeletable stuck(file);
        if (!stuck.held()) GTEST_SKIP() << "no way to make a file undeletable here";
        events.clear();

        const bool chat = std::string(group) == "chat";
        // Counted before the wipe and not written as a number: the first pass wipes the chat alone
        // and leaves its position behind for the second pass.
        const std::int64_t positions = count(*store, "SELECT COUNT(*) FROM positions");
        const Json answer = parse(
            run("wipe_data", {{"req", {{"location", !chat}, {"chat", chat}, {"logs", true}}}}));
        ASSERT_TRUE(answer.is_object()) << answer.dump();
        // Each pass must count its own group and report 0 for the other, so a file that stays
        // doesn't widen or shorten the wipe.
        EXPECT_EQ(answer["messages"], chat ? 1 : 0);
        EXPECT_EQ(answer["positions"], chat ? 0 : positions);
        ASSERT_EQ(answer["notes"].size(), 1u) << answer.dump();
        EXPECT_TRUE(
            answer["notes"][0].get<std::string>().starts_with("Couldn't remove " + file.string()))
            << answer.dump();
        EXPECT_EQ(events, std::vector<std::string>{R"(history {"node":43981})"});
        EXPECT_NE(history->storage->copy_key()->bytes, old_key.bytes);
        // The file is still on disk but is no longer listed as a log.
        EXPECT_TRUE(logbook::logbook_list_files(*logbook).value().empty());
        const fs::path copy = data.path() / "copy.vault";
        // The copy rules out that the name alone keeps the file from opening; its contents have to
        // be unreadable under the new key.
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        EXPECT_FALSE(vault::read_sealed_file(*history->storage, copy).ok());
        stuck.release();
        store.reset();
    }
}

// A chat or location wipe that meets a file it can't replace or remove (another radio's
// history it can open but not save, a journal of the open radio) goes on past it: every other
// history is cleared and re-keyed at once, the logs go, the key changes, and the answer names
// the file, which no longer opens.
TEST_F(StorageCommandsTest, AWipeGoesOnPastAFileItCantReplaceOrRemove) {
    const fs::path radios = history->folder / "radios";
    // One file that the wipe will find stuck, and the beginning of the note it must give. The two
    // notes differ because an image is to be replaced and a journal to be removed.
    struct Case {
        const char* name;
        fs::path stuck;
        std::string note;  // how the answer's note starts
    };
    const Case cases[] = {
        {"another radio's image", radios / store::store_file_name(0xa1),
         "The history of radio !000000a1 couldn't be cleared ("},
        {"the open radio's journal", radios / "0000abcd.journal", "Couldn't remove "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock->advance(std::chrono::hours(1));  // a log chunk of its own
        auto logbook =
            std::make_shared<logbook::Logbook>([h = history] { return storage_handle(*h); }, clock);
        app->states.manage(logbook);
        ASSERT_TRUE(logbook::logbook_set_enabled(*logbook, true).ok());
        logbook::logbook_append(*logbook, "radio", "secret line");
        ASSERT_TRUE(logbook::logbook_flush(*logbook).ok());
        auto store = open_own();
        add(*store, "ch:0", "own one");
        // The first save writes the image, the second adds to a journal. The second case needs
        // that journal to exist, which is asserted before it goes on.
        ASSERT_TRUE(store::store_persist(*store));
        add(*store, "ch:0", "own two");
        ASSERT_TRUE(store::store_persist(*store));  // journaled
        ASSERT_TRUE(fs::exists(radios / "0000abcd.journal"));
        // Two more histories: 0xa1 is the stuck one in the first case, and 0xa2 shows that the
        // wipe goes on to the files after it.
        for (std::uint32_t node : {0xa1u, 0xa2u}) {
            auto other = store::store_open(history->storage, node, clock);
            ASSERT_TRUE(other);
            add(**other, "ch:0", "theirs");
            ASSERT_TRUE(store::store_persist(**other));
        }
        const vault::Key32 old_key = *history->storage->copy_key();
        testing::Undeletable stuck(c.stuck);
        if (!stuck.held()) GTEST_SKIP() << "no way to make a file undeletable here";

        const Json answer = parse(
            run("wipe_data", {{"req", {{"location", false}, {"chat", true}, {"logs", true}}}}));
        ASSERT_TRUE(answer.is_object()) << answer.dump();
        ASSERT_EQ(answer["notes"].size(), 1u) << answer.dump();
        const std::string note = answer["notes"][0].get<std::string>();
        EXPECT_TRUE(note.starts_with(c.note)) << note;
        // The note must give the full path, so the user can find the file that stayed.
        EXPECT_NE(note.find(c.stuck.string()), std::string::npos) << note;
        EXPECT_TRUE(note.ends_with("stays under the old storage key, so it can't be read."))
            << note;
        EXPECT_NE(history->storage->copy_key()->bytes, old_key.bytes);
        EXPECT_TRUE(logbook::logbook_list_files(*logbook).value().empty());
        // Work files of the re-keying end in .rekey; one left over would mean that the change of
        // key stopped halfway.
        EXPECT_TRUE(vault::collect_files_with_extension(history->folder, "rekey").empty());
        // What was cleared opens under the new key now, empty; what stays doesn't open.
        EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 0);
        auto cleared = store::store_open(history->storage, 0xa2, clock);
        ASSERT_TRUE(cleared) << cleared.message();
        EXPECT_EQ(count(**cleared, "SELECT COUNT(*) FROM messages"), 0);
        (*cleared)->discard();
        // The check reads one whole sealed file, so it runs for the image and not for the journal.
        if (c.stuck.extension() == ".vault") {
            const fs::path copy = data.path() / "copy.vault";
            fs::copy_file(c.stuck, copy, fs::copy_options::overwrite_existing);
            EXPECT_FALSE(vault::read_sealed_file(*history->storage, copy).ok());
        }
        // The order matters: the file is released first, then the stores let go, and only then the
        // folder is removed, so that the second case starts without files from the first.
        stuck.release();
        store.reset();
        history->store.reset();
        history->open_stores.clear();
        fs::remove_all(radios);
    }
}

// A panic wipe that can't remove a file still ends with a new storage that works, now and
// after a restart, and names the file it left (sealed under the key that is gone).
TEST_F(StorageCommandsTest, APanicWipeThatCantRemoveAFileStillLeavesWorkingStorage) {
    auto logbook =
        std::make_shared<logbook::Logbook>([h = history] { return storage_handle(*h); }, clock);
    app->states.manage(logbook);
    ASSERT_TRUE(logbook::logbook_set_enabled(*logbook, true).ok());
    logbook::logbook_append(*logbook, "radio", "secret line at 52.1,5.1");
    ASSERT_TRUE(logbook::logbook_flush(*logbook).ok());
    const auto chunk = logbook::logbook_list_files(*logbook).value().at(0);
    const fs::path file = history->folder / "logs" / (std::to_string(chunk.id) + ".vault");
    // The bytes as they were before the wipe, to compare with the file that stays behind.
    const std::string sealed = read_file(file);
    testing::Undeletable stuck(file);
    if (!stuck.held()) GTEST_SKIP() << "no way to make a file undeletable here";

    const Json problems = parse(run("panic_wipe", {{"resetRadio", false}}));
    ASSERT_EQ(problems.size(), 1u) << problems.dump();
    EXPECT_TRUE(problems[0].get<std::string>().starts_with("Couldn't remove " + file.string()))
        << problems.dump();
    // The first round uses the storage the wipe made, the second what a new start finds on disk.
    // Each opens a history, saves to it and writes the settings, so a storage that exists but
    // can't be written would show.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "after the wipe" : "after a restart");
        EXPECT_EQ(run("storage_status"), kKeyring);
        auto store = open_own();
        ASSERT_TRUE(store);
        add(*store, "ch:0", "after");
        EXPECT_TRUE(store::store_persist(*store));
        EXPECT_TRUE(vault::storage_set_keep_logs(*history->storage, true));
        // The file left behind doesn't open under the new key, and the logbook doesn't list it.
        EXPECT_EQ(read_file(file), sealed);
        EXPECT_FALSE(vault::read_sealed_file(*history->storage, file).ok());
        // A new logbook with no memory of the earlier files, so its empty list comes from what it
        // finds in the folder.
        logbook::Logbook now([h = history] { return storage_handle(*h); }, clock);
        EXPECT_TRUE(logbook::logbook_list_files(now).value().empty());
        store.reset();
        restart();
    }
}

// A panic wipe that can't remove the key file says that the old key is still there, and the
// new storage never takes that key: its own goes to the keyring or a key file beside the old
// one, now, after a restart, and after a restart that finds no storage.json.
TEST_F(StorageCommandsTest, APanicWipeThatCantRemoveTheKeyFileNeverReusesTheOldKey) {
    for (const bool keyring : {false, true}) {
        SCOPED_TRACE(keyring ? "the new key goes to the keyring" : "no keyring");
        stop();
        fs::remove_all(data.path() / "history");
        // Set before start(), while the history folder is gone: the storage is then made anew and
        // has to put its key in storage.key, the file this test needs.
        creds->set_unavailable(true);  // the old storage keeps its key in a file
        start();
        const fs::path key_file = history->folder / "storage.key";
        ASSERT_TRUE(fs::exists(key_file));
        {
            auto other = store::store_open(history->storage, 0x777, clock);
            ASSERT_TRUE(other);
            add(**other, "ch:0", "secret");
            ASSERT_TRUE(store::store_persist(**other));
        }
        const fs::path image = history->folder / "radios" / store::store_file_name(0x777);
        const vault::Key32 old_key = *history->storage->copy_key();
        // Both are held: the key file and a history sealed with that key. Together they are the
        // one case in which leftovers can still be read, and the second sentence of the answer has
        // to say so.
        testing::Undeletable stuck_key(key_file);
        testing::Undeletable stuck_image(image);
        if (!stuck_key.held() || !stuck_image.held())
            GTEST_SKIP() << "no way to make a file undeletable here";
        // From here the credential store is there or not, as the pass asks, which decides where
        // the new storage can put its key.
        creds->set_unavailable(!keyring);

        const Json problems = parse(run("panic_wipe", {{"resetRadio", false}}));
        EXPECT_EQ(
            problems,
            Json({"Couldn't remove " + image.string() +
                      " (Operation not permitted). It stays under the old storage key.",
                  "The old storage key couldn't be removed and is still in " + key_file.string() +
                      ", so what the wipe couldn't remove can still be read with it: "
                      "remove it yourself."}))
            << problems.dump();
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round == 0   ? "after the wipe"
                         : round == 1 ? "after a restart"
                                      : "after a restart without storage.json");
            ASSERT_TRUE(history->storage) << history->last_error.value_or("");
            EXPECT_NE(history->storage->copy_key()->bytes, old_key.bytes);
            EXPECT_FALSE(vault::read_sealed_file(*history->storage, image).ok());
            auto fresh = open_own();
            ASSERT_TRUE(fresh);
            // Each round saves one message, so round 0 finds none, round 1 finds one and round 2
            // two. The growing count shows that each start takes up the same new key; with
            // another, the history wouldn't open.
            EXPECT_EQ(count(*fresh, "SELECT COUNT(*) FROM messages"), round);
            add(*fresh, "ch:0", "after");
            EXPECT_TRUE(store::store_persist(*fresh).ok());
            fresh.reset();
            if (round == 1) {
                // Stopped before the settings file is taken away, so nothing writes it again. The
                // restart below stops once more, which does nothing on pointers that are already
                // empty.
                stop();
                ASSERT_TRUE(fs::remove(data.path() / "history" / vault::kSettingsFile));
            }
            restart();
        }
        stuck_key.release();
        stuck_image.release();
    }
}

// A panic wipe that can make no new storage at all (no keyring, and the old key file and every
// other name for one stuck) leaves no storage, and no later start takes the old key: not while
// every name is taken, nor once one is free again.
TEST_F(StorageCommandsTest, APanicWipeThatCanMakeNoStorageNeverReusesTheOldKey) {
    stop();
    fs::remove_all(data.path() / "history");
    creds->set_unavailable(true);
    start();
    const fs::path folder = history->folder;
    const vault::Key32 old_key = *history->storage->copy_key();
    std::vector<std::unique_ptr<testing::Undeletable>> stuck;
    stuck.push_back(std::make_unique<testing::Undeletable>(folder / "storage.key"));
    // The names storage-2.key to storage-9.key, eight files, are the others a new key could go to.
    // With storage.key that makes nine files held, so no name is left.
    for (int n = 2; n <= 9; ++n) {
        const fs::path other = folder / ("storage-" + std::to_string(n) + ".key");
        std::ofstream(other) << "not a key";
        stuck.push_back(std::make_unique<testing::Undeletable>(other));
    }
    for (const auto& file : stuck)
        if (!file->held()) GTEST_SKIP() << "no way to make a file undeletable here";

    const std::string none = "The old storage key file " + (folder / "storage.key").string() +
                             " couldn't be removed, so no new storage was made: remove it, then "
                             "start Vantrel again";
    const Json problems = parse(run("panic_wipe", {{"resetRadio", false}}));
    // Searched for in the whole answer, since the list may name other things that couldn't be
    // removed as well.
    EXPECT_NE(problems.dump().find(none), std::string::npos) << problems.dump();
    EXPECT_FALSE(history->storage);
    // The start has to refuse too: the old key file is still readable, and taking it would bring
    // back the key the wipe was meant to end.
    restart();
    EXPECT_FALSE(history->storage);
    EXPECT_EQ(history->last_error.value_or(""), none);

    for (auto& file : stuck) file->release();
    // Frees the eight other names but leaves storage.key where it is, so the next start has both
    // the old key and room for a new one.
    for (int n = 2; n <= 9; ++n) fs::remove(folder / ("storage-" + std::to_string(n) + ".key"));
    restart();  // the old key file is still there, and now a name is free
    ASSERT_TRUE(history->storage) << history->last_error.value_or("");
    EXPECT_NE(history->storage->copy_key()->bytes, old_key.bytes);
    // The new key goes to the first free name beside the old file, and the last restart shows that
    // later starts keep to it.
    EXPECT_TRUE(fs::exists(folder / "storage-2.key"));
    restart();
    ASSERT_TRUE(history->storage) << history->last_error.value_or("");
    EXPECT_NE(history->storage->copy_key()->bytes, old_key.bytes);
}

// Every wipe that takes the location group ends the running survey and turns the position
// sources off before it deletes: after it no heard packet becomes a sample, and a fix pushed
// late is dropped.
TEST_F(StorageCommandsTest, WipesStopTheSurveyAndThePositionSources) {
    // The real position and survey states, with empty event sinks as this test looks at no events.
    // They are handed to the app below, so that the wipe commands can find and stop them.
    auto positions = std::make_shared<position::PositionState>(EventSink{}, std::nullopt, clock,
                                                               io.get_executor());
    auto surveys = std::make_shared<survey::SurveyState>(zozi, positions, std::nullopt, EventSink{},
                                                         clock, io.get_executor());
    app->states.manage(positions);
    app->states.manage(surveys);
    // Pushes a fix as the computer's own source would, before the wipe to give the survey a place
    // and after it as the late one.
    const auto fix = [&] {
        position::Fix f;
        f.source = position::PositionSource::computer;
        f.time = clock->unix_ms();
        f.lat = 52.5;
        f.lon = 13.4;
        position::set_fix(*positions, std::move(f));
    };
    const Json heard = {{"from", 0x1234}, {"snr", 1.5}};
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"wipe_data", {{"req", {{"location", true}, {"chat", false}}}}},
             {"panic_wipe", {{"resetRadio", false}}}}) {
        SCOPED_TRACE(name);
        auto store = open_own();
        ASSERT_TRUE(position::position_set(positions, position::PositionSource::computer, true,
                                           std::nullopt, std::nullopt));
        fix();
        ASSERT_TRUE(survey::survey_start(surveys, survey::SurveyKind::wardrive, "w", std::nullopt));
        survey::record_survey_sample(*surveys, heard);
        // Proves that samples are recorded at all before the wipe; without that, the unchanged
        // count later would say nothing. In the second pass a count of 1 also shows that the first
        // wipe removed the earlier sample.
        ASSERT_EQ(count(*store, "SELECT COUNT(*) FROM survey_samples WHERE lat = 52.5"), 1);

        ASSERT_EQ(run(name, args).find("error"), std::string::npos);
        // Taken after the wipe and compared with itself, not with 0: the panic wipe replaces the
        // storage, and what the store held here still contains isn't the question. What matters is
        // that the late fix and packet add nothing.
        const std::int64_t samples = count(*store, "SELECT COUNT(*) FROM survey_samples");
        fix();
        survey::record_survey_sample(*surveys, heard);
        EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM survey_samples"), samples);
        EXPECT_FALSE(survey::survey_status_snapshot(*surveys).active);
        EXPECT_FALSE(position::current_fix(*positions));
        const auto status = position::position_status_snapshot(*positions);
        EXPECT_FALSE(status.active);
        // No source may stay switched on or keep its last fix, since a kept fix would give the
        // next sample a place.
        for (const auto& slot : status.sources) EXPECT_FALSE(slot.on || slot.fix);
        EXPECT_TRUE(status.recording.empty());
    }
}

}  // namespace
}  // namespace vantrel::zozi
