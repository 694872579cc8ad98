// A helper program run by a test: its standard input, output and error on pipes, so the test
// can read what it prints, close its input, signal it and collect its exit status.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testing {

class ChildProcess {
  public:
    struct Options {
        std::vector<std::string> env;      // "NAME=value" entries added to the environment
        std::optional<rlim_t> open_files;  // the child's descriptor limit
        std::string stdout_file;           // standard output goes to this file instead
        std::string cwd;                   // the child's working folder; the test's when empty
        std::optional<rlim_t> core_size;   // the child's core-file limit
        std::optional<uid_t> user;         // runs as this user (and its own group); needs root
    };

    // Starts `argv`; null when it can't be started.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                               const Options& options = {}) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0)
            return nullptr;
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // Built before the fork: the child only calls what is safe in a copy of a threaded process.
        std::vector<std::string> env_text(options.env);
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int to_file = options.stdout_file.empty()
                                ? -1
                                : ::open(options.stdout_file.c_str(), O_WRONLY | O_CLOEXEC);
        const pid_t pid = ::fork();
        if (pid < 0) return nullptr;
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(to_file >= 0 ? to_file : out[1], 1);
            ::dup2(err[1], 2);
            if (options.open_files) {
                const rlimit limit{*options.open_files, *options.open_files};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            if (options.core_size) {
                rlimit limit{};
                ::getrlimit(RLIMIT_CORE, &limit);
                // Past the hard limit only root may go.
                const rlimit wanted{*options.core_size, *options.core_size};
                if (::setrlimit(RLIMIT_CORE, &wanted) != 0) {
                    limit.rlim_cur = limit.rlim_max;
                    ::setrlimit(RLIMIT_CORE, &limit);
                }
            }
            if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
            if (options.user && (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 ||
                                 ::setuid(*options.user) != 0))
                ::_exit(126);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        if (to_file >= 0) ::close(to_file);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        std::unique_ptr<ChildProcess> child(new ChildProcess(pid, in[1], out[0], err[0]));
        return child;
    }

    ~ChildProcess() {
        if (!waited_) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
        close_input();
        ::close(out_);
        if (stderr_reader_.joinable()) stderr_reader_.join();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line on standard output, or nothing when none comes within `limit`.
    std::optional<std::string> read_line(
        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // What it has written to standard error so far; after wait(), all of it (the reader drains
    // the pipe to its end before wait() returns).
    std::string error_output() const {
        std::lock_guard lock(mutex_);
        return stderr_;
    }

    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }

    // Waits for the end: the exit status, or 128 + the signal that ended it; -1 when it doesn't
    // end within `limit` (it is killed then).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        if (waited_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        pid_t r = 0;
        while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                waited_ = true;
                return status_ = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        waited_ = true;
        // The child has ended, but its last words may still sit in the pipe: wait for the reader
        // to reach the pipe's end. A descendant that holds the pipe open delays this by at most
        // a few seconds.
        {
            std::unique_lock lock(mutex_);
            stderr_ended_.wait_for(lock, std::chrono::seconds(5),
                                   [this] { return stderr_closed_; });
        }
        core_dumped_ = WIFSIGNALED(status) && WCOREDUMP(status);
        if (WIFEXITED(status)) return status_ = WEXITSTATUS(status);
        return status_ = 128 + WTERMSIG(status);
    }

    // Whether the signal that ended it left a core dump, as the kernel reports it to wait().
    bool core_dumped() const { return core_dumped_; }

  private:
    ChildProcess(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out) {
        stderr_reader_ = std::thread([this, err] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(err, buf, sizeof buf)) > 0) {
                std::lock_guard lock(mutex_);
                stderr_.append(buf, static_cast<std::size_t>(n));
            }
            ::close(err);
            std::lock_guard lock(mutex_);
            stderr_closed_ = true;
            stderr_ended_.notify_all();
        });
    }

    pid_t pid_;
    int in_;
    int out_;
    std::string pending_;
    mutable std::mutex mutex_;
    std::string stderr_;
    bool stderr_closed_ = false;
    std::condition_variable stderr_ended_;
    std::thread stderr_reader_;
    bool waited_ = false;
    int status_ = 0;
    bool core_dumped_ = false;
};

}  // namespace vantrel::testing
