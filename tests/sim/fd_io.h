// Blocking reads and writes on descriptors for tests and the simulated radio.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace vantrel::sim {

// Reads until `count` bytes arrived, the peer ended, or `limit` passed (a guard against a
// hung test, not a timing assertion); returns what arrived.
std::vector<std::uint8_t> read_fd(int fd, std::size_t count,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
// Whether the peer ends its stream (read gives 0) within `limit`.
bool reads_end_of_stream(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
bool write_fd(int fd, std::span<const std::uint8_t> bytes);

}  // namespace vantrel::sim
