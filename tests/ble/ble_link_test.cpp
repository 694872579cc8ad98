/*
 * Runs ble_connect, ble_first_adapter and the tasks of an open link against a fake central, on a
 * manual clock that moves only when a test runs it. A test scripts the fake peripheral or adapter,
 * spawns the call, advances time and then compares results and call counts. In an open link, a
 * FromRadio-ready notification, a confirmed write or the idle wait wakes the reader, which turns
 * characteristic values into items on the handle's queue. A link that was opened has to be closed
 * before its Rig goes away, so that its tasks can end.
 */
#include <gtest/gtest.h>

#include "ble_rig.h"
#include "proto/codec.h"

namespace vantrel::ble {
namespace {

using namespace testing;
using link::LinkItem;
using namespace std::chrono_literals;

// Expected only after a refused connect. The timeout text comes without it, and a failed subscribe
// has its own pairing text.
const std::string kPinHint =
    ". If the radio shows a PIN, pair it in your system's Bluetooth settings first (the default "
    "PIN is 907218).";

// Each case checks the message as well as how often the peripheral was asked to connect and
// disconnect. Giving up on a slow attempt costs one disconnect, a refused attempt costs none, and
// a peripheral that is already connected is used without a connect call.
TEST(BleConnect, ConnectsWithinTwentySecondsAndGivesUpAfter) {
    struct Case {
        const char* what;
        runtime::Duration delay;
        std::optional<std::string> error;
        bool already_connected;
        std::string expected;  // empty: success
        int connects, disconnects;
    };
    const Case cases[] = {
        {"19 s", 19s, {}, false, "", 1, 0},
        {"past 20 s", 25s, {}, false, "Timed out connecting over Bluetooth", 1, 1},
        {"refused", 1s, "Authentication failed", false,
         "Bluetooth connection failed: Authentication failed" + kPinHint, 1, 0},
        {"already connected", 0s, {}, true, "", 0, 0},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto p = rig.radio();
        p->connect_delay = c.delay;
        p->connect_error = c.error;
        p->connected = c.already_connected;
        rig.adapter->add_known(p);
        auto h = rig.start_connect();
        // The clock stops at 20 s even for the 25 s delay, so that case passes only if the connect
        // gives up by then without waiting for the peripheral's answer.
        rig.run_for(c.delay > 20s ? 20s : c.delay);
        ASSERT_TRUE(h.finished()) << c.what;
        // take() wraps the task's outcome around the connect's own Result. The star removes the
        // outer layer, and r is what ble_connect returned.
        auto r = *rig.take(h);
        EXPECT_EQ(r.ok() ? "" : r.message(), c.expected) << c.what;
        EXPECT_EQ(p->connect_calls, c.connects) << c.what;
        // Counted before close(), because stopping a link disconnects the peripheral too.
        EXPECT_EQ(p->disconnect_calls, c.disconnects) << c.what;
        if (r.ok()) rig.close(*r, *p);
        rig.run_for(10s);  // the abandoned attempt ends; no second one starts
        EXPECT_EQ(p->connect_calls, c.connects) << c.what;
    }
}

// A radio the adapter already knows is used without a scan. Otherwise one scan runs and the list
// is looked at every 500 ms, up to 16 times, which makes 8000 ms. The scan must be off again
// whether or not the radio was found.
TEST(BleConnect, FindsTheRadioKnownOrWhileScanning) {
    struct Case {
        const char* what;
        std::string id;
        std::optional<runtime::Duration> advertises_from;  // none: known before
        bool found;
        int scans;
        runtime::Duration took;
    };
    // Advertising from 1200 ms misses the look at 1000 ms and is seen at 1500 ms. Advertising from
    // 8100 ms comes after the last look at 8000 ms. Ids are compared exactly, so the lower-case
    // one runs through all the looks although the radio is known.
    const Case cases[] = {
        {"known from an earlier scan", kRadioId, std::nullopt, true, 0, 0ms},
        {"shows on the third look", kRadioId, 1200ms, true, 1, 1500ms},
        {"on the 16th look", kRadioId, 8000ms, true, 1, 8000ms},
        {"only after the 16th look", kRadioId, 8100ms, false, 1, 8000ms},
        {"id in lower case", "0a:1b:2c:3d:4e:5f", std::nullopt, false, 1, 8000ms},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto p = rig.radio();
        const auto start = rig.clock->now();
        if (c.advertises_from)
            rig.adapter->add_advertising(p, start + *c.advertises_from);
        else
            rig.adapter->add_known(p);
        auto h = rig.start_connect(c.id);
        runtime::Duration took{};
        // Steps of 100 ms give the exact time of each look. A known radio is found during
        // start_connect(), so the loop doesn't run and took stays 0.
        while (!h.finished() && took < 20s) {
            rig.run_for(100ms);
            took += 100ms;
        }
        auto r = *rig.take(h);
        EXPECT_EQ(r.ok(), c.found) << c.what;
        if (!c.found) {
            EXPECT_EQ(r.message(), "That radio isn't in Bluetooth range any more") << c.what;
        }
        EXPECT_EQ(rig.adapter->scans_started, c.scans) << c.what;
        EXPECT_FALSE(rig.adapter->scanning) << c.what;
        EXPECT_EQ(took, c.took) << c.what;
        if (r.ok()) rig.close(*r, *p);
    }
}

// Every failure here comes after the connection is up, so ble_connect has to undo its own work:
// disconnect if it made the connection, and end the tasks it had started.
TEST(BleConnect, RefusalsAfterOurConnectLeaveNoConnectionUp) {
    struct Case {
        const char* what;
        std::function<void(FakeBlePeripheral&)> script;
        std::string expected;
    };
    // The erase positions rely on the order in which Rig::radio() fills gatt: ToRadio first,
    // FromRadio second, FromRadio-ready third.
    const Case cases[] = {
        {"discovery fails",
         [](FakeBlePeripheral& p) { p.discover_error = "GATT discovery failed"; },
         "GATT discovery failed"},
        {"no FromRadio-ready", [](FakeBlePeripheral& p) { p.gatt.erase(p.gatt.begin() + 2); },
         "This Bluetooth device doesn't offer the Meshtastic service"},
        {"no ToRadio", [](FakeBlePeripheral& p) { p.gatt.erase(p.gatt.begin()); },
         "This Bluetooth device doesn't offer the Meshtastic service"},
        {"subscribe fails",
         [](FakeBlePeripheral& p) { p.subscribe_errors[kFromRadioReady.text()] = "Not paired"; },
         "Couldn't subscribe to the radio (Not paired). It may need pairing: the default PIN is "
         "907218."},
        {"no notification stream",
         [](FakeBlePeripheral& p) { p.notifications_error = "Notify failed"; }, "Notify failed"},
    };
    for (bool already : {false, true}) {
        for (const auto& c : cases) {
            Rig rig;
            auto p = rig.radio();
            p->connected = already;
            c.script(*p);
            rig.adapter->add_known(p);
            auto r = rig.connect();
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.message(), c.expected) << c.what;
            // Only a connection that we made is taken down again.
            EXPECT_EQ(p->disconnect_calls, already ? 0 : 1) << c.what << " already=" << already;
            // An idle reader reads once per 2 s, so a reader left running would show up in
            // read_calls within these 4 s.
            rig.run_for(4s);
            EXPECT_TRUE(p->writes.empty());
            EXPECT_EQ(p->read_calls, 0) << c.what;  // started tasks ended without reading
        }
    }
}

// The same Rig serves three connects in a row, which works only because a failed adapter lookup
// isn't kept.
TEST(BleConnect, AdapterFailuresAreTheConnectError) {
    Rig rig;
    rig.central->adapter_list.clear();
    auto r = rig.connect();
    EXPECT_EQ(r.message(), "No Bluetooth adapter found on this computer");
    rig.adapter->list_error = "org.bluez.Error.NotReady";
    rig.central->adapter_list = {rig.adapter};
    EXPECT_EQ(rig.connect().message(), "org.bluez.Error.NotReady");
    rig.adapter->list_error.reset();
    // No radio was added to the adapter, so listing succeeds without a match and the connect goes
    // on to start a scan, which is refused.
    rig.adapter->start_scan_error = "Operation already in progress";
    EXPECT_EQ(rig.connect().message(), "Operation already in progress");
}

TEST(BleFirstAdapter, KeepsTheFirstSuccessAndRetriesAfterAFailure) {
    Rig rig;
    auto second = std::make_shared<FakeBleAdapter>(*rig.clock);
    rig.central->error = "The system bus is not available";
    rig.central->delay = 1s;
    // Two callers at once: the first lookup fails, the waiting one makes its own attempt.
    auto a = runtime::spawn(rig.io.get_executor(), ble_first_adapter(rig.env));
    auto b = runtime::spawn(rig.io.get_executor(), ble_first_adapter(rig.env));
    rig.run_for(900ms);
    EXPECT_EQ(rig.central->calls, 1);  // one lookup at a time
    rig.run_for(100ms);
    // b's lookup has already begun at this point. The fake applies its error and list when the
    // delay ends, so b gets the new values.
    rig.central->error.reset();
    rig.central->adapter_list = {rig.adapter, second};
    rig.run_for(1s);
    ASSERT_TRUE(a.finished() && b.finished());
    EXPECT_EQ(rig.take(a)->message(), "The system bus is not available");
    EXPECT_EQ(**rig.take(b), rig.adapter);
    EXPECT_EQ(rig.central->calls, 2);
    // Kept: later callers get it at once.
    auto c = runtime::spawn(rig.io.get_executor(), ble_first_adapter(rig.env));
    // Only a poll, with the clock still: a fresh lookup would need the 1 s delay, so c can finish
    // here only with the kept adapter.
    rig.poll();
    EXPECT_EQ(**rig.take(c), rig.adapter);
    EXPECT_EQ(rig.central->calls, 2);
}

// a holds the lookup while b and c queue behind it. With b aborted, a's failure has to pass the
// turn to c, and the two calls counted at the end are those of a and c.
TEST(BleFirstAdapter, ACancelledWaiterLeavesTheQueue) {
    Rig rig;
    rig.central->delay = 1s;
    auto a = runtime::spawn(rig.io.get_executor(), ble_first_adapter(rig.env));
    auto b = runtime::spawn(rig.io.get_executor(), ble_first_adapter(rig.env));
    auto c = runtime::spawn(rig.io.get_executor(), ble_first_adapter(rig.env));
    rig.poll();
    b.abort();
    rig.central->error = "busy";
    rig.run_for(1s);  // a fails; c (not the cancelled b) makes the next attempt
    rig.central->error.reset();
    rig.run_for(1s);
    ASSERT_TRUE(a.finished() && b.finished() && c.finished());
    EXPECT_FALSE(rig.take(b).ok());  // aborted
    EXPECT_EQ(rig.take(a)->message(), "busy");
    EXPECT_EQ(**rig.take(c), rig.adapter);
    EXPECT_EQ(rig.central->calls, 2);
}

// A connected link with its scripted radio. Values put in waiting are handed out one per read, and
// an empty queue gives empty reads. The destructor closes the link while rig and p still exist,
// since members are destroyed after its body.
struct OpenLink {
    Rig rig;
    std::shared_ptr<FakeBlePeripheral> p;
    std::shared_ptr<std::deque<BleBytes>> waiting = std::make_shared<std::deque<BleBytes>>();
    link::LinkHandle h;

