/*
 * Creates a pseudo-terminal pair and owns its master side, which stands for the far end of a
 * serial line. The slave is known by path only, so a program can open it like a serial port. Reads
 * and writes on the master go through the descriptor helpers.
 */
#include "sim/pty.h"

#include "sim/fd_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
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

Result<int> PtyPair::open_raw_slave() const {
    // O_NOCTTY keeps the pty from becoming the controlling terminal of the process.
    const int slave = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return fail("Couldn't open the pty", std::strerror(errno));
    // Raw mode stops the terminal layer from echoing, translating bytes or holding input until a
    // newline. The caller has to close the returned descriptor.
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    ::tcsetattr(slave, TCSANOW, &tio);
    return slave;
}

PtyPair::PtyPair(PtyPair&& o) noexcept : master_(o.master_), slave_path_(std::move(o.slave_path_)) {
    // Otherwise both objects would close the same descriptor.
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
    return read_fd(master_, count, limit);
}

bool PtyPair::write_master(std::span<const std::uint8_t> bytes) {
    // The check makes even an empty write fail once the master is closed.
    return master_ >= 0 && write_fd(master_, bytes);
}

}  // namespace vantrel::sim
