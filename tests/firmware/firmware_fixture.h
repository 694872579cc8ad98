// A firmware state pointed at a loopback server and a fresh firmware folder, with the warn lines
// of the firmware log target recorded.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "firmware/firmware.h"
#include "log/log.h"
#include "sim/http_sim.h"
#include "vault/temp_folder.h"

namespace vantrel::firmware::testing {

// Keeps a line only when its target equals the firmware target exactly and its level is warn
// itself, so error lines and the warnings of other targets are dropped before the lock is taken.
class WarnLines : public log::Sink {
  public:
    void write(std::string_view target, log::Level level, std::string_view message) override {
        if (target != "vantrel_zozi_lib::firmware" || level != log::Level::warn) return;
        std::lock_guard lock(mutex);
        lines.emplace_back(message);
    }
    // Swaps the list for an empty one under the lock, so a second call returns only what was
    // logged after the first.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

class FirmwareTest : public ::testing::Test {
  protected:
    FirmwareTest() {
        fw.endpoints = {server.base() + "/api", server.base() + "/fw"};
        fw.folder = temp.path() / "firmware";
        fw.timing.connect = std::chrono::milliseconds(2000);
        fw.timing.stall = std::chrono::milliseconds(10000);
    }

    std::string read_file(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The parent folders come first because an ofstream creates a file but not its folder. The
    // temporary stream closes at the end of the statement, so a following read sees the data.
    void write_file(const std::filesystem::path& p, std::string_view data) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }

    sim::HttpSim server;
    vault::testing::TempFolder temp;
    Firmware fw;
    std::shared_ptr<WarnLines> warns = std::make_shared<WarnLines>();
    // Must stay declared after warns, which initialises it. Members are destroyed in reverse
    // order, so this guard goes first.
    log::TestSinkGuard log_capture = log::set_sink_for_tests(warns, log::parse_filter("warn"));
};

}  // namespace vantrel::firmware::testing
