/*
 * Works out where the command's socket and lock file live, makes sure their folder is private to
 * the user, and takes a lock that lasts as long as its CommandSocketLock object. Computing the
 * place touches no disk, but the lock file is opened inside the folder, so prepare_command_folder
 * has to succeed before lock_command_socket. The peer's user id and current_uid are both effective
 * ids, so a caller can compare them directly.
 */
#include "platform/command_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/text.h"

namespace vantrel::platform {

Result<CommandSocketPlace> command_socket_place(const std::optional<std::string>& runtime_dir) {
    if (!runtime_dir || runtime_dir->empty())
        return fail(
            "XDG_RUNTIME_DIR isn't set, so there is no folder for the vantrel command's "
            "socket.");
    const std::filesystem::path base(*runtime_dir);
    if (!base.is_absolute())
        return fail("XDG_RUNTIME_DIR (" + *runtime_dir + ") isn't an absolute path.");
    CommandSocketPlace place;
    place.folder = base / "vantrel";
    place.socket = place.folder / "command.sock";
    place.lock = place.folder / "command.lock";
    // A Linux sun_path holds 108 bytes including the closing null, so a path of 107 bytes passes
    // and one of 108 is refused.
    if (place.socket.native().size() >= sizeof(sockaddr_un{}.sun_path))
        return fail("The vantrel command's socket path " + shown_path(place.socket) +
                    " is too long for a socket address.");
    return place;
}

Result<CommandSocketPlace> command_socket_place_from_env() {
    const char* v = std::getenv("XDG_RUNTIME_DIR");
    return command_socket_place(v ? std::optional<std::string>(v) : std::nullopt);
}

Status prepare_command_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("Couldn't create " + shown_path(folder) + ": " + std::strerror(errno));
    struct stat st {};
    // An existing folder is accepted above, so its kind, owner and mode are checked here. lstat
    // doesn't follow a symbolic link, so a link under this name fails the directory test.
    if (::lstat(folder.c_str(), &st) != 0)
        return fail("Couldn't read " + shown_path(folder) + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return fail(shown_path(folder) + " isn't a folder, so the vantrel command can't use it.");
    if (st.st_uid != ::geteuid())
        return fail(shown_path(folder) +
                    " belongs to another user, so the vantrel command can't "
                    "use it.");
    // Any group or other bit refuses the folder: 0755 & 077 leaves 055, while 0700 leaves 0.
    if ((st.st_mode & 077) != 0)
        return fail(shown_path(folder) +
                    " is open to other users; make it private (chmod 700) "
                    "for the vantrel command.");
    return {};
}

CommandSocketLock& CommandSocketLock::operator=(CommandSocketLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        // Leaves the source empty, so its destructor can't close the descriptor that now belongs
        // here.
        o.fd_ = -1;
    }
    return *this;
}

CommandSocketLock::~CommandSocketLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<CommandSocketLock> lock_command_socket(const CommandSocketPlace& place,
                                              const std::string& held_text) {
    const int fd = ::open(place.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail("Couldn't open " + shown_path(place.lock) + ": " + std::strerror(errno));
    // Owns fd from here on, so the failing return below closes it too.
    CommandSocketLock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(held_text, std::strerror(errno));
    return lock;
}

std::optional<std::uint32_t> socket_peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return static_cast<std::uint32_t>(cred.uid);
}

std::uint32_t current_uid() {
    return static_cast<std::uint32_t>(::geteuid());
}

}  // namespace vantrel::platform
