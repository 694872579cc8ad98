#include "vault/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "util/text.h"

namespace vantrel::vault {

namespace fs = std::filesystem;

namespace {

// The wording of a file a person saves (save_users_file): not one of the public actions.
constexpr auto kSave = static_cast<FileAction>(-1);

const char* action_text(FileAction action) {
    if (action == kSave) return "Couldn't save ";
    switch (action) {
        case FileAction::read:
            return "Couldn't read ";
        case FileAction::write:
            return "Couldn't write ";
        case FileAction::replace:
            return "Couldn't replace ";
        case FileAction::remove:
            return "Couldn't remove ";
        case FileAction::create_folder:
            return "Couldn't create the folder ";
        case FileAction::lock:
            return "Couldn't lock ";
    }
    return "Couldn't use ";
}

// What an errno value means to a person; null where the library text says nothing more useful.
const char* reason_text(int err) {
    switch (err) {
        case ENOENT:
            return "it doesn't exist";
        case EACCES:
        case EPERM:
            return "permission was denied";
        case EISDIR:
            return "it is a folder";
        case ENOTDIR:
            return "a part of its path isn't a folder";
        case ELOOP:
            return "it is a symbolic link";
        case ENOSPC:
            return "the disk is full";
        case EDQUOT:
            return "the disk quota is used up";
        case EROFS:
            return "the disk is read-only";
        case EIO:
            return "the disk reported an input/output error";
        case ENOMEM:
            return "there isn't enough memory";
        case ENOTEMPTY:
        case EEXIST:
            return "something else is in the way";
        case ENAMETOOLONG:
            return "its name is too long";
        case EMFILE:
        case ENFILE:
            return "too many files are open";
        case EBUSY:
        case ETXTBSY:
            return "it is in use";
        default:
            return nullptr;
    }
}

Error file_failure(FileAction action, const fs::path& path, const std::string& reason,
                   std::string cause = {}) {
    std::string message = action_text(action) + shown_path(path);
    if (!reason.empty()) message += ": " + reason;
    return fail(std::move(message), std::move(cause));
}

Error no_memory_for(const fs::path& path, std::uint64_t size) {
    return file_failure(FileAction::read, path,
                        "there isn't enough memory for its " + std::to_string(size) + " bytes");
}

Error too_large(const fs::path& path, std::uint64_t max_size) {
    Error error =
        file_failure(FileAction::read, path,
                     "it is too large (more than " + std::to_string(max_size) + " bytes)");
    error.kind = ErrorKind::too_large;
    return error;
}

// The system reads a path up to its first NUL, so a path holding one would name another file.
Status refuse_nul(FileAction action, const fs::path& path) {
    if (path.native().find('\0') == std::string::npos) return {};
    if (action == kSave)
        return fail(
            "Couldn't save the file: its name holds a NUL character, which no file name "
            "can hold");
    return fail(action_text(action) + shown_path(path) +
                ": a file name can't hold a NUL character");
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// Writes all of `data`, flushes it to stable storage and closes the file. A failed flush is a
// failed write. Errors are given as `action` (write, or save). The mode is 0600 whatever the
// umask was, unless the caller set it beforehand (`mode_set`).
Status write_all(Fd& f, const fs::path& path, std::span<const std::uint8_t> data,
                 FileAction action) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return file_error(action, errno, path);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// The file's mode (unless already set), what `produce` hands on, then the flush and the close.
Status produce_and_close(Fd& f, const fs::path& path, const FileProducer& produce,
                         FileAction action, bool mode_set) {
    if (!mode_set && ::fchmod(f.fd, 0600) != 0) return file_error(action, errno, path);
    const FileSink sink = [&](std::span<const std::uint8_t> data) {
        return write_all(f, path, data, action);
    };
    VANTREL_TRY(produce(sink));
    if (::fsync(f.fd) != 0) return file_error(action, errno, path);
    if (::close(f.release()) != 0) return file_error(action, errno, path);
    return {};
}

Status write_all_and_close(Fd& f, const fs::path& path, std::span<const std::uint8_t> data,
                           FileAction action = FileAction::write, bool mode_set = false) {
    return produce_and_close(
        f, path, [data](const FileSink& sink) { return sink(data); }, action, mode_set);
}

}  // namespace

Error file_error(FileAction action, int err, const fs::path& path) {
    const char* reason = reason_text(err);
    std::string system = std::system_category().message(err);
    // A person's file that can't be saved for a reason we have no words of our own for keeps
    // the system's in the sentence, so they know what to change.
    std::string shown = reason ? std::string(reason) : action == kSave ? system : std::string();
    return file_failure(action, path, shown, std::move(system));
}

namespace {

struct OpenedFile {
    Fd f;
    std::uint64_t size = 0;
};

// The regular file at `path` opened for reading with its size checked against `max_size`;
// nullopt when it doesn't exist.
Result<std::optional<OpenedFile>> open_for_reading(const fs::path& path, std::uint64_t max_size,
                                                   Links links) {
    VANTREL_TRY(refuse_nul(FileAction::read, path));
    // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files ignore it.
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
    OpenedFile opened;
    opened.f.fd = ::open(path.c_str(), flags);
    if (opened.f.fd < 0) {
        if (errno == ENOENT) return std::optional<OpenedFile>{};
        return file_error(FileAction::read, errno, path);
    }
    struct stat st {};
    if (::fstat(opened.f.fd, &st) != 0) return file_error(FileAction::read, errno, path);
    if (S_ISDIR(st.st_mode)) return file_error(FileAction::read, EISDIR, path);
    if (!S_ISREG(st.st_mode))
        return file_failure(FileAction::read, path, "it isn't a regular file");
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_size)
        return too_large(path, max_size);
    opened.size = static_cast<std::uint64_t>(st.st_size);
    return std::optional<OpenedFile>(std::move(opened));
}

// Reads into `data` until it is full or the file ends; the bytes read.
Result<std::size_t> read_up_to(int fd, const fs::path& path, std::span<std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return file_error(FileAction::read, errno, path);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

Result<std::optional<Bytes>> read_whole_file(const fs::path& path, std::uint64_t max_size,
                                             Links links) {
    auto opened = VANTREL_TRY_VALUE(open_for_reading(path, max_size, links));
    if (!opened) return std::optional<Bytes>{};
    Bytes data;
    try {
        data.resize(static_cast<std::size_t>(opened->size));
    } catch (const std::bad_alloc&) {
        return no_memory_for(path, opened->size);
    }
    std::size_t done = VANTREL_TRY_VALUE(read_up_to(opened->f.fd, path, data));
    while (done == data.size()) {
        // The file may have grown since fstat; never read past the bound.
        std::uint8_t probe[4096];
        const std::size_t n = VANTREL_TRY_VALUE(read_up_to(opened->f.fd, path, probe));
        if (n == 0) break;
        if (data.size() + n > max_size) return too_large(path, max_size);
        data.insert(data.end(), probe, probe + n);
        done += n;
    }
    data.resize(done);
    return std::optional<Bytes>(std::move(data));
}

Result<std::optional<std::uint64_t>> read_file_into(const fs::path& path, std::uint64_t max_size,
                                                    std::span<std::uint8_t> head,
                                                    const Placement& place,
                                                    const ReadProgress& progress) {
    auto opened = VANTREL_TRY_VALUE(open_for_reading(path, max_size, Links::refuse));
    if (!opened) return std::optional<std::uint64_t>{};
    std::uint64_t done = VANTREL_TRY_VALUE(read_up_to(opened->f.fd, path, head));
    if (done < head.size() || opened->size <= head.size()) return std::optional(done);
    const std::uint64_t rest = opened->size - head.size();
    std::uint8_t* memory = place(static_cast<std::size_t>(rest));
    if (memory == nullptr) return no_memory_for(path, opened->size);
    constexpr std::size_t kPiece = std::size_t{2} << 20;
    std::size_t got = 0;
    while (got < rest) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, rest - got));
        const std::size_t n =
            VANTREL_TRY_VALUE(read_up_to(opened->f.fd, path, {memory + got, piece}));
        got += n;
        if (progress) progress(got);
        if (n < piece) break;
    }
    return std::optional(done + got);
}

