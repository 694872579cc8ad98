// Serial ports on Linux through termios.
#include "platform/serial_port.h"
#include "platform/flash_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel::platform {

namespace {

std::string errno_text(int err) {
    char buf[256];
    // The GNU strerror_r returns the text, which may not be `buf`.
    return std::string(strerror_r(err, buf, sizeof buf));
}

// The description of an open failure, in the words classify_port_error sorts by.
std::string open_failure_description(int err) {
    // Errors that mean the same to the user share one text. ENXIO, for instance, comes from a
    // device node with no device behind it and gets the wording of ENOENT.
    switch (err) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return errno_text(ENOENT);
        case EACCES:
        case EPERM:
            return errno_text(EACCES);
        case EBUSY:
        case EWOULDBLOCK:  // from flock: another opener holds the lock
            return errno_text(EBUSY);
        default:
            return errno_text(err);
    }
}

// Looks for an exact match, because a termios speed constant need not equal the rate it stands
// for. On failure `out` is left unwritten, so callers must not use it after a false result.
bool baud_constant(std::uint32_t baud, speed_t& out) {
    struct Rate {
        std::uint32_t baud;
        speed_t constant;
    };
    static constexpr Rate kRates[] = {
        {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
        {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
        {230400, B230400},   {460800, B460800},   {921600, B921600},   {1000000, B1000000},
        {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000},
    };
    for (const auto& r : kRates) {
        if (r.baud == baud) {
            out = r.constant;
            return true;
        }
    }
    return false;
}

// The hang-up of a tty (an unplugged adapter) reads as end of file.
constexpr const char* kHangupText = "the device was disconnected";

class LinuxSerialPort : public SerialPort {
  public:
    // Takes ownership of `fd`, which the destructor closes. The descriptor is expected to be
    // non-blocking, as open_port_fd makes it, because the waiting is done in poll and not in read
    // or write.
    LinuxSerialPort(int fd, std::string name, std::chrono::milliseconds timeout)
        : fd_(fd),
          name_(std::move(name)),
          timeout_ms_(static_cast<int>(timeout.count())),
          read_timeout_ms_(timeout_ms_) {}
    ~LinuxSerialPort() override { ::close(fd_); }

    ReadOutcome read(std::span<std::uint8_t> buffer) override {
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, read_timeout_ms_);
        if (r < 0) {
            const int err = errno;
            // A signal during the wait is no fault of the port, so the caller gets the same empty
            // outcome as on a timeout and can simply read again.
            if (err == EINTR) return {};
            return {ReadStatus::failed, 0, errno_text(err)};
        }
        if (r == 0) return {};
        if (p.revents & POLLNVAL) return {ReadStatus::failed, 0, errno_text(EBADF)};
        // POLLHUP and POLLERR don't end the call before this read, so bytes that can still be
        // fetched are delivered first and the hang-up is reported once nothing is left.
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0) return {ReadStatus::data, static_cast<std::size_t>(n), {}};
        // A quiet line has already returned through the timeout above, so zero bytes here count as
        // a hang-up. The buffer must therefore not be empty, since a read of size zero returns
        // zero too.
        if (n == 0) return {ReadStatus::failed, 0, kHangupText};
        const int err = errno;
        // EAGAIN or EINTR without a hang-up flag is only a wake-up with nothing to fetch. With
        // POLLHUP or POLLERR set, the same errors mean that the device is gone.
        if ((err == EAGAIN || err == EINTR) && !(p.revents & (POLLHUP | POLLERR))) return {};
        if (err == EAGAIN || err == EINTR) return {ReadStatus::failed, 0, kHangupText};
        return {ReadStatus::failed, 0, errno_text(err)};
    }

    // Writes until every byte is accepted by the driver, waiting in poll whenever its queue is
    // full. The timeout limits each wait and not the whole call, so a slow port that keeps taking
    // bytes doesn't fail. After an error, part of the data may already have been sent.
    Status write_all(std::span<const std::uint8_t> bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            // A write that returns zero sets no errno, so it is treated as a full queue and goes
            // on to wait in poll instead of spinning.
            const int err = n < 0 ? errno : EAGAIN;
            if (err == EINTR) continue;
            if (err != EAGAIN) return fail(errno_text(err));
            pollfd p{fd_, POLLOUT, 0};
            const int r = ::poll(&p, 1, timeout_ms_);
            if (r < 0 && errno != EINTR) return fail(errno_text(errno));
            if (r == 0) return fail("the write timed out");
            // When a signal interrupted poll, r is negative and `revents` says nothing. None of
            // these checks then applies, and the loop tries the write again.
            if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
                return fail(p.revents & POLLNVAL ? errno_text(EBADF) : kHangupText);
        }
        return {};
    }

    Status flush() override {
        // tcdrain waits until the queued output has been transmitted, which write_all doesn't do.
        // A signal cuts that wait short, so it is started again.
        while (::tcdrain(fd_) != 0) {
            const int err = errno;
            if (err != EINTR) return fail(errno_text(err));
        }
        return {};
    }

    OpenedPort duplicate() override {
        // The new descriptor shares the open file description, and with it the flock lock and the
        // line settings. The lock is held until the last duplicate is closed.
        const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return classify_port_error(name_, open_failure_description(errno));
        return std::unique_ptr<SerialPort>(
            new LinuxSerialPort(fd, name_, std::chrono::milliseconds(timeout_ms_)));
    }

    // Sorts each line into a set mask or a clear mask, so a line that isn't named keeps its state.
    // With dtr true and rts false, `on` holds DTR and `off` holds RTS: DTR is raised first, then
    // RTS is lowered. An empty mask skips its ioctl.
    Status set_modem_lines(bool dtr, bool rts) override {
        int on = 0;
        int off = 0;
        (dtr ? on : off) |= TIOCM_DTR;
        (rts ? on : off) |= TIOCM_RTS;
        if ((on && ::ioctl(fd_, TIOCMBIS, &on) != 0) || (off && ::ioctl(fd_, TIOCMBIC, &off) != 0))
            return fail("The port's DTR and RTS lines can't be set: " + errno_text(errno));
        return {};
    }

  protected:
    int fd_;
    std::string name_;
    int timeout_ms_;
    // Kept apart from timeout_ms_ so that set_read_timeout changes reads alone, while writes and
    // duplicates keep the timeout given at opening. poll takes zero as no wait and a negative
    // value as a wait without end.
    int read_timeout_ms_;
};

