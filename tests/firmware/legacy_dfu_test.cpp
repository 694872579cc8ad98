// The legacy DFU client against the simulated bootloader behind the fake central, on the manual
// clock: whole transfers, every answer the bootloader can give, hang-ups, silences and the
// answer to the image that overtakes the last receipt.
#include "firmware/legacy_dfu.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ble/ble_rig.h"
#include "firmware/dfu_bootloader_sim.h"

namespace vantrel::firmware {
namespace {

using namespace std::chrono_literals;
using ble::testing::Rig;
using platform::BleAddress;
using platform::BleBytes;
using platform::FakeBlePeripheral;
using testing::DfuBootloaderSim;

// One above 0A:1B:2C:3D:4E:5F, the radio address that the last search test uses for its
// address-plus-one case; the two have to stay neighbours.
const std::string kBootloaderId = "0A:1B:2C:3D:4E:60";

// The 12-byte init packet fits one 20-byte write. The image bytes are i * 7 + 3 cut to 8 bits; as
// 7 is odd, the pattern repeats only after 256 bytes, so a lost packet or two neighbours swapped
// change the image that the tests compare.
DfuPackage package_of(std::size_t image_bytes) {
    DfuPackage p;
    p.init_packet = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    p.application_image.resize(image_bytes);
    for (std::size_t i = 0; i < image_bytes; ++i)
        p.application_image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return p;
}

// Flattens a progress report to text, so that a whole transfer can be compared as one list. What
// is none of the three kinds tested for reads as "verifying", so a new kind of progress needs its
// own line here.
std::string describe(const DfuProgress& p) {
    if (std::holds_alternative<DfuConnecting>(p)) return "connecting";
    if (std::holds_alternative<DfuErasing>(p)) return "erasing";
    if (const auto* s = std::get_if<DfuSending>(&p)) return fmt::format("{}/{}", s->sent, s->total);
    return "verifying";
}

// One transfer on the manual clock. The member order matters: the peripheral takes the rig's clock
// and the simulator takes the peripheral, so each is built after what it uses. The progress
// callback keeps `this`, so the object has to stay in place while its task runs.
struct Transfer {
    Rig rig;
    std::shared_ptr<FakeBlePeripheral> p =
        std::make_shared<FakeBlePeripheral>(*BleAddress::parse(kBootloaderId), *rig.clock);
    DfuBootloaderSim sim{*p};
    std::vector<std::string> progress;