Status write_flushed_file(const fs::path& path, std::span<const std::uint8_t> data) {
    // A fresh file: whatever is at the path is unlinked, never opened (a link would lead
    // elsewhere, a FIFO would block, a hard link would change another name's file).
    VANTREL_TRY(refuse_nul(FileAction::write, path));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return file_error(FileAction::write, errno, path);
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.fd < 0) return file_error(FileAction::write, errno, path);
    return write_all_and_close(f, path, data);
}

void flush_folder(const fs::path& folder) {
    Fd f{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (f.fd >= 0) (void)::fsync(f.fd);
}

Status rename_durably(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return file_error(FileAction::replace, errno, to);
    flush_folder(to.parent_path());
    return {};
}

namespace {

constexpr int kMaxLinkHops = 40;  // as the system's own limit for a path's links

// The file that replacing `path` writes. A file the program keeps is replaced whatever stands
// at its path (a planted link or FIFO is never written through, only renamed over), except a
// folder. A file a person names is `path` itself or the file its chain of symbolic links names
// (perhaps one that doesn't exist yet, as a write through the link would create it), and what
// is there must be a regular file without other names: a rename over a hard link would part it
// from its other names, and writing it in place could leave it cut short, so such a file is
// refused. Errors name `path`.
struct Replacement {
    fs::path file;
    std::optional<mode_t> mode;  // the permissions of a regular file there now
};

Result<Replacement> replacement_of(const fs::path& path, Links links, FileAction action) {
    const FileAction replace = action == kSave ? action : FileAction::replace;
    fs::path at = path;
    for (int hop = 0;; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            // A new file; a missing folder shows when it's made.
            if (errno == ENOENT) return Replacement{at, std::nullopt};
            return file_error(replace, errno, path);
        }
        if (S_ISDIR(st.st_mode)) return file_error(replace, EISDIR, path);
        if (links == Links::refuse) return Replacement{at, std::nullopt};
        if (S_ISLNK(st.st_mode)) {
            if (hop == kMaxLinkHops)
                return file_failure(replace, path, "its symbolic links lead round in a circle");
            std::error_code ec;
            const fs::path named = fs::read_symlink(at, ec);
            if (ec) return file_error(replace, ec.value(), path);
            at = named.is_absolute() ? named : at.parent_path() / named;
            continue;
        }
        if (!S_ISREG(st.st_mode)) return file_failure(replace, path, "it isn't a regular file");
        if (st.st_nlink > 1)
            return file_failure(replace, path,
                                "it has other names (hard links) that a replacement would "
                                "part from it");
        return Replacement{at, st.st_mode & 07777};
    }
}

// A new file beside the one replaced, created exclusively (O_EXCL) under a short random name
// (".vantrel.k3Xq9b" and `extension`): the target's own name may already be as long as a name
// can be. `mode` goes through the umask.
Result<int> create_sibling(const fs::path& folder, const std::string& extension, mode_t mode,
                           fs::path& name, const fs::path& target, FileAction action) {
    static constexpr char kDigits[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string suffix;
        for (int i = 0; i < 6; ++i) suffix += kDigits[rng() % (sizeof kDigits - 1)];
        name = folder / (".vantrel." + suffix + extension);
        const int fd =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno == EEXIST) continue;
        if (errno == ENOENT) return file_failure(action, target, "its folder doesn't exist");
        return file_error(action, errno, target);
    }
    return file_error(action, EEXIST, target);
}

