// A file that can't be removed, for the tests of what a failed removal leaves: a folder without
// write permission, or (for root, whom permissions don't stop) the immutable flag.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace vantrel::testing {

// Makes removing `file` fail while it lives; held() is false where that can't be had (a file
// system without the flag).
class Undeletable {
  public:
    explicit Undeletable(std::filesystem::path file) : file_(std::move(file)) {
        if (::geteuid() != 0) {
            held_ = ::chmod(file_.parent_path().c_str(), 0500) == 0;
            return;
        }
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            held_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
    }
    ~Undeletable() { release(); }
    Undeletable(const Undeletable&) = delete;
    Undeletable& operator=(const Undeletable&) = delete;
    bool held() const { return held_; }
    void release() {
        if (!held_) return;
        held_ = false;
        if (::geteuid() != 0) {
            ::chmod(file_.parent_path().c_str(), 0700);
            return;
        }
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }

  private:
    std::filesystem::path file_;
    bool held_ = false;
};

}  // namespace vantrel::testing