    // Runs the transfer until it ends, moving the clock by `step` for at most `within`.
    Status run(const DfuPackage& package, runtime::Duration within = 10s,
               runtime::Duration step = 100ms) {
        auto h = start(package);
        // With the default values this makes at most 100 steps of 100 ms. A test whose expected
        // end lies later on the clock must pass a longer `within`, or it gets "still running" in
        // place of the transfer's own message.
        for (runtime::Duration t{}; t < within && !h.finished(); t += step) rig.run_for(step, step);
        if (!h.finished()) return fail("still running");
        // The dereference takes off the join's wrapper and leaves the transfer's own Status, which
        // may still be a failure.
        return *rig.take(h);
    }
    runtime::JoinHandle<Status> start(const DfuPackage& package) {
        auto h = runtime::spawn(
            rig.io.get_executor(),
            run_legacy_dfu(rig.env, p, package,
                           [this](const DfuProgress& d) { progress.push_back(describe(d)); }),
            "dfu");
        // Lets the task run to its first wait without moving the clock, so the time limits that
        // the tests measure count from here.
        rig.poll();
        return h;
    }
};

// Checks everything the simulator saw of a good transfer: the order of the requests, the bytes,
// the packet count and the connection calls. The two sizes differ in whether the packet count is a
// multiple of ten.
TEST(LegacyDfu, SendsTheImageInTwentyBytePacketsWithReceiptsEveryTen) {
    struct Case {
        std::size_t bytes;
        std::size_t packets;
        std::vector<std::string> progress;
    };
    // 1030 bytes are 51 packets of 20 and one of 10. Receipts come after packets 10 to 50, thus at
    // 200 to 1000 bytes, and the last two packets get none; 1030/1030 is the report at the end.
    // 2000 bytes are exactly 100 packets, so the tenth receipt falls on the end too and 2000/2000
    // is reported twice.
    const Case cases[] = {
        {1030,
         52,
         {"connecting", "erasing", "200/1030", "400/1030", "600/1030", "800/1030", "1000/1030",
          "1030/1030", "verifying"}},
        // The last packet is a tenth: its receipt is awaited too.
        {2000,
         100,
         {"connecting", "erasing", "200/2000", "400/2000", "600/2000", "800/2000", "1000/2000",
          "1200/2000", "1400/2000", "1600/2000", "1800/2000", "2000/2000", "2000/2000",
          "verifying"}},
    };
    for (const auto& c : cases) {
        Transfer t;
        const auto package = package_of(c.bytes);
        auto r = t.run(package);
        ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.message();
        EXPECT_EQ(t.progress, c.progress) << c.bytes;
        // The text after << is evaluated only when the check fails, which is when `faults` has an
        // entry; front() on an empty vector would be undefined.
        EXPECT_TRUE(t.sim.faults.empty()) << c.bytes << ": " << t.sim.faults.front();
        // The full list of control point writes, in order: start, init packet begin and end, the
        // receipt interval, image, validate, activate. The interval is ten as a 16-bit
        // little-endian number, hence 0x0A before 0x00, and it has to be set before the image
        // starts.
        EXPECT_EQ(t.sim.requests, (std::vector<BleBytes>{{0x01, 0x04},
                                                         {0x02, 0x00},
                                                         {0x02, 0x01},
                                                         {0x08, 0x0A, 0x00},
                                                         {0x03},
                                                         {0x04},
                                                         {0x05}}));
        EXPECT_EQ(t.sim.announced_size, c.bytes);
        EXPECT_EQ(t.sim.init_packet, package.init_packet);
        EXPECT_EQ(t.sim.image, package.application_image);
        EXPECT_EQ(t.sim.packets, c.packets);
        EXPECT_TRUE(t.sim.activated);
        EXPECT_EQ(t.p->connect_calls, 1);
        EXPECT_EQ(t.p->disconnect_calls, 1);
        // The control point is the only characteristic subscribed to: receipts and answers both
        // arrive there, which is why the waits tested below have to tell them apart.
        EXPECT_EQ(t.p->subscribed, std::vector<platform::BleUuid>{kDfuControlPoint});
    }
}

// Each case replaces the simulator's answer to one request and expects the matching sentence, no
// further request and a disconnect.
TEST(LegacyDfu, TurnsTheBootloadersAnswersIntoSentences) {
    struct Case {
        std::uint8_t op;
        BleBytes answer;
        std::string expected;
        std::size_t requests;  // control point writes made before the failure
    };
    // An answer is 0x10, the request it belongs to and a result, where 1 is success. A missing
    // result reads as None, but a missing or different request number is an unexpected answer,
    // even when the result is success. The counts follow the order of the writes: init takes two,
    // so its failure comes after 3; the receipt interval and the image request make 5, and
    // validate 6.
    const Case cases[] = {
        {1, {0x10, 0x01, 0x02}, "The bootloader says the operation isn't valid now", 1},
        {1, {0x10, 0x01, 0x03}, "The bootloader doesn't support this kind of update", 1},
        {1, {0x10, 0x01, 0x04}, "The bootloader says the firmware is the wrong size", 1},
        {1, {0x10, 0x01, 0x05}, "The firmware failed the bootloader's check (CRC)", 1},
        {1, {0x10, 0x01, 0x06}, "The bootloader couldn't write the firmware", 1},
        {1, {0x10, 0x01, 0x07}, "The bootloader refused (Some(7))", 1},
        {1, {0x10, 0x01, 0xFF}, "The bootloader refused (Some(255))", 1},
        {1, {0x10, 0x01}, "The bootloader refused (None)", 1},
        {1, {0x10}, "Unexpected answer from the bootloader", 1},
        {1, {0x10, 0x02, 0x01}, "Unexpected answer from the bootloader", 1},
        {2, {0x10, 0x02, 0x06}, "The bootloader couldn't write the firmware", 3},
        {3, {0x10, 0x03, 0x05}, "The firmware failed the bootloader's check (CRC)", 5},
        {4, {0x10, 0x04, 0x05}, "The firmware failed the bootloader's check (CRC)", 6},
        {4, {0x10, 0x03, 0x01}, "Unexpected answer from the bootloader", 6},
    };
    for (const auto& c : cases) {
        Transfer t;
        // Set before the run, since the transfer gets its first answers without any movement of
        // the clock.
        t.sim.answers[c.op] = c.answer;
        auto r = t.run(package_of(1030));
        EXPECT_EQ(r.ok() ? "ok" : r.message(), c.expected) << int(c.op);
        EXPECT_EQ(t.sim.requests.size(), c.requests) << int(c.op);  // nothing more is written
        // Let go of, so that the bootloader advertises again for another try.
        EXPECT_EQ(t.p->disconnect_calls, 1) << int(c.op);
    }
}

// An init packet longer than one write goes in 20-byte writes, as the image does.
TEST(LegacyDfu, ALongInitPacketGoesInTwentyByteWrites) {
    Transfer t;
    // Once resized to 45 bytes, the init packet needs writes of 20, 20 and 5. The loop overwrites
    // the first 12 bytes as well, giving 0xA0 to 0xCC with no value twice, so a write lost or out
    // of order shows in the comparison.
    auto package = package_of(1030);
    package.init_packet.resize(45);
    for (std::size_t i = 0; i < package.init_packet.size(); ++i)
        package.init_packet[i] = static_cast<std::uint8_t>(0xA0 + i);
    auto r = t.run(package);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(t.sim.faults.empty()) << t.sim.faults.front();
    EXPECT_EQ(t.sim.init_packet, package.init_packet);
}

// A receipt that counts fewer bytes than were sent ends the update at once, without waiting for
// the bootloader to notice at the image's end.
TEST(LegacyDfu, AReceiptThatDisagreesStopsTheUpdateAtOnce) {
    Transfer t;
    t.sim.receipt_short_by = 20;
    // One second is far below the 10 s that a receipt may take, so a client that merely timed out
    // would come back as "still running".
    auto r = t.run(package_of(1030), 1s);
    EXPECT_EQ(r.ok() ? "ok" : r.message(),
              "The radio confirmed 180 bytes of the firmware where 200 were sent, so part of it "
              "was lost on the way. The update stopped; try again.");
    // The first receipt is due after ten packets, 200 bytes, and reports 180. A count of ten shows
    // that no packet followed it.
    EXPECT_EQ(t.sim.packets, 10u);
    EXPECT_EQ(t.p->disconnect_calls, 1);
}

TEST(LegacyDfu, AFailedAnswerWhileTheImageGoesStopsTheUpdate) {
    Transfer t;
    // 2000 bytes: the answer to the image comes where the last receipt is awaited.
    t.sim.final_answer_first = true;
    // Result 5 has a CRC sentence when the client awaits the answer to the image. Here it arrives
    // while a receipt is awaited, and the general sentence is expected instead.
    t.sim.answers[3] = {0x10, 0x03, 0x05};
    auto r = t.run(package_of(2000));
    EXPECT_EQ(r.ok() ? "ok" : r.message(), "The bootloader stopped the update");
}

TEST(LegacyDfu, TheStreamEndingEndsEveryWait) {
    // These are the requests whose answers are waited for: start, init, image and validate. The
    // receipt wait follows separately because no request of its own triggers it.
    for (std::uint8_t op : {1, 2, 3, 4}) {
        Transfer t;
        t.sim.hang_up_on = op;
        auto r = t.run(package_of(1030));
        EXPECT_EQ(r.ok() ? "ok" : r.message(), "The Bluetooth connection closed") << int(op);
    }
    Transfer t;  // during a receipt wait
    t.sim.receipts = false;
    auto h = t.start(package_of(1030));
    // After ten packets the client waits for a receipt that never comes. 5 s is half of that
    // wait's limit, so it is still waiting when the notifications end.
    t.rig.run_for(5s);
    t.p->end_notifications();
    // Only a poll, with the clock standing still: the wait has to end because the stream did, not
    // because its time ran out.
    t.rig.poll();
    ASSERT_TRUE(h.finished());
    auto r = *t.rig.take(h);
    EXPECT_EQ(r.ok() ? "ok" : r.message(), "The Bluetooth connection closed");
}

// Each script silences one thing, so the transfer runs normally up to that wait and then stays in
// it. Starting an update is given the longest time, 60 s.
TEST(LegacyDfu, EachWaitHasItsTimeLimit) {
    struct Case {
        const char* what;
        std::function<void(DfuBootloaderSim&)> script;
        runtime::Duration limit;
        std::string expected;
    };
    const Case cases[] = {
        {"start", [](DfuBootloaderSim& s) { s.silent_on.insert(1); }, 60s,
         "The radio stopped answering"},
        {"init", [](DfuBootloaderSim& s) { s.silent_on.insert(2); }, 10s,
         "The radio stopped answering"},
        {"image", [](DfuBootloaderSim& s) { s.silent_on.insert(3); }, 30s,
         "The radio stopped answering"},
        {"validate", [](DfuBootloaderSim& s) { s.silent_on.insert(4); }, 30s,
         "The radio stopped answering"},
        {"receipt", [](DfuBootloaderSim& s) { s.receipts = false; }, 10s,
         "The radio stopped confirming"},
    };
    for (const auto& c : cases) {
        Transfer t;
        c.script(t.sim);
        auto h = t.start(package_of(1030));
        // Stops 100 ms short of the limit and then goes exactly to it, so a limit that is too
        // short fails as surely as one that is too long. This holds only while the steps before
        // the silent one take no time on the clock.
        t.rig.run_for(c.limit - 100ms);
        EXPECT_FALSE(h.finished()) << c.what;
        t.rig.run_for(100ms);
        ASSERT_TRUE(h.finished()) << c.what;
        auto r = *t.rig.take(h);
        EXPECT_EQ(r.ok() ? "ok" : r.message(), c.expected) << c.what;
    }
}

// The bootloader's answer to the image may overtake the receipt of the last packet when the
// packet count is a multiple of ten, or come without that receipt: the transfer goes on.
TEST(LegacyDfu, TheAnswerToTheImageBeforeTheLastReceiptIsKept) {
    struct Case {
        const char* what;
        bool last_receipt;
    };
    for (const auto& c : {Case{"answer, then receipt", true}, Case{"answer only", false}}) {
        Transfer t;
        // With 2000 bytes the client is waiting for the receipt of packet 100 when the answer to
        // the image arrives. If it dropped that answer, it would later wait for it in vain; it has
        // to keep it and use it in place of both.
        t.sim.final_answer_first = true;
        t.sim.last_receipt = c.last_receipt;
        auto r = t.run(package_of(2000));
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.message();
        EXPECT_TRUE(t.sim.activated) << c.what;
        EXPECT_EQ(t.progress.back(), "verifying") << c.what;
        // The full count is reported before "verifying" even when the last receipt never came.
        EXPECT_EQ(t.progress[t.progress.size() - 2], "2000/2000") << c.what;
    }
    // A successful answer to another request during a receipt wait is still passed over.
    Transfer t;
    t.sim.last_receipt = false;
    // The image request is answered with a success for request 1. That is neither a receipt nor
    // the answer to the image, so it must not end the receipt wait as a success.
    t.sim.answers[3] = {0x10, 0x01, 0x01};
    // The receipt limit is 10 s, and a notification that is passed over starts it afresh, so the
    // default 10 s of clock time could end the run too early.
    auto r = t.run(package_of(2000), 20s);
    EXPECT_EQ(r.ok() ? "ok" : r.message(), "The radio stopped confirming");
}

// Notifications that a wait passes over start its time afresh, but never past twice its limit.
TEST(LegacyDfu, PassedOverNotificationsCannotHoldAWaitForEver) {
    struct Case {
        const char* what;
        std::function<void(DfuBootloaderSim&)> script;
        BleBytes chatter;
        runtime::Duration overall;
        std::string expected;
    };
    // The chatter is what each wait passes over: a receipt while an answer is awaited, and another
    // request's success while a receipt is awaited. `overall` is twice the plain limit, 2 * 60 s
    // and 2 * 10 s.
    const Case cases[] = {
        {"answer wait",
         [](DfuBootloaderSim& s) { s.silent_on.insert(1); },
         {0x11, 0x00, 0x00, 0x00, 0x00},
         120s,
         "The radio stopped answering"},
        {"receipt wait",
         [](DfuBootloaderSim& s) { s.receipts = false; },
         {0x10, 0x01, 0x01},
         20s,
         "The radio stopped confirming"},
    };
    for (const auto& c : cases) {
        Transfer t;
        c.script(t.sim);
        auto h = t.start(package_of(1030));
        runtime::Duration t0 = 0s;
        // The extra 60 s let a wait that never ends fail the test rather than hang it.
        while (!h.finished() && t0 < c.overall + 60s) {
            t.rig.run_for(5s);
            t0 += 5s;
            // Comes every 5 s, sooner than either limit, so the plain limit alone would never run
            // out and only the cap on the whole wait can end it.
            t.p->notify(kDfuControlPoint, c.chatter);
            t.rig.poll();
        }
        ASSERT_TRUE(h.finished()) << c.what;
        EXPECT_LE(t0, c.overall) << c.what;
        // t0 grows in steps of 5 s, so together with the check above only the exact value passes:
        // 120 s for the answer wait and 20 s for the receipt wait.
        EXPECT_GT(t0, c.overall - 5s) << c.what;
        auto r = *t.rig.take(h);
        EXPECT_EQ(r.ok() ? "ok" : r.message(), c.expected) << c.what;
    }
}

TEST(LegacyDfu, ConnectsOnlyWhenNeededAndWithinTwentySeconds) {
    {
        Transfer t;  // connected by the system already: not connected again, still discovered
        // Set on the peripheral before the run, as a system that holds the connection would have
        // it; the transfer must still find the characteristics and finish.
        t.p->connected = true;
        ASSERT_TRUE(t.run(package_of(1030)).ok());
        EXPECT_EQ(t.p->connect_calls, 0);
        EXPECT_TRUE(t.sim.activated);
    }
    {
        Transfer t;  // the question fails: connect
        t.p->is_connected_error = "Method call timed out";
        ASSERT_TRUE(t.run(package_of(1030)).ok());
        EXPECT_EQ(t.p->connect_calls, 1);
    }
    struct Case {
        const char* what;
        std::function<void(FakeBlePeripheral&)> script;
        std::string expected;
    };
    // The cases follow the order of the connection steps: connect, discover, look for both
    // characteristics, subscribe, write. The two removals rely on the fake's list having the
    // control point first and the packet characteristic last; another order there would swap which
    // one is missing.
    const Case cases[] = {
        {"slow", [](FakeBlePeripheral& p) { p.connect_delay = 25s; }, "Timed out connecting"},
        {"refused", [](FakeBlePeripheral& p) { p.connect_error = "Page Timeout"; }, "Page Timeout"},
        {"discovery", [](FakeBlePeripheral& p) { p.discover_error = "Not connected"; },
         "Not connected"},
        {"no packet characteristic", [](FakeBlePeripheral& p) { p.gatt.pop_back(); },
         "This device isn't a DFU bootloader"},
        {"no control point", [](FakeBlePeripheral& p) { p.gatt.erase(p.gatt.begin()); },
         "This device isn't a DFU bootloader"},
        {"subscribe",
         [](FakeBlePeripheral& p) {
             // The fake looks errors up by the text of the characteristic's id, so only this
             // subscription fails.
             p.subscribe_errors[kDfuControlPoint.text()] = "Not permitted";
         },
         "Not permitted"},
        {"write",
         [](FakeBlePeripheral& p) {
             // Fails whatever characteristic is written, so the transfer ends at its first write
             // and the message must come through unchanged.
             p.on_write = [](const platform::BleUuid&, const BleBytes&) -> Status {
                 return fail("Write failed");
             };
         },
         "Write failed"},
    };
    for (const auto& c : cases) {
        Transfer t;
        // Runs after the simulator was set up on the same peripheral, so the script's changes are
        // the ones that count.
        c.script(*t.p);
        // The slow connection would take 25 s and is given up at 20 s. With the default 10 s the
        // run would stop before that and report "still running".
        auto r = t.run(package_of(1030), 30s);
        EXPECT_EQ(r.ok() ? "ok" : r.message(), c.expected) << c.what;
        ASSERT_FALSE(t.progress.empty()) << c.what;
        // Connecting is reported before the attempt, so it is there even when the very first step
        // fails.
        EXPECT_EQ(t.progress.front(), "connecting") << c.what;
    }
}

// One search on the manual clock. `result` starts as a failure, so a search that never ended can't
// pass for one that found something. `took` is never reset, so each object serves a single run;
// `search` has to be filled in before it.
struct Search {
    Rig rig;
    Result<std::shared_ptr<platform::BlePeripheral>> result = fail("not run");
    DfuSearch search;
    bool finished = false;
    runtime::Duration took{};

