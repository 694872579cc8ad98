#include "sim/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel::sim {

Result<PtyPair> PtyPair::open() {
    const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) return fail("posix_openpt failed", std::strerror(errno));
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0) {
        ::close(m);
        return fail("unlockpt failed", std::strerror(errno));
    }
    char name[128];
    if (::ptsname_r(m, name, sizeof name) != 0) {
        ::close(m);
        return fail("ptsname failed", std::strerror(errno));
    }
    return PtyPair(m, name);
}

PtyPair::PtyPair(PtyPair&& o) noexcept : master_(o.master_), slave_path_(std::move(o.slave_path_)) {
    o.master_ = -1;
}

PtyPair& PtyPair::operator=(PtyPair&& o) noexcept {
    if (this != &o) {
        close_master();
        master_ = o.master_;
        slave_path_ = std::move(o.slave_path_);
        o.master_ = -1;
    }
    return *this;
}

PtyPair::~PtyPair() {
    close_master();
}

void PtyPair::close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

std::vector<std::uint8_t> PtyPair::read_master(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && master_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{master_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        std::uint8_t buf[1024];
        const std::size_t want = std::min(sizeof buf, count - out.size());
        const ssize_t n = ::read(master_, buf, want);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

bool PtyPair::write_master(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace vantrel::sim
