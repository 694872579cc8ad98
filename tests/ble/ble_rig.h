// A fake central with one adapter on a manual clock, and helpers to run the link's tasks.
#pragma once

#include <boost/asio/io_context.hpp>

#include <deque>

#include "ble/ble_link.h"
#include "platform/fake/fake_ble_central.h"
#include "runtime/run_util.h"
#include "support/task_rig.h"

namespace vantrel::ble::testing {

using platform::BleAddress;
using platform::BleBytes;
using platform::BleCharacteristic;
using platform::FakeBleAdapter;
using platform::FakeBleCentral;
using platform::FakeBlePeripheral;

inline const std::string kRadioId = "0A:1B:2C:3D:4E:5F";

struct Rig {
    boost::asio::io_context io;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<FakeBleCentral> central = std::make_shared<FakeBleCentral>(*clock);
    std::shared_ptr<FakeBleAdapter> adapter = std::make_shared<FakeBleAdapter>(*clock);
    BleEnv env;

    Rig() {
        central->adapter_list = {adapter};
        env.central = central;
        env.clock = clock;
    }

    // A radio offering the Meshtastic characteristics (the log one with Notify when asked).
    std::shared_ptr<FakeBlePeripheral> radio(
        std::string id = kRadioId, std::optional<std::uint8_t> log_props = platform::kBleNotify) {
        auto p = std::make_shared<FakeBlePeripheral>(*BleAddress::parse(id), *clock);
        p->gatt = {{kToRadio, platform::kBleWrite},
                   {kFromRadio, platform::kBleRead},
                   {kFromRadioReady, platform::kBleNotify | platform::kBleRead}};
        if (log_props) p->gatt.push_back({kLogRecord, *log_props});
        return p;
    }

    void poll() { runtime::testing::poll(io); }
    // Moves the clock in steps, running what each step makes ready.
    void run_for(runtime::Duration total, runtime::Duration step = std::chrono::milliseconds(100)) {
        poll();
        for (runtime::Duration done{}; done < total; done += step) {
            clock->advance(std::min(step, total - done));
            poll();
        }
    }

    runtime::JoinHandle<Result<link::LinkHandle>> start_connect(std::string id = kRadioId) {
        auto h = runtime::spawn(io.get_executor(), ble_connect(env, std::move(id)), "connect");
        poll();
        return h;
    }
    // Connects, letting the clock run until the connect ends.
    Result<link::LinkHandle> connect(std::string id = kRadioId) {
        auto h = start_connect(std::move(id));
        for (int i = 0; i < 400 && !h.finished(); ++i) run_for(std::chrono::milliseconds(100));
        auto r = take(h);
        if (!r.ok()) return std::move(r).error();
        return std::move(*r);
    }

    // The outcome of a task that has ended, without running the io_context to its end (the
    // link's tasks keep it busy).
    template <class T>
    Result<T> take(runtime::JoinHandle<T> h) {
        auto out = vantrel::testing::take_outcome(io, h, [this] { poll(); });
        if (!out) return fail("the task has not ended");
        return std::move(*out);
    }

    // Ends a link the way its owner does, and lets every task of it finish.
    void close(link::LinkHandle& handle, FakeBlePeripheral& p) {
        handle.stop->store(true);
        handle.writer.reset();
        p.end_notifications();
        run_for(env.timing.reader_idle_wait);
    }
};

inline std::vector<link::LinkItem> drain(link::ItemQueue::Receiver& items) {
    std::vector<link::LinkItem> out;
    while (auto item = items.try_recv()) out.push_back(std::move(*item));
    return out;
}

// Reads that hand out queued values, then empty ones.
inline void serve_reads(FakeBlePeripheral& p, std::shared_ptr<std::deque<BleBytes>> queue) {
    p.on_read = [queue](const platform::BleUuid&) -> Result<BleBytes> {
        if (queue->empty()) return BleBytes{};
        auto v = std::move(queue->front());
        queue->pop_front();
        return v;
    };
}

}  // namespace vantrel::ble::testing