    std::shared_ptr<FakeBlePeripheral> peripheral(std::string id, std::optional<std::string> name,
                                                  bool advertises) {
        // The service is listed only when `advertises` is set; otherwise the name alone can mark
        // the device as a bootloader.
        auto p = std::make_shared<FakeBlePeripheral>(*BleAddress::parse(id), *rig.clock);
        platform::BlePeripheralProperties props;
        props.local_name = std::move(name);
        if (advertises) props.services = {kDfuService};
        p->props = props;
        return p;
    }
    void run(runtime::Duration limit = 60s) {
        auto h = runtime::spawn(
            rig.io.get_executor(),
            find_dfu_bootloader(
                rig.env, std::chrono::duration_cast<std::chrono::milliseconds>(limit), search),
            "find");
        rig.poll();
        // Goes up to 10 s past the limit, so that an overrun shows in `took` instead of looping
        // on. `took` is exact only to the 500 ms step.
        for (; !h.finished() && took < limit + 10s; took += 500ms) rig.run_for(500ms, 500ms);
        finished = h.finished();
        if (finished) result = *rig.take(h);
    }
    std::string found() const {
        // Gives the address or the failure's sentence as one text, so a table can expect either in
        // the same column.
        if (!result.ok()) return result.message();
        return (*result)->address().text();
    }
};

const std::string kNotFound =
    "No radio in Bluetooth update mode found. Is it in its bootloader (double-press reset), and "
    "in range?";

TEST(FindDfuBootloader, TakesTheFirstThatOffersTheServiceOrSaysDfu) {
    struct Case {
        const char* what;
        std::optional<std::string> name;
        bool advertises;
        bool accepted;
    };
    // The service is enough without a name, and a name is enough without the service, but "DFU" is
    // matched in capitals: "AdaDFU" passes and "adadfu" does not.
    const Case cases[] = {
        {"service, no name", std::nullopt, true, true},
        {"name with DFU", "AdaDFU", false, true},
        {"lower-case name only", "adadfu", false, false},
        {"neither", "Meshtastic 1a2b", false, false},
    };
    for (const auto& c : cases) {
        Search s;
        auto other = s.peripheral("0A:00:00:00:00:01", "Headphones", false);
        auto p = s.peripheral(kBootloaderId, c.name, c.advertises);
        // The headphones show 3 s before the candidate, so a search that took the first device of
        // any kind would return the wrong address.
        s.rig.adapter->add_advertising(other, s.rig.clock->now() + 2s);
        s.rig.adapter->add_advertising(p, s.rig.clock->now() + 5s);
        s.run();
        ASSERT_TRUE(s.finished) << c.what;
        EXPECT_EQ(s.found(), c.accepted ? kBootloaderId : kNotFound) << c.what;
        // The scan is filtered on the DFU service, yet a device known only by its name is accepted
        // too, so the client must judge each device itself and not lean on the filter.
        EXPECT_EQ(s.rig.adapter->last_filter.services, std::vector<platform::BleUuid>{kDfuService})
            << c.what;
        EXPECT_FALSE(s.rig.adapter->scanning) << c.what;
    }
}

TEST(FindDfuBootloader, FailuresAndPassedOverEvents) {
    {
        Search s;  // one deadline for the whole search
        s.run(60s);
        ASSERT_TRUE(s.finished);
        EXPECT_EQ(s.found(), kNotFound);
        // One second of room on each side of 60 s covers the 500 ms steps. A deadline started
        // again for each event or phase would run past it.
        EXPECT_GE(s.took, 59s);
        EXPECT_LE(s.took, 61s);
    }
    {
        Search s;
        s.rig.central->adapter_list.clear();
        s.run();
        EXPECT_EQ(s.found(), "No Bluetooth adapter");
    }
    {
        Search s;
        s.rig.adapter->start_scan_error = "Operation already in progress";
        s.run();
        EXPECT_EQ(s.found(), "Operation already in progress");
    }
    {
        Search s;  // the stream ends: nothing found, and the scan is stopped
        auto h = runtime::spawn(s.rig.io.get_executor(), find_dfu_bootloader(s.rig.env, 60s));
        s.rig.poll();
        // The clock hasn't moved, so the search ends with the stream and not at its 60 s limit.
        s.rig.adapter->end_events();
        s.rig.poll();
        ASSERT_TRUE(h.finished());
        auto r = *s.rig.take(h);
        EXPECT_EQ(r.ok() ? "found" : r.message(), kNotFound);
        EXPECT_FALSE(s.rig.adapter->scanning);
    }
    {
        Search s;  // other kinds of event, failed lookups and missing properties are passed over
        // Its name and service would both qualify. It is never added to the adapter, so only the
        // failed lookup keeps it from being chosen.
        auto unknown = s.peripheral("0A:00:00:00:00:02", "DFU ghost", true);
        auto bare = s.peripheral("0A:00:00:00:00:03", "DFU bare", true);
        bare->props.reset();
        auto p = s.peripheral(kBootloaderId, "DfuTarg", true);
        s.rig.adapter->add_known(bare);
        auto h = runtime::spawn(s.rig.io.get_executor(), find_dfu_bootloader(s.rig.env, 60s));
        s.rig.poll();
        // The ghost is announced first: the failed lookup must not end the search, or the real
        // bootloader announced later would be missed.
        s.rig.adapter->announce(platform::BleAdapterEventKind::discovered, unknown->address());
        s.rig.adapter->add_known(p);
        // By now the device is known and would qualify, so it is the kind of the event alone that
        // makes the search pass it over. The same address counts once an `updated` event names it.
        s.rig.adapter->announce(platform::BleAdapterEventKind::other, p->address());
        s.rig.poll();
        EXPECT_FALSE(h.finished());
        s.rig.adapter->announce(platform::BleAdapterEventKind::updated, p->address());
        s.rig.run_for(60s, 500ms);  // no other bootloader shows until the search ends
        ASSERT_TRUE(h.finished());
        auto r = *s.rig.take(h);
        ASSERT_TRUE(r.ok()) << r.message();
        EXPECT_EQ((*r)->address().text(), kBootloaderId);
    }
}

// The restart request of the tests: it only marks that the search ran it. It is a plain function
// that takes a pointer, so the coroutine keeps its own copy; a lambda that was itself the
// coroutine would depend on its captures outliving it.
runtime::Task<void> note_asked(bool* asked) {
    *asked = true;
    co_return;
}

// The bootloader updated is the radio's: one advertising under the radio's address (or the next
// one) is taken at once, else the one that began advertising after the radio was asked to
// restart. Several that can't be told apart stop the search with a sentence.
TEST(FindDfuBootloader, PrefersTheRadiosOwnBootloader) {
    const std::string other_id = "0A:00:00:00:00:01";
    const std::string third_id = "0A:00:00:00:00:02";
    struct Case {
        const char* what;
        std::optional<std::string> radio_address;
        bool asked;
        std::vector<std::pair<std::string, runtime::Duration>> advertising;  // from
        std::string found;
    };
    // Names the candidates in the order they showed, not sorted: the case with the late second
    // radio expects the same two addresses the other way round. Radios that were there before the
    // request are not counted, so `third_id` never appears.
    const std::string several = fmt::format(
        "2 radios are in Bluetooth update mode ({}, {}) and Vantrel can't tell which one is yours, "
        "so it updated none. Restart the others so that they leave update mode, then try again.",
        other_id, kBootloaderId);
    // The first two cases match by address: 4E:5F plus one is 4E:60, although another radio shows
    // earlier. Without an address, the time decides: what advertises from 0 s was there before the
    // request and is ruled out, and what starts at 4 s or 5 s is new. With no request there is
    // nothing to compare with, so two candidates are always too many.
    const Case cases[] = {
        {"its address plus one",
         "0A:1B:2C:3D:4E:5F",
         false,
         {{other_id, 1s}, {kBootloaderId, 2s}},
         kBootloaderId},
        {"its own address",
         kBootloaderId,
         true,
         {{other_id, 0s}, {kBootloaderId, 5s}},
         kBootloaderId},
        {"the one new after the request",
         std::nullopt,
         true,
         {{other_id, 0s}, {kBootloaderId, 4s}},
         kBootloaderId},
        {"only one there before",
         std::nullopt,
         true,
         {{other_id, 0s}},
         "Your radio didn't show in Bluetooth update mode. The one radio that did "
         "(0A:00:00:00:00:01) was in update mode before yours was asked to restart, so it is "
         "another radio and Vantrel left it alone. Is yours in range? You can also put it in "
         "update mode by hand (double-press reset) and try again."},
        {"none asked, the second late",
         std::nullopt,
         false,
         {{kBootloaderId, 1s}, {other_id, 15s}},
         fmt::format("2 radios are in Bluetooth update mode ({}, {}) and Vantrel can't tell "
                     "which one is yours, so it updated none. Restart the others so that they "
                     "leave update mode, then try again.",
                     kBootloaderId, other_id)},
        {"two, none asked", std::nullopt, false, {{other_id, 1s}, {kBootloaderId, 2s}}, several},
        {"two new after the request",
         std::nullopt,
         true,
         {{third_id, 0s}, {other_id, 4s}, {kBootloaderId, 5s}},
         several},
    };
    for (const auto& c : cases) {
        Search s;
        bool asked = false;
        if (c.radio_address) s.search.radio_address = BleAddress::parse(*c.radio_address);
        // Left empty unless the case asks, which tells the search that it can't sort the radios
        // into before and after.
        if (c.asked) s.search.restart = [&asked] { return note_asked(&asked); };
        for (const auto& [id, from] : c.advertising)
            s.rig.adapter->add_advertising(s.peripheral(id, "AdaDFU", true),
                                           s.rig.clock->now() + from);
        // 20 s has to stay above the 15 s at which the late second radio appears. That case passes
        // only if the search keeps listening after its first find.
        s.run(20s);
        ASSERT_TRUE(s.finished) << c.what;
        EXPECT_EQ(s.found(), c.found) << c.what;
        // The request is made whenever one is given, also where the radio's own address would be
        // enough to recognise it.
        EXPECT_EQ(asked, c.asked) << c.what;
        EXPECT_FALSE(s.rig.adapter->scanning) << c.what;
    }
}

}  // namespace
}  // namespace vantrel::firmware
