#include "vault/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace vantrel::vault {

namespace fs = std::filesystem;

Error file_error(int err, const fs::path& path) {
    return fail(std::system_category().message(err), path.string());
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::optional<Bytes>> read_whole_file(const fs::path& path, std::uint64_t max_size,
                                             bool* too_large) {
    const auto refuse = [&] {
        if (too_large) *too_large = true;
        return file_error(EFBIG, path);
    };
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
        if (errno == ENOENT) return std::optional<Bytes>{};
        return file_error(errno, path);
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return file_error(errno, path);
    if (S_ISDIR(st.st_mode)) return file_error(EISDIR, path);
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_size) return refuse();
    Bytes data(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (true) {
        std::uint8_t probe[4096];
        const bool room = done < data.size();
        const ssize_t n = room ? ::read(f.fd, data.data() + done, data.size() - done)
                               : ::read(f.fd, probe, sizeof probe);
        if (n < 0) {
            if (errno == EINTR) continue;
            return file_error(errno, path);
        }
        if (n == 0) break;
        if (!room) {
            // The file grew since fstat; never read past the bound.
            if (data.size() + static_cast<std::size_t>(n) > max_size) return refuse();
            data.insert(data.end(), probe, probe + n);
        }
        done += static_cast<std::size_t>(n);
    }
    data.resize(done);
    return std::optional<Bytes>(std::move(data));
}

Status write_flushed_file(const fs::path& path, std::span<const std::uint8_t> data) {
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (f.fd < 0) return file_error(errno, path);
    // A leftover file keeps its old mode through O_TRUNC; key and data files are private.
    if (::fchmod(f.fd, 0600) != 0) return file_error(errno, path);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return file_error(errno, path);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(f.fd) != 0) return file_error(errno, path);
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return file_error(errno, path);
    return {};
}

void flush_folder(const fs::path& folder) {
    Fd f{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (f.fd >= 0) (void)::fsync(f.fd);
}

Status rename_durably(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return file_error(errno, to);
    flush_folder(to.parent_path());
    return {};
}

Status replace_file(const fs::path& target, const fs::path& temporary,
                    std::span<const std::uint8_t> data) {
    if (auto written = write_flushed_file(temporary, data); !written) {
        (void)::unlink(temporary.c_str());
        return written;
    }
    return rename_durably(temporary, target);
}

Status create_private_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        std::error_code ec;
        if (fs::exists(p, ec)) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return file_error(errno, *it);
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return file_error(errno, folder);
    if (!S_ISDIR(st.st_mode)) return file_error(ENOTDIR, folder);
    if (!missing.empty()) flush_folder(missing.back().parent_path());
    return {};
}

fs::path with_extension(const fs::path& path, const std::string& extension) {
    fs::path out = path;
    out.replace_extension(extension);
    return out;
}

}  // namespace vantrel::vault
