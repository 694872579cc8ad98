// The rig of the flash road tests: the request scenario's io_context and manual clock (and, for
// the WiFi road, its simulated radio), "flash" events stamped with the clock's time since the
// start, blocking work run inline, and a loop that lets real sockets and files settle before
// the clock moves.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firmware/uf2_drive.h"
#include "json/json_text.h"
#include "radio/requests_fixture.h"

namespace vantrel::firmware::testing {

using namespace std::chrono_literals;

struct RoadRig : radio::testing::RequestScenario {
    runtime::TimePoint t0 = clock->now();
    std::mutex mutex;
    std::vector<std::string> events;  // "{ms} {JSON}"

    long long elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - t0).count();
    }
    EventSink sink() {
        return EventSink([this](std::string_view, JsonPayload data) {
            std::lock_guard lock(mutex);
            events.push_back(std::to_string(elapsed_ms()) + " " +
                             json::payload_text(std::move(data)));
        });
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Blocking work runs on the task itself, so the manual clock sees every step in order.
    static BlockingRunner inline_runner() {
        return [](std::function<void()> work) -> runtime::Task<void> {
            work();
            co_return;
        };
    }

    // Runs what is ready until the io_context and the sockets have been quiet for a moment.
    void quiesce() {
        int quiet = 0;
        while (quiet < 2) {
            io.restart();
            std::size_t ran = io.poll();
            if (links) links->flush();
            io.restart();
            ran += io.poll();
            if (ran == 0) {
                ++quiet;
                std::this_thread::sleep_for(200us);
            } else {
                quiet = 0;
            }
        }
    }
    // Moves the clock in steps of 100 ms, letting everything settle before each step, until the
    // task ends or `limit` has passed; its outcome.
    template <class T>
    std::optional<Result<T>> drive(runtime::JoinHandle<T> h, runtime::Duration limit = 600s) {
        const auto until = clock->now() + limit;
        quiesce();
        while (!h.finished() && clock->now() < until) {
            clock->advance(100ms);
            quiesce();
        }
        if (!h.finished()) return std::nullopt;
        return vantrel::testing::take_outcome(io, h, [this] { quiesce(); });
    }
    template <class T>
    std::optional<Result<T>> drive(runtime::Task<T> task, runtime::Duration limit = 600s) {
        return drive(runtime::spawn(io.get_executor(), std::move(task), "road"), limit);
    }
};

// A folder standing for a drive; it shows as a UF2 drive once its INFO_UF2.TXT is there.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A drive whose file calls are the system's on a folder, except that the write or the sync of
// one chunk (counted from 0) can be made to fail with `error`, as a drive pulled mid-copy fails
// only at its sync. `on_fault` runs at the failure (the drive leaving the listing, say).
struct FaultyDrive {
    std::optional<std::size_t> fail_write_of;
    std::optional<std::size_t> fail_sync_of;
    int error = EIO;
    std::function<void()> on_fault;
    std::size_t syncs = 0;  // data syncs and the final one

    DriveFileCalls calls() {
        DriveFileCalls c;
        c.open = [](const std::filesystem::path& p) {
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            return fd < 0 ? -errno : fd;
        };
        c.write = [this](int fd, const std::uint8_t* data, std::size_t size) -> long {
            if (fail_write_of && syncs == *fail_write_of) return fault();
            const ssize_t n = ::write(fd, data, size);
            return n < 0 ? -errno : static_cast<long>(n);
        };
        const auto sync = [this](int) -> int {
            if (fail_sync_of && syncs == *fail_sync_of) return fault();
            ++syncs;
            return 0;
        };
        c.sync_data = sync;
        c.sync_all = sync;
        c.close = [](int fd) { return ::close(fd) != 0 ? -errno : 0; };
        return c;
    }

  private:
    int fault() {
        if (on_fault) on_fault();
        return -error;
    }
};

}  // namespace vantrel::firmware::testing