// The flasher's port: the same reads and writes, with the speed and the modem lines.
class LinuxFlashPort final : public LinuxSerialPort, public FlashPort {
  public:
    using LinuxSerialPort::LinuxSerialPort;
    // This override and the ones like it below give a single final function for a virtual declared
    // in either base, and pass the call on to the shared implementation.
    ReadOutcome read(std::span<std::uint8_t> buffer) override {
        return LinuxSerialPort::read(buffer);
    }
    Status write_all(std::span<const std::uint8_t> bytes) override {
        return LinuxSerialPort::write_all(bytes);
    }
    Status flush() override { return LinuxSerialPort::flush(); }

    Status set_baud(std::uint32_t baud) override {
        speed_t speed;
        if (!baud_constant(baud, speed))
            return fail("The port can't run at " + std::to_string(baud) + " baud.");
        termios tio{};
        // Starts from the current settings, so the raw mode and frame format set at opening
        // survive and only the speed changes.
        if (::tcgetattr(fd_, &tio) != 0) return fail(errno_text(errno));
        if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0)
            return fail(errno_text(errno));
        // TCSADRAIN lets output already queued leave at the old speed before the new one takes
        // effect. Input that has arrived is kept; discard_input is the call that drops it.
        if (::tcsetattr(fd_, TCSADRAIN, &tio) != 0) return fail(errno_text(errno));
        return {};
    }

    Status set_modem_lines(bool dtr, bool rts) override {
        return LinuxSerialPort::set_modem_lines(dtr, rts);
    }

    void set_read_timeout(std::chrono::milliseconds timeout) override {
        read_timeout_ms_ = static_cast<int>(timeout.count());
    }

    void discard_input() override { ::tcflush(fd_, TCIFLUSH); }
};

using OpenedFd = std::variant<int, PortError>;

// Opens, locks and sets up the port: exclusive, raw 8N1 at `baud`, no flow control.
OpenedFd open_port_fd(const std::string& name, std::uint32_t baud) {
    speed_t speed;
    if (!baud_constant(baud, speed))
        return classify_port_error(name, "unsupported baud rate " + std::to_string(baud));
    // The system would read the name only up to a NUL, and open another port.
    if (name.find('\0') != std::string::npos)
        return classify_port_error(name, "a port name can't hold a NUL character");
    // O_NONBLOCK keeps open from waiting for a carrier signal, since CLOCAL isn't set yet, and the
    // read and write loops rely on it later. O_NOCTTY keeps the port from becoming the process's
    // controlling terminal.
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return classify_port_error(name, open_failure_description(errno));
    // Takes the error as an argument, so errno is read before close can overwrite it.
    const auto failed = [&](int err) -> OpenedFd {
        ::close(fd);
        return classify_port_error(name, open_failure_description(err));
    };
    // TIOCEXCL refuses later opens (except by privileged processes); the lock also catches
    // privileged openers that honour it, such as a second instance of this program.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return failed(errno);
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return failed(errno);
    if (::ioctl(fd, TIOCEXCL) != 0) return failed(errno);
    ::cfmakeraw(&tio);
    // cfmakeraw leaves the stop bits and hardware flow control alone, so they are cleared here.
    // CSIZE is a mask of several bits and must be cleared before CS8 is put in.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem status lines, so a device that drives no carrier signal still
    // works. CREAD turns the receiver on.
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With both values zero, a read returns at once with whatever is there, which leaves all
    // waiting to poll.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return failed(errno);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return failed(errno);
    // From here the caller owns the descriptor and must close it; both open functions hand it
    // straight to a port object.
    return fd;
}

}  // namespace

OpenedPort open_serial_port(const std::string& name, std::uint32_t baud,
                            std::chrono::milliseconds timeout) {
    auto opened = open_port_fd(name, baud);
    if (auto* error = std::get_if<PortError>(&opened)) return *error;
    return std::unique_ptr<SerialPort>(new LinuxSerialPort(std::get<int>(opened), name, timeout));
}

OpenedFlashPort open_flash_port(const std::string& name, std::uint32_t baud,
                                std::chrono::milliseconds timeout) {
    auto opened = open_port_fd(name, baud);
    if (auto* error = std::get_if<PortError>(&opened)) return *error;
    return std::unique_ptr<FlashPort>(new LinuxFlashPort(std::get<int>(opened), name, timeout));
}

}  // namespace vantrel::platform