// replace_file and save_users_file: errors as `action` (write, or save).
Status replace_through_sibling(const fs::path& target, const std::string& extension,
                               const FileProducer& produce, Links links, FileAction action) {
    const FileAction replace = action == kSave ? action : FileAction::replace;
    VANTREL_TRY(refuse_nul(replace, target));
    const Replacement r = VANTREL_TRY_VALUE(replacement_of(target, links, action));
    const fs::path folder = r.file.has_parent_path() ? r.file.parent_path() : fs::path(".");
    fs::path staged;
    Fd f{VANTREL_TRY_VALUE(create_sibling(folder, extension, 0600, staged, target, action))};
    // A person's file keeps the mode it has (a new one is private: 0600 through the umask); the
    // program's own files are 0600 whatever stood there.
    bool mode_set = action == kSave;
    if (links == Links::follow && r.mode) mode_set = ::fchmod(f.fd, *r.mode) == 0 || mode_set;
    if (auto written = produce_and_close(f, target, produce, action, mode_set); !written) {
        (void)::unlink(staged.c_str());
        return written;
    }
    if (::rename(staged.c_str(), r.file.c_str()) != 0) {
        const int err = errno;
        (void)::unlink(staged.c_str());
        return file_error(replace, err, target);
    }
    flush_folder(folder);
    return {};
}

}  // namespace

Status replace_file(const fs::path& target, const fs::path& temporary,
                    std::span<const std::uint8_t> data, Links links) {
    return replace_through_sibling(
        target, temporary.extension().string(), [data](const FileSink& sink) { return sink(data); },
        links, FileAction::write);
}

void remove_stale_temporaries(const fs::path& folder) {
    constexpr std::string_view prefix = ".vantrel.";
    constexpr std::string_view suffix = ".tmp";
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() == prefix.size() + 6 + suffix.size() && name.starts_with(prefix) &&
            name.ends_with(suffix))
            stale.push_back(it->path());
    }
    bool removed = false;
    for (const auto& path : stale) removed = ::unlink(path.c_str()) == 0 || removed;
    if (removed) flush_folder(folder);
}

