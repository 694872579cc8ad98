// A pseudo-terminal pair: the program opens the slave path as its serial port, the test or
// the simulated radio talks on the master.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace vantrel::sim {

class PtyPair {
  public:
    static Result<PtyPair> open();
    PtyPair(PtyPair&& o) noexcept;
    PtyPair& operator=(PtyPair&& o) noexcept;
    ~PtyPair();

    const std::string& slave_path() const { return slave_path_; }
    // A descriptor of the slave, raw at 115200 baud, for a simulator to hold open so that the
    // master sees no hang-up between the program's opens (and no echo before its first).
    Result<int> open_raw_slave() const;
    int master_fd() const { return master_; }

    // Reads until `count` bytes have arrived or `limit` passes (a guard against a hung test,
    // not a timing assertion); returns what arrived.
    std::vector<std::uint8_t> read_master(
        std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool write_master(std::span<const std::uint8_t> bytes);
    // Closing the master hangs up the slave, as unplugging an adapter does.
    void close_master();

  private:
    PtyPair(int master, std::string slave) : master_(master), slave_path_(std::move(slave)) {}
    int master_ = -1;
    std::string slave_path_;
};

}  // namespace vantrel::sim
