// A flash run on a polled io_context and a manual clock: the device list, the adapter listing,
// the probe and the serial ports are the test's; blocking work runs inline, so a run is one
// thread and moves only when the clock does. The "flash" events are recorded.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "firmware/flash_job.h"
#include "log/log.h"
#include "runtime/run_util.h"
#include "runtime/runtime.h"
#include "support/task_rig.h"
#include "vault/temp_folder.h"

namespace vantrel::firmware::testing {

using namespace std::chrono_literals;

// Every log line, for the checks that a secret never reaches the log.
class AllLines : public log::Sink {
  public:
    void write(std::string_view, log::Level, std::string_view message) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(message);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

inline discovery::DeviceEntry serial_device(std::string port,
                                            std::optional<platform::UsbDetails> usb = {},
                                            std::optional<discovery::BoardGuess> guess = {}) {
    discovery::DeviceEntry::Serial s;
    s.key = "serial:test@" + port;
    s.port = std::move(port);
    s.usb = std::move(usb);
    s.guess = std::move(guess);
    return discovery::DeviceEntry{std::move(s)};
}

inline discovery::DeviceEntry uf2_device(std::string mount) {
    discovery::Uf2Drive d;
    d.key = "uf2:" + mount;
    d.mount = std::move(mount);
    d.family = discovery::BoardFamily::nrf52;
    return discovery::DeviceEntry{std::move(d)};
}

inline discovery::BoardGuess esp32_guess(bool bootloader = false) {
    discovery::BoardGuess g;
    g.family = discovery::BoardFamily::esp32;
    g.bootloader = bootloader;
    return g;
}

class FlashRig : public ::testing::Test {
  protected:
    FlashRig() {
        fw->folder = temp.path() / "firmware";
        env.sink = EventSink([this](std::string_view type, JsonPayload payload) {
            ASSERT_EQ(type, "flash");
            std::lock_guard lock(mutex);
            events.push_back(nlohmann::json::parse(std::get<JsonText>(payload).text));
            raw.push_back(std::get<JsonText>(payload).text);
        });
        env.clock = clock;
        env.firmware = fw;
        env.discovery = disco;
        env.backups_folder = temp.path() / "backups";
        env.loader.reset_hold = 0ms;
        env.loader.boot_hold = 0ms;
        env.loader.baud_settle = 0ms;
        env.loader.sync_wait = 20ms;
        env.loader.sync_attempts = 2;
        env.loader.connect_attempts = 1;
        env.loader.command_wait = 2000ms;
        env.run_blocking = [](std::function<void()> fn) -> runtime::Task<void> {
            fn();
            co_return;
        };
        env.list_adapters = [this] {
            ++listings;
            return adapters;
        };
        env.probe =
            [this](discovery::ProbeRequest request) -> runtime::Task<discovery::ProbeOutcome> {
            probes.push_back({request.port, clock->now()});
            co_return probe_answer(request);
        };
        env.open_port = [this](const std::string& port) -> platform::OpenedFlashPort {
            opened.push_back(port);
            // Another program that keeps the port open for as long as the test says.
            if (held_elsewhere.contains(port)) {
                platform::PortError busy{platform::PortError::Kind::Busy, port, {}};
                return busy;
            }
            return open_answer(port);
        };
    }

    template <class T>
    runtime::JoinHandle<T> start(runtime::Task<T> task) {
        auto h = runtime::spawn(io.get_executor(), std::move(task), "test");
        runtime::testing::poll(io);
        return h;
    }
    // Moves the clock on in steps until the task ends (at most `limit` of clock time); the
    // task's value.
    template <class T>
    T finish(runtime::JoinHandle<T> h, runtime::Duration limit = 600s,
             runtime::Duration step = 100ms) {
        // The clock moves while the task waits on it; work on the shared blocking pool (image
        // preparation) is waited for in real time.
        const auto end = clock->now() + limit;
        const auto real_end = std::chrono::steady_clock::now() + 30s;
        while (!h.finished()) {
            io.restart();
            if (io.poll() > 0) continue;
            if (clock->pending_timers() > 0) {
                if (clock->now() >= end) break;
                clock->advance(step);
            } else {
                if (std::chrono::steady_clock::now() > real_end) break;
                std::this_thread::sleep_for(1ms);
            }
        }
        EXPECT_TRUE(h.finished()) << "the task didn't end";
        // Joined by polling: other tasks (a flash still running) may keep the io_context busy.
        std::optional<Result<T>> out;
        if (h.finished())
            out = vantrel::testing::take_outcome(io, h, [this] { runtime::testing::poll(io); });
        Result<T> joined = out ? std::move(*out) : Result<T>(fail("unfinished"));
        if (joined) return std::move(*joined);
        ADD_FAILURE() << joined.message();
        if constexpr (std::is_constructible_v<T, Error>)
            return T(fail(joined.message()));
        else
            return T{};
    }

    std::filesystem::path write_file(std::string name, const Bytes& data) {
        auto p = temp.path() / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
        return p;
    }
    // A request for an app-only ESP32 image of `size` bytes.
    FlashRequest bin_request(std::string device_key, std::size_t size = 3000,
                             InstallMode mode = InstallMode::Update) {
        // Noise, which doesn't compress: each 1 KiB is about one block on the wire.
        std::mt19937 rng(static_cast<std::uint32_t>(size));
        Bytes image(size);
        for (auto& b : image) b = static_cast<std::uint8_t>(rng());
        image[0] = 0xE9;
        auto path = write_file("firmware-test-2.7.15.bin", image);
        return FlashRequest{std::move(device_key),
                            FileSource{path.string()},
                            mode,
                            false,
                            std::nullopt,
                            std::nullopt,
                            std::nullopt};
    }

    // "stage: message" of each event.
    std::vector<std::string> steps() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events)
            out.push_back(e["stage"].get<std::string>() + ": " + e["message"].get<std::string>());
        return out;
    }

    boost::asio::io_context io;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    vault::testing::TempFolder temp;
    std::shared_ptr<Firmware> fw = std::make_shared<Firmware>();
    std::shared_ptr<discovery::Discovery> disco = std::make_shared<discovery::Discovery>();
    FlashEnv env;

    std::mutex mutex;
    std::vector<nlohmann::json> events;
    std::vector<std::string> raw;
    std::vector<discovery::PortEntry> adapters;
    std::size_t listings = 0;
    std::vector<std::pair<std::string, runtime::TimePoint>> probes;
    std::vector<std::string> opened;
    std::set<std::string> held_elsewhere;
    std::function<discovery::ProbeOutcome(const discovery::ProbeRequest&)> probe_answer =
        [](const discovery::ProbeRequest& r) -> discovery::ProbeOutcome {
        return platform::PortError{platform::PortError::Kind::Gone, r.port, {}};
    };
    std::function<platform::OpenedFlashPort(const std::string&)> open_answer =
        [](const std::string& port) -> platform::OpenedFlashPort {
        return platform::PortError{platform::PortError::Kind::Gone, port, {}};
    };
};

// A radio picture with its whole configuration and a firmware version.
inline discovery::RadioInfo radio_picture(std::string version, bool complete = true) {
    discovery::RadioInfo info;
    info.my_info.emplace();
    info.my_info->my_node_num = 0x0BADCAFE;
    info.metadata.emplace();
    info.metadata->firmware_version = std::move(version);
    info.complete = complete;
    return info;
}

}  // namespace vantrel::firmware::testing