Status save_users_file(const fs::path& target, std::span<const std::uint8_t> data) {
    return replace_through_sibling(
        target, ".tmp", [data](const FileSink& sink) { return sink(data); }, Links::follow, kSave);
}

Status save_users_file(const fs::path& target, const FileProducer& produce) {
    return replace_through_sibling(target, ".tmp", produce, Links::follow, kSave);
}

Status check_chosen_path(const fs::path& path) {
    if (path.is_absolute()) return {};
    return file_failure(kSave, path, "give its whole path, starting with /");
}

Status check_replace_target(const fs::path& target) {
    VANTREL_TRY(refuse_nul(FileAction::replace, target));
    const Replacement r =
        VANTREL_TRY_VALUE(replacement_of(target, Links::follow, FileAction::write));
    const fs::path folder = r.file.has_parent_path() ? r.file.parent_path() : fs::path(".");
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return file_failure(FileAction::write, target, "its folder doesn't exist");
        return file_error(FileAction::write, errno, target);
    }
    if (!S_ISDIR(st.st_mode)) return file_error(FileAction::write, ENOTDIR, target);
    return {};
}

Status create_private_folders(const fs::path& folder) {
    VANTREL_TRY(refuse_nul(FileAction::create_folder, folder));
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        std::error_code ec;
        if (fs::exists(p, ec)) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return file_error(FileAction::create_folder, errno, *it);
    }
    Fd f{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (f.fd < 0) {
        if (errno == ENOTDIR)
            return file_failure(FileAction::create_folder, folder,
                                "something that isn't a folder is in the way");
        return file_error(FileAction::create_folder, errno, folder);
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return file_error(FileAction::create_folder, errno, folder);
    if (st.st_uid != ::geteuid())
        return fail("The folder " + shown_path(folder) +
                    " belongs to another user, so Vantrel won't keep its data there");
    if ((st.st_mode & 07777) != 0700 && ::fchmod(f.fd, 0700) != 0)
        return file_error(FileAction::create_folder, errno, folder);
    if (!missing.empty()) flush_folder(missing.back().parent_path());
    return {};
}

fs::path with_extension(const fs::path& path, const std::string& extension) {
    fs::path out = path;
    out.replace_extension(extension);
    return out;
}

// One open lock file per folder and process: flock conflicts between two descriptions of one
// file even within a process, so every handle of the folder shares one description.
class FolderLock {
  public:
    using Id = std::pair<dev_t, ino_t>;
    explicit FolderLock(Id id) : id_(id) {}
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    Id id_;
};

namespace {

struct HeldLock {
    int fd;
    std::size_t users;
};

struct LockRegistry {
    std::mutex mutex;
    std::map<FolderLock::Id, HeldLock> held;
};

// Never destroyed: a storage may be let go by a runtime thread while the process ends, after
// the statics are gone.
LockRegistry& lock_registry() {
    static LockRegistry* const registry = new LockRegistry;
    return *registry;
}

}  // namespace

// flock with LOCK_NB and close do not wait, so they run under the registry lock: a new handle
// never sees the lock file half released.
FolderLock::~FolderLock() {
    LockRegistry& registry = lock_registry();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.held.find(id_);
    if (it == registry.held.end() || --it->second.users != 0) return;
    ::close(it->second.fd);
    registry.held.erase(it);
}

Result<std::shared_ptr<FolderLock>> lock_folder(const fs::path& folder) {
    const fs::path path = folder / "storage.lock";
    Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
    if (f.fd < 0) return file_error(FileAction::lock, errno, path);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return file_error(FileAction::lock, errno, path);
    if (!S_ISREG(st.st_mode))
        return file_failure(FileAction::lock, path, "it isn't a regular file");
    const FolderLock::Id id{st.st_dev, st.st_ino};

    int refused = 0;
    {
        LockRegistry& registry = lock_registry();
        std::lock_guard lock(registry.mutex);
        if (const auto it = registry.held.find(id); it != registry.held.end()) {
            ++it->second.users;  // `f`, a second description, closes below
        } else if (::flock(f.fd, LOCK_EX | LOCK_NB) == 0) {
            registry.held.emplace(id, HeldLock{f.release(), 1});
        } else {
            refused = errno;
        }
    }
    if (refused == EWOULDBLOCK)
        return fail("The storage in " + shown_path(folder) +
                    " is in use by another Vantrel program; close that program and try again");
    if (refused != 0) return file_error(FileAction::lock, refused, path);
    return std::make_shared<FolderLock>(id);
}

}  // namespace vantrel::vault
