// The per-user command socket's place and the checks around it: a folder of its own under the
// user's runtime folder ($XDG_RUNTIME_DIR), readable by this user only; a lock file that one
// server at a time holds; and the user id of the process at the other end of a connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace vantrel::platform {

struct CommandSocketPlace {
    std::filesystem::path folder;  // "$XDG_RUNTIME_DIR/vantrel"
    std::filesystem::path socket;  // folder / "command.sock"
    std::filesystem::path lock;    // folder / "command.lock"
};

// The place under `runtime_dir` (the value of XDG_RUNTIME_DIR); it must be set and absolute,
// and the socket's path must fit a socket address.
Result<CommandSocketPlace> command_socket_place(const std::optional<std::string>& runtime_dir);
// The same from this process's environment.
Result<CommandSocketPlace> command_socket_place_from_env();

// Creates the folder with mode 0700, or checks the one there: a folder (not a link), owned by
// this user, with no access for anyone else.
Status prepare_command_folder(const std::filesystem::path& folder);

// An exclusive lock on the lock file, held while the server runs and released with it (or
// when the process ends, however it ends).
class CommandSocketLock {
  public:
    CommandSocketLock() = default;
    explicit CommandSocketLock(int fd) : fd_(fd) {}
    CommandSocketLock(CommandSocketLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    CommandSocketLock& operator=(CommandSocketLock&& o) noexcept;
    CommandSocketLock(const CommandSocketLock&) = delete;
    CommandSocketLock& operator=(const CommandSocketLock&) = delete;
    ~CommandSocketLock();

  private:
    int fd_ = -1;
};

// Fails with `held_text` when another process holds the lock.
Result<CommandSocketLock> lock_command_socket(const CommandSocketPlace& place,
                                              const std::string& held_text);

// The user id of the process at the other end of a connected Unix socket; none when the
// system doesn't tell.
std::optional<std::uint32_t> socket_peer_uid(int fd);
std::uint32_t current_uid();

}  // namespace vantrel::platform
