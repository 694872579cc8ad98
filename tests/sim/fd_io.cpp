/*
 * Reads and writes descriptors in loops, so that partial transfers and interrupted system calls
 * are handled in one place. Both reading functions turn their limit into a single deadline and
 * wait in poll for what is left of it. Writing has no deadline and blocks as long as the
 * descriptor does.
 */
#include "sim/fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vantrel::sim {

namespace {
int ms_left(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A passed deadline gives 0, since poll takes a negative timeout as no limit at all.
    return static_cast<int>(std::max<long long>(left.count(), 0));
}
}  // namespace

std::vector<std::uint8_t> read_fd(int fd, std::size_t count, std::chrono::milliseconds limit) {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && fd >= 0) {
        const int left = ms_left(deadline);
        if (left == 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        std::uint8_t buf[4096];
        // Bytes beyond `count` stay in the descriptor for the next reader: for 5000, a first read
        // of 4096 leaves 904 to ask for.
        const std::size_t want = std::min(sizeof buf, count - out.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

bool reads_end_of_stream(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const int left = ms_left(deadline);
        if (left == 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        std::uint8_t buf[4096];
        // Data that comes before the end is dropped; a read error other than an interruption or
        // EAGAIN gives false.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    }
}

bool write_fd(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace vantrel::sim