    explicit OpenLink(std::optional<std::uint8_t> log_props = platform::kBleNotify) {
        p = rig.radio(kRadioId, log_props);
        serve_reads(*p, waiting);
        rig.adapter->add_known(p);
        auto r = rig.connect();
        // EXPECT, because gtest's ASSERT macros can't be used in a constructor.
        EXPECT_TRUE(r.ok()) << r.message();
        h = std::move(*r);
    }
    ~OpenLink() { rig.close(h, *p); }
};

// Time and level are set but don't appear in the console line, which is made from source and
// message alone.
BleBytes log_record(std::string source, std::string message) {
    proto::LogRecord rec;
    rec.source = std::move(source);
    rec.message = std::move(message);
    rec.time = 12;
    rec.level = 20;
    return proto::encode_log_record(rec);
}

// The log characteristic is optional: without it, or without its notify property, the connect
// still succeeds and log notifications yield no lines.
TEST(BleLink, LogNotificationsBecomeConsoleLines) {
    struct Case {
        const char* what;
        std::optional<std::uint8_t> log_props;
        bool lines;
    };
    const Case cases[] = {
        {"notify", platform::kBleNotify, true},
        {"log characteristic without notify", platform::kBleRead, false},
        {"no log characteristic", std::nullopt, false},
    };
    for (const auto& c : cases) {
        OpenLink l(c.log_props);
        l.p->notify(kLogRecord, log_record("GPS", "fix"));
        l.p->notify(kLogRecord, BleBytes{0xFF, 0xFF, 0xFF});  // not a record: dropped
        l.p->notify(kLogRecord, log_record("", ""));
        l.rig.poll();
        std::vector<LinkItem> expected;
        if (c.lines) expected = {LinkItem::line("GPS | fix"), LinkItem::line(" | ")};
        EXPECT_EQ(drain(l.h.items), expected) << c.what;
        const bool subscribed = std::find(l.p->subscribed.begin(), l.p->subscribed.end(),
                                          kLogRecord) != l.p->subscribed.end();
        EXPECT_EQ(subscribed, c.lines) << c.what;
    }
}

TEST(BleLink, EachWakeUpDrainsFromRadioUntilAnEmptyRead) {
    OpenLink l;
    l.rig.poll();
    EXPECT_EQ(l.p->read_calls, 0);  // the first read waits for a wake-up
    l.rig.run_for(2s);
    EXPECT_EQ(l.p->read_calls, 1);  // idle: one read per 2 s, nothing delivered
    EXPECT_TRUE(drain(l.h.items).empty());

    *l.waiting = {{1}, {2, 2}, {3, 3, 3}};
    l.p->notify(kFromRadioReady, {0x07});
    l.rig.poll();
    EXPECT_EQ(drain(l.h.items),
              (std::vector<LinkItem>{LinkItem::frame({1}), LinkItem::frame({2, 2}),
                                     LinkItem::frame({3, 3, 3})}));
    // The total includes the idle read from before: 1 + 3 values + 1 empty read = 5.
    EXPECT_EQ(l.p->read_calls, 5);  // three values and the empty read

    // A notification during a pass gives one more pass after it.
    int reads = 0;
    // Replaces the handler that serves waiting. The first read notifies while the pass is still
    // running, and that wake-up must not be lost.
    l.p->on_read = [&](const platform::BleUuid&) -> Result<BleBytes> {
        if (++reads == 1) {
            l.p->notify(kFromRadioReady, {});
            return BleBytes{9};
        }
        return BleBytes{};
    };
    l.p->notify(kFromRadioReady, {});
    l.rig.poll();
    EXPECT_EQ(reads, 3);  // 9, empty; then the second pass: empty
    EXPECT_EQ(drain(l.h.items), (std::vector<LinkItem>{LinkItem::frame({9})}));
}

// No FromRadio-ready notification is sent and the clock stands still, so only the confirmed writes
// can have woken the reader.
TEST(BleLink, WritesEachMessageWholeAndWakesTheReader) {
    OpenLink l;
    BleBytes big(600, 0xAB);
    *l.waiting = {{0x42}};
    l.h.writer.send(big);
    l.h.writer.send({1, 2, 3});
    l.rig.poll();
    EXPECT_EQ(l.p->writes, (std::vector<BleBytes>{big, {1, 2, 3}}));  // unframed, unsplit
    EXPECT_EQ(drain(l.h.items), (std::vector<LinkItem>{LinkItem::frame({0x42})}));
    // The first pass reads 0x42 and then an empty value, the second only an empty value: 2 + 1 =
    // 3.
    EXPECT_EQ(l.p->read_calls, 3);  // one pass per confirmed write
}

TEST(BleLink, AWriteFailureClosesTheLinkWithItsReason) {
    OpenLink l;
    l.p->on_write = [](const platform::BleUuid&, const BleBytes&) {
        return Status(fail("Not connected"));
    };
    l.h.writer.send({1});
    l.h.writer.send({2});
    l.rig.poll();
    EXPECT_EQ(drain(l.h.items),
              (std::vector<LinkItem>{LinkItem::closed("Bluetooth write failed: Not connected")}));
    // The second message is never tried once the first has failed.
    EXPECT_EQ(l.p->writes.size(), 1u);
    // The reader goes on until the owner stops the link.
    *l.waiting = {{5}};
    l.p->notify(kFromRadioReady, {});
    l.rig.poll();
    EXPECT_EQ(drain(l.h.items), (std::vector<LinkItem>{LinkItem::frame({5})}));
}

// The idle read after 2 s meets the error, so a lost connection is noticed without any
// notification.
TEST(BleLink, AReadFailureClosesTheLink) {
    OpenLink l;
    l.p->on_read = [](const platform::BleUuid&) -> Result<BleBytes> {
        return fail("Software caused connection abort");
    };
    l.rig.run_for(2s);
    EXPECT_EQ(drain(l.h.items),
              (std::vector<LinkItem>{LinkItem::closed(
                  "Bluetooth connection lost: Software caused connection abort")}));
    EXPECT_EQ(l.p->disconnect_calls, 0);
}

// The stop flag is checked at a wake-up, not between the reads of a pass. A normal stop ends with
// a closed item that carries no reason.
TEST(BleLink, StoppingFinishesThePassThenDisconnects) {
    OpenLink l;
    *l.waiting = {{1}, {2}};
    l.h.stop->store(true);
    l.p->notify(kFromRadioReady, {});  // this wake-up sees the stop flag first
    l.rig.poll();
    EXPECT_EQ(l.p->disconnect_calls, 1);
    EXPECT_EQ(drain(l.h.items), (std::vector<LinkItem>{LinkItem::closed()}));
    EXPECT_EQ(l.p->read_calls, 0);

    // Here the flag is set in the middle of a pass. Reads 1 to 3 still deliver their values, the
    // fourth is empty and ends the pass, and the next idle wake-up sees the flag and disconnects.
    OpenLink busy;
    busy.rig.poll();
    int reads = 0;
    busy.p->on_read = [&](const platform::BleUuid&) -> Result<BleBytes> {
        if (++reads == 2) busy.h.stop->store(true);  // set during the pass
        return reads <= 3 ? BleBytes{static_cast<std::uint8_t>(reads)} : BleBytes{};
    };
    busy.p->notify(kFromRadioReady, {});
    busy.rig.poll();
    EXPECT_EQ(busy.p->disconnect_calls, 0);  // the pass goes on to its empty read
    busy.rig.run_for(2s);
    EXPECT_EQ(busy.p->disconnect_calls, 1);
    EXPECT_EQ(drain(busy.h.items),
              (std::vector<LinkItem>{LinkItem::frame({1}), LinkItem::frame({2}),
                                     LinkItem::frame({3}), LinkItem::closed()}));
}

}  // namespace
}  // namespace vantrel::ble
