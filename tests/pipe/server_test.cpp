// The command pipe end to end over a real Unix socket in a folder of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "pipe/client.h"
#include "pipe/handler.h"
#include "pipe/server.h"
#include "proto/names.h"
#include "radio/requests_fixture.h"
#include "runtime/notifier.h"
#include "runtime/runtime.h"
#include "support/sanitizers.h"

namespace vantrel::pipe {
namespace {

using namespace std::chrono_literals;

// Sends one line per word at level "did"; succeeds unless a word is "fail".
RequestHandler echo_handler(std::atomic<int>& calls) {
    // This lambda is itself a coroutine, so its capture lives in the handler object and not in the
    // coroutine's frame: the handler has to outlive its running requests. The request and the
    // sender are taken by value and do live in the frame.
    return [&calls](Request request, ReplySender replies) -> runtime::Task<bool> {
        ++calls;
        bool ok = true;
        for (const std::string& w : request.words) {
            replies.send({"did", w});
            if (w == "fail") ok = false;
        }
        co_return ok;
    };
}

// Signals when its frame goes, which happens only when the request is cancelled.
struct Gone {
    std::shared_ptr<std::promise<void>> done;
    ~Gone() {
        // A promise can be set once, so one promise serves one request. A second set_value would
        // throw out of this destructor and end the process.
        if (done) done->set_value();
    }
};

runtime::Task<bool> wait_for_ever(std::shared_ptr<std::promise<void>> gone, std::atomic<int>& calls,
                                  ReplySender replies) {
    // As a local of the coroutine, the guard is destroyed with the frame, even while the request
    // is suspended below.
    Gone guard{std::move(gone)};
    replies.send({"did", "Watching"});
    // Counted after the reply is handed over, so a test that sees the count change knows the
    // request is running and has sent its line.
    ++calls;
    // Nothing notifies this local, so the wait has no normal end and the return after it isn't
    // reached.
    runtime::Notifier never;
    co_await never.wait();
    co_return true;
}

class Folder {
  public:
    Folder() {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable
        // string. The folder it makes is open to its owner alone (mode 0700).
        std::string pattern =
            (std::filesystem::path(::testing::TempDir()) / "pipe-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
        // This works out the place under path_; tests that need the socket's folder with certain
        // permissions beforehand create it themselves.
        place_ = *platform::command_socket_place(path_.string());
    }
    ~Folder() {
        std::error_code ec;
        // The error_code overload keeps a failed clean-up from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const platform::CommandSocketPlace& place() const { return place_; }

  private:
    std::filesystem::path path_;
    platform::CommandSocketPlace place_;
};

ClientOptions at(const platform::CommandSocketPlace& place) {
    ClientOptions options;
    options.place = place;
    return options;
}

runtime::Task<void> serve_until_closed(std::shared_ptr<PipeListener> listener,
                                       RequestHandler handler) {
    // The by-value parameters put the listener and the handler in this coroutine's frame, so the
    // spawned task doesn't depend on its caller's copies.
    auto serving = serve_pipe(std::move(listener), std::move(handler));
    co_await std::move(serving);
}

// Runs a pipe server on the shared runtime for as long as the object lives. The listener is opened
// in the constructor and just the serving is spawned, so a test can connect as soon as it has the
// object. Declare it after the folder and the counters its handler refers to: locals go in reverse
// order, so serving has stopped before those are destroyed.
class Server {
  public:
    Server(const platform::CommandSocketPlace& place, RequestHandler handler,
           PeerCheck admit = same_user_peer)
        : Server(PipeServerOptions{place, std::move(admit)}, std::move(handler)) {}
    Server(PipeServerOptions options, RequestHandler handler) {
        auto listener =
            open_pipe_listener(runtime::shared_runtime().executor(), std::move(options));
        EXPECT_TRUE(listener.ok()) << listener.message();
        if (!listener) return;
        // Keep a reference before the next statement moves the listener into the task; the
        // destructor needs it to end the serving.
        listener_ = *listener;
        task_ = runtime::spawn(runtime::shared_runtime().executor(),
                               serve_until_closed(std::move(*listener), std::move(handler)));
    }
    ~Server() {
        // Without a task the listener failed to open, and there is nothing to close or join.
        // Otherwise closing comes first, because the join waits for a serving loop that ends when
        // its listener is closed.
        if (!task_) return;
        close_pipe_listener(listener_);
        listener_.reset();
        (void)runtime::block_on(task_.join());
    }

  private:
    std::shared_ptr<PipeListener> listener_;
    runtime::JoinHandle<void> task_;
};

// Connects `fd`, a socket made beforehand.
bool connect_fd(int fd, const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf keeps to the size of sun_path and ends the text with a zero. A longer path would be
    // cut, and the connect would miss the socket.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // A send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
        // an error return where SIGPIPE would end the whole test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

int connect_raw(const std::filesystem::path& path) {
    // The caller owns the descriptor returned and closes it; on a failed connect it is closed here
    // and -1 is returned.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes `bytes`, then reads until the server closes (at most 20 s, a guard only).
std::string read_to_end(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The limit holds for one wait and starts anew with each chunk. The mark makes a
        // comparison with the expected bytes fail visibly, where a silent return could pass for a
        // proper end.
        if (::poll(&p, 1, 20000) <= 0) return got + "<no end>";
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // The end of the stream and a read error both stop here, with what had arrived until then.
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// With `end_stream` the client shuts down its sending side after the bytes.
std::string exchange(const std::filesystem::path& path, const std::string& bytes,
                     bool end_stream = false) {
    const int fd = connect_raw(path);
    // A text of its own, since an empty result means that the server closed without a reply. The
    // test with another user turns the two into different exit codes.
    if (fd < 0) return "<no connection>";
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // Stop sending but go on to read: a server that refuses a request may close before it has
        // taken all the bytes, and its reply still counts.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // Shutting down one direction tells the server that no more bytes come, while the replies can
    // still be read.
    if (end_stream) ::shutdown(fd, SHUT_WR);
    std::string got = read_to_end(fd);
    ::close(fd);
    return got;
}

TEST(PipeServer, AnswersEachCaseWithTheseBytes) {
    Folder folder;
    std::atomic<int> calls{0};
    Server server(folder.place(), echo_handler(calls));
    struct Case {
        std::string name, request, reply;
        bool end_stream = false;
    };
    // One connection carries one request: "two lines" gets the answer to a and nothing for b.
    // Requests that are refused get an error line without a done reply. In the parse error, column
    // 11 is the brace of {"words":1}, just after the digit in column 10. The over-long case has no
    // line end, so its length alone has to bring the refusal.
    const Case cases[] = {
        {"two words", "{\"words\":[\"a\",\"b\"]}\n",
         "{\"type\":\"line\",\"level\":\"did\",\"text\":\"a\"}\n"
         "{\"type\":\"line\",\"level\":\"did\",\"text\":\"b\"}\n"
         "{\"type\":\"done\",\"ok\":true}\n"},
        {"failure", "{\"words\":[\"fail\"]}\n",
         "{\"type\":\"line\",\"level\":\"did\",\"text\":\"fail\"}\n{\"type\":\"done\",\"ok\":false}"
         "\n"},
        {"crlf", "{\"words\":[\"a\"]}\r\n",
         "{\"type\":\"line\",\"level\":\"did\",\"text\":\"a\"}\n{\"type\":\"done\",\"ok\":true}\n"},
        {"two lines", "{\"words\":[\"a\"]}\n{\"words\":[\"b\"]}\n",
         "{\"type\":\"line\",\"level\":\"did\",\"text\":\"a\"}\n{\"type\":\"done\",\"ok\":true}\n"},
        {"no line end", "{\"words\":[]}", "{\"type\":\"done\",\"ok\":true}\n", true},
        {"parse error", "{\"words\":1}\n",
         "{\"type\":\"line\",\"level\":\"error\",\"text\":\"invalid type: integer `1`, expected a "
         "sequence at line 1 column 11\"}\n"},
        {"empty line", "\n",
         "{\"type\":\"line\",\"level\":\"error\",\"text\":\"EOF while parsing a value at line 1 "
         "column 0\"}\n"},
        {"not utf-8", "\xff\n",
         "{\"type\":\"line\",\"level\":\"error\",\"text\":\"The request isn't UTF-8 text, so it "
         "wasn't run.\"}\n"},
        {"nothing", "", "", true},
        {"over-long", std::string(kMaxRequestLine + 1, 'x'),
         "{\"type\":\"line\",\"level\":\"error\",\"text\":\"The request is longer than 1 MiB, so "
         "it wasn't run.\"}\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exchange(folder.place().socket, c.request, c.end_stream), c.reply) << c.name;
    // The first five cases reach the handler, the failing one included. The parse error, the empty
    // line, the byte that isn't UTF-8, the empty stream and the over-long line don't.
    EXPECT_EQ(calls.load(), 5);
}

TEST(PipeServer, TheWindowAndCommandLayersAnswerShowAndNoRadio) {
    Folder folder;
    auto [state, receiver] = radio::SessionWatch::create(nullptr);
    std::atomic<int> shown{0};
    // Passed on below without a move, because the same handler also serves the second server,
    // where no window layer wraps it.
    auto commands = command_request_handler(std::move(receiver), nullptr);
    Server server(folder.place(), app_request_handler([&shown] { ++shown; }, commands));
    const auto& socket = folder.place().socket;
    // The request carries both words and show. The window layer answers it by itself: with no
    // radio, running --info would have added an error line.
    EXPECT_EQ(exchange(socket, "{\"words\":[\"--info\"],\"dryRun\":false,\"show\":true}\n"),
              "{\"type\":\"done\",\"ok\":true}\n");
    EXPECT_EQ(shown.load(), 1);
    EXPECT_EQ(exchange(socket, "{\"words\":[\"--info\"],\"dryRun\":false,\"show\":false}\n"),
              "{\"type\":\"line\",\"level\":\"error\",\"text\":\"Vantrel isn't connected to a "
              "radio\"}\n{\"type\":\"done\",\"ok\":false}\n");

    // A session whose link has gone (a reconnect window) isn't a connected radio either.
    auto lost = std::make_shared<radio::Session>();
    // With a node number in its picture the session looks like one that was connected, so having a
    // picture must not be enough to count as connected.
    lost->picture.my_info.emplace().my_node_num = 0x0BADCAFE;
    state.send(lost);
    EXPECT_EQ(exchange(socket, "{\"words\":[\"--info\"],\"dryRun\":false,\"show\":false}\n"),
              "{\"type\":\"line\",\"level\":\"error\",\"text\":\"Vantrel isn't connected to a "
              "radio\"}\n{\"type\":\"done\",\"ok\":false}\n");
    state.send(nullptr);

    // The command layer alone (a pipe holder without a window) refuses show requests.
    Folder headless;
    Server bare(headless.place(), commands);
    EXPECT_EQ(exchange(headless.place().socket, "{\"words\":[],\"show\":true}\n"),
              "{\"type\":\"line\",\"level\":\"error\",\"text\":\"Vantrel is running in headless "
              "mode; stop it to use the app\"}\n{\"type\":\"done\",\"ok\":false}\n");
}

TEST(PipeServer, ASecondServerIsRefusedAndAnEndedOnesSocketReplaced) {
    Folder folder;
    // A socket file an ended server left behind is no obstacle.
    std::filesystem::create_directories(folder.place().folder);
    ::chmod(folder.place().folder.c_str(), 0700);
    {
        // A plain file at the socket's path is enough of an obstacle: bind fails on a path that
        // exists, so the server has to remove it first.
        std::FILE* f = std::fopen(folder.place().socket.c_str(), "w");
        std::fclose(f);
    }
    std::atomic<int> calls{0};
    Server first(folder.place(), echo_handler(calls));
    // Opened directly and not through Server, whose constructor would report the expected refusal
    // as a test failure.
    const auto second =
        open_pipe_listener(runtime::shared_runtime().executor(), PipeServerOptions{folder.place()});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.message(), "Another Vantrel is already running (the app, or headless mode)");
    // The refused attempt must leave the first server's socket in place, so a new connection still
    // gets its answer.
    EXPECT_EQ(exchange(folder.place().socket, "{\"words\":[]}\n"),
              "{\"type\":\"done\",\"ok\":true}\n");
}

TEST(PipeServer, RefusesAFolderOthersCanReach) {
    Folder folder;
    // The mode is set with a separate chmod because the one create_directories gives depends on
    // the umask. 0755 lets other users enter and list the folder.
    std::filesystem::create_directories(folder.place().folder);
    ::chmod(folder.place().folder.c_str(), 0755);
    const auto listener =
        open_pipe_listener(runtime::shared_runtime().executor(), PipeServerOptions{folder.place()});
    ASSERT_FALSE(listener.ok());
    EXPECT_NE(listener.message().find("open to other users"), std::string::npos);
}

TEST(PipeServer, ClosesOnAPeerItDoesNotAdmitWithoutReplyOrRun) {
    Folder folder;
    std::atomic<int> calls{0};
    std::atomic<int> checked{0};
    // The check gets the descriptor of the accepted connection and runs on the server's side,
    // hence the atomic counter.
    Server server(folder.place(), echo_handler(calls), [&checked](int fd) {
        ++checked;
        EXPECT_TRUE(same_user_peer(fd));  // the real check sees this test's own user
        return false;
    });
    // Empty means not even an error line, so a refused peer learns nothing from the reply.
    EXPECT_EQ(exchange(folder.place().socket, "{\"words\":[\"a\"]}\n"), "");
    EXPECT_EQ(checked.load(), 1);
    EXPECT_EQ(calls.load(), 0);
}

TEST(PipeServer, RefusesAnotherUsersConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Folder folder;
    std::atomic<int> calls{0};
    // Start the server while its folder is still private, since the listener refuses to open in a
    // folder that others can reach. The modes are loosened afterwards.
    Server server(folder.place(), echo_handler(calls));
    // Let the other user reach the socket, so only the peer check stands in its way.
    ::chmod(folder.place().folder.parent_path().c_str(), 0711);
    ::chmod(folder.place().folder.c_str(), 0711);
    ::chmod(folder.place().socket.c_str(), 0666);
    // The child gets a copy of the process with this one thread, so the server goes on in the
    // parent alone. The child leaves with _exit, which skips the destructors that would remove the
    // folder under the running server.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        // Exit codes tell the parent what happened: 0 closed without a reply, 1 some reply, 2 no
        // connection, and 3 above for a failed change of user.
        const std::string got = exchange(folder.place().socket, "{\"words\":[\"a\"]}\n");
        ::_exit(got.empty() ? 0 : got == "<no connection>" ? 2 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Read in the parent, where the handler would have run; the child's copy of the counter would
    // show nothing.
    EXPECT_EQ(calls.load(), 0);
}

TEST(PipeServer, AClientHangingUpCancelsItsRequest) {
    Folder folder;
    auto gone = std::make_shared<std::promise<void>>();
    // Take the future before the promise is shared with the handler; it tells the test when the
    // request's frame is gone.
    auto ended = gone->get_future();
    std::atomic<int> calls{0};
    // This lambda is no coroutine. It hands over the task of wait_for_ever, whose frame holds its
    // own copy of the promise pointer, so the task doesn't lean on the lambda's captures.
    Server server(folder.place(), [gone, &calls](Request, ReplySender replies) {
        return wait_for_ever(gone, calls, std::move(replies));
    });
    const int fd = connect_raw(folder.place().socket);
    ASSERT_GE(fd, 0);
    const std::string request = "{\"words\":[\"--gpio-watch\",\"0x10\"]}\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char buf[256];
    // Wait for the first line before hanging up, so that the close meets a request that is already
    // running and not one still to be read.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    // A failed read gives -1, which as a string length would become a huge number, so it is taken
    // as zero.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0),
              "{\"type\":\"line\",\"level\":\"did\",\"text\":\"Watching\"}\n");
    // Quiet from here on: only the hang-up can end the request.
    ::close(fd);
    EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
}

// Out of descriptors, the server pauses and tries again instead of ending for good.
TEST(PipeServer, KeepsServingAfterAFailedAccept) {
    if (runs_sanitized()) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
    Folder folder;
    // On a manual clock the pause after a failed accept lasts until the test advances it, which
    // lets the test look at the server while it pauses.
    auto clock = std::make_shared<runtime::ManualClock>();
    PipeServerOptions options{folder.place()};
    options.clock = clock;
    std::atomic<int> calls{0};
    Server server(options, echo_handler(calls));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // while descriptors remain
    ASSERT_GE(fd, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number, so this finds where the free descriptors begin.
    const int lowest = ::dup(0);
    ::close(lowest);
    // The limit is one above the highest number allowed. If 0 to 9 are open, dup gave 10, and a
    // limit of 10 leaves just those taken numbers. The hard limit stays as it was, so the soft one
    // can be raised again.
    const rlimit none_left{static_cast<rlim_t>(lowest), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
    // A descriptor another thread closed meanwhile would leave a hole below the limit.
    std::vector<int> holes;
    // dup fails once there is no free number below the limit; the ones it got are kept to be
    // closed later.
    for (int taken; (taken = ::dup(0)) >= 0;) holes.push_back(taken);
    // The connect needs no new descriptor on this side and waits in the listen queue, so it
    // succeeds although the server can't accept it yet.
    const bool connected = connect_fd(fd, folder.place().socket);
    // The accept fails; the server's pause is a timer on its clock.
    for (int i = 0; i < 5000 && clock->pending_timers() == 0; ++i) std::this_thread::sleep_for(1ms);
    // Give the descriptors back before the assertions: a failing ASSERT returns at once and would
    // leave the rest of the process with none.
    for (const int taken : holes) ::close(taken);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    ASSERT_EQ(clock->pending_timers(), 1u);
    // Ends the pause exactly. The queued connection is then accepted and served as if nothing had
    // happened.
    clock->advance(options.timing.accept_pause);
    ASSERT_TRUE(send_all(fd, "{\"words\":[\"a\"]}\n"));
    EXPECT_EQ(read_to_end(fd),
              "{\"type\":\"line\",\"level\":\"did\",\"text\":\"a\"}\n"
              "{\"type\":\"done\",\"ok\":true}\n");
    ::close(fd);
    EXPECT_EQ(exchange(folder.place().socket, "{\"words\":[]}\n"),
              "{\"type\":\"done\",\"ok\":true}\n");
}

// A connection over the bound is told so and closed; one that sends no request line in time is
// closed without a word, which frees its place.
TEST(PipeServer, BoundsItsConnectionsAndClosesIdleOnes) {
    Folder folder;
    auto clock = std::make_shared<runtime::ManualClock>();
    PipeServerOptions options{folder.place()};
    options.clock = clock;
    // One place in total, which the idle connection below takes before the client tries to
    // connect.
    options.max_connections = 1;
    std::atomic<int> calls{0};
    Server server(options, echo_handler(calls));
    const int idle = connect_raw(folder.place().socket);
    ASSERT_GE(idle, 0);
    std::vector<LineReply> lines;
    ClientOptions client = at(folder.place());
    client.on_line = [&lines](const LineReply& l) { lines.push_back(l); };
    const auto refused = runtime::block_on(forward_to_running_app({{"a"}, false, false}, client));
    ASSERT_TRUE(refused.ok()) << refused.message();
    // The refusal isn't an error of the call: it comes as a line for on_line, and the result is
    // false, as for a command that failed.
    EXPECT_EQ(*refused, std::optional<bool>(false));
    EXPECT_EQ(lines, (std::vector<LineReply>{{"error", too_many_connections_text(1)}}));
    EXPECT_EQ(calls.load(), 0);
    // The idle connection's limit is the one timer on the clock.
    for (int i = 0; i < 5000 && clock->pending_timers() != 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock->pending_timers(), 1u);
    clock->advance(options.timing.request_line);
    // An empty text means the connection was closed without a line, unlike the refusal above.
    EXPECT_EQ(read_to_end(idle), "");
    ::close(idle);
    // The client may see the idle connection close before the server has freed its place, so an
    // early try can still be refused. Try again until the answer is the expected one, at most 200
    // times.
    std::string answer;
    for (int i = 0; i < 200 && answer != "{\"type\":\"done\",\"ok\":true}\n"; ++i)
        answer = exchange(folder.place().socket, "{\"words\":[]}\n");
    EXPECT_EQ(answer, "{\"type\":\"done\",\"ok\":true}\n");
}

// The client refuses, before sending, words that aren't UTF-8 text and a request longer than
// the server reads, each with a sentence of its own.
TEST(PipeClient, RefusesWordsThatCantBeSent) {
    Folder folder;
    std::atomic<int> calls{0};
    Server server(folder.place(), echo_handler(calls));
    // Arguments are counted from 1, so the bad word after --set-owner is number 2. The literal is
    // split after \xff because a hex escape takes every hex digit that follows, and the e of "ex"
    // is one. In the last case the text alone fills the limit, so the JSON around it takes the
    // request over.
    const struct {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"--set-owner",
          "Al\xff"
          "ex"},
         "Argument 2 (Al\\xffex) isn't UTF-8 text, so the command wasn't sent."},
        {{"--sendtext", "ok", "--set-owner", "\xc3"},
         "Argument 4 (\\xc3) isn't UTF-8 text, so the command wasn't sent."},
        {{"--sendtext", std::string(kMaxRequestLine, 'x')}, std::string(kRequestTooLongText)},
    };
    for (const auto& c : cases) {
        const auto got =
            runtime::block_on(forward_to_running_app({c.words, false, false}, at(folder.place())));
        ASSERT_FALSE(got.ok()) << c.error;
        EXPECT_EQ(got.message(), c.error);
    }
    // The server was there and would have answered, so a count of zero shows that no request was
    // run.
    EXPECT_EQ(calls.load(), 0);
}

// The vantrel command's settings write against the simulated radio, its client hanging up once
// the edit has begun: the radio still gets the whole edit and its commit.
struct PipeOnSimRadio : radio::testing::RequestScenario {
    // Lists, in the order sent, which kind of admin message went to the radio, as variant indices
    // that compare directly with the AdminMessage enumerators. Other packets and payloads that
    // don't decode are left out.
    std::vector<std::size_t> admin_kinds() const {
        std::vector<std::size_t> out;
        for (const auto& p : sent_packets()) {
            const auto* d = std::get_if<proto::ZoziPacket::decoded>(&p.payload_variant);
            if (!d || d->portnum != proto::port_number(proto::PortNum::ADMIN_APP)) continue;
            if (auto m = proto::decode_admin_message(d->payload); m.ok())
                out.push_back(m->payload_variant.index());
        }
        return out;
    }
};

TEST_F(PipeOnSimRadio, AHangUpDuringAWriteStillCommitsIt) {
    using A = proto::AdminMessage;
    start();
    Folder folder;
    {
        auto [state, receiver] = radio::SessionWatch::create(session);
        // Server isn't used here because it runs on the shared runtime; this listener runs on the
        // fixture's io.
        auto listener = open_pipe_listener(io.get_executor(), PipeServerOptions{folder.place()});
        ASSERT_TRUE(listener.ok()) << listener.message();
        auto serving = spawn(
            serve_until_closed(*listener, command_request_handler(std::move(receiver), nullptr)));
        // Admin messages sent before the command are skipped by this count, so kinds() shows what
        // the command itself has sent.
        const std::size_t before = admin_kinds().size();
        const int fd = connect_raw(folder.place().socket);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd,
                             "{\"words\":[\"--set-owner\",\"Cut\",\"--set\",\"lora.hop_limit\","
                             "\"4\",\"--set\",\"device.role\",\"ROUTER\"]}\n"));
        const auto kinds = [&] {
            auto all = admin_kinds();
            return std::vector<std::size_t>(all.begin() + static_cast<std::ptrdiff_t>(before),
                                            all.end());
        };
        // Small steps that stop at the first admin message, so the hang-up lands in the middle of
        // the edit. One long step could let the whole edit through.
        for (int i = 0; i < 200 && kinds().empty(); ++i) advance(10ms, 10ms);
        // The edit has begun and isn't finished.
        ASSERT_FALSE(kinds().empty());
        ASSERT_EQ(kinds().front(), A::begin_edit_settings);
        // Two at most of the five messages expected below, so the greater part is still to come
        // when the client hangs up.
        ASSERT_LT(kinds().size(), 3u);
        ::close(fd);
        advance(10s);
        // One owner write and one set_config for each of the two --set options, held between the
        // begin and the commit, in the order of the words.
        EXPECT_EQ(kinds(),
                  (std::vector<std::size_t>{A::begin_edit_settings, A::set_owner, A::set_config,
                                            A::set_config, A::commit_edit_settings}));
        close_pipe_listener(*listener);
        // Let the serving task finish before this block's locals go; closing the listener asks it
        // to end but doesn't wait.
        for (int i = 0; i < 100 && !serving.finished(); ++i) settle();
        EXPECT_TRUE(serving.finished());
    }
}

// A client that doesn't read: the replies kept for it are bounded, it gets one line that says
// why, and the request is stopped and the connection closed.
runtime::Task<bool> flood_then_wait(std::shared_ptr<std::promise<void>> gone,
                                    std::shared_ptr<std::promise<std::size_t>> accepted,
                                    ReplySender replies) {
    Gone guard{std::move(gone)};
    // Counts the replies the sender accepted; a false from send means the line was not taken. The
    // loop doesn't suspend, so the flood is over before the promise is set.
    std::size_t taken = 0;
    for (int i = 0; i < 4000; ++i)
        if (replies.send({"did", std::string(1000, 'x')})) ++taken;
    accepted->set_value(taken);
    runtime::Notifier never;
    co_await never.wait();
    co_return true;
}

TEST(PipeServer, AClientThatFallsBehindIsToldAndDropped) {
    Folder folder;
    auto gone = std::make_shared<std::promise<void>>();
    auto ended = gone->get_future();
    auto accepted = std::make_shared<std::promise<std::size_t>>();
    auto taken = accepted->get_future();
    Server server(folder.place(), [gone, accepted](Request, ReplySender replies) {
        return flood_then_wait(gone, accepted, std::move(replies));
    });
    const int fd = connect_raw(folder.place().socket);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "{\"words\":[\"--listen\"]}\n"));
    // Read nothing until the flood is over, or the server could drain its backlog and the client
    // wouldn't fall behind.
    ASSERT_EQ(taken.wait_for(20s), std::future_status::ready);
    // A reply takes 1040 bytes: 1000 of text and 40 of JSON with the newline. 1 MiB holds about
    // 1008 of them, so the bound of 1400 leaves some 400 KB for what the socket took, yet is far
    // below the 4000 sent.
    const std::size_t lines = taken.get();
    // About 1 MiB of replies, less what the socket had taken already.
    EXPECT_LT(lines, 1400u);
    const std::string got = read_to_end(fd);
    ::close(fd);
    EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
    const std::string farewell = "{\"type\":\"line\",\"level\":\"error\",\"text\":\"" +
                                 std::string(kFallenBehindText) + "\"}\n";
    ASSERT_TRUE(got.ends_with(farewell))
        << got.substr(got.size() - std::min<std::size_t>(300, got.size()));
    // One newline for each accepted reply and one for the farewell: no accepted line is lost, and
    // no done reply follows.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), static_cast<std::ptrdiff_t>(lines + 1));
}

TEST(PipeClient, ForwardsWordsAndReadsLinesUntilDone) {
    Folder folder;
    std::atomic<int> calls{0};
    Server server(folder.place(), echo_handler(calls));
    std::vector<LineReply> lines;
    ClientOptions options = at(folder.place());
    options.on_line = [&lines](const LineReply& l) { lines.push_back(l); };
    // The result has layers: an error if the request couldn't be sent, an empty optional if nobody
    // listens, and otherwise the ok of the done reply.
    const auto ok = runtime::block_on(forward_to_running_app({{"x", "y"}, false, false}, options));
    ASSERT_TRUE(ok.ok()) << ok.message();
    EXPECT_EQ(*ok, std::optional<bool>(true));
    EXPECT_EQ(lines, (std::vector<LineReply>{{"did", "x"}, {"did", "y"}}));
    const auto failed =
        runtime::block_on(forward_to_running_app({{"fail"}, false, false}, options));
    EXPECT_EQ(*failed, std::optional<bool>(false));
}

// A server that closes the connection before its done reply: the client says it was cut off,
// and a done reply never does.
TEST(PipeClient, TellsAConnectionClosedBeforeItsDoneReply) {
    Folder folder;
    std::filesystem::create_directories(folder.place().folder);
    std::filesystem::permissions(folder.place().folder, std::filesystem::perms::owner_all);
    // A hand-made server, as this one has to hang up after a line without a done reply.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", folder.place().socket.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Takes exactly two connections, one per answer, to match the two calls below. With fewer
    // calls the thread would stay in accept and the join would wait for good.
    std::thread server([listener] {
        for (const char* answer : {"{\"type\":\"line\",\"level\":\"did\",\"text\":\"a\"}\n",
                                   "{\"type\":\"done\",\"ok\":false}\n"}) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            // The request is read before the answer goes out: closing a Unix socket with unread
            // bytes can show the client a reset where a plain end is meant.
            char line[256];
            (void)::read(fd, line, sizeof line);
            (void)send_all(fd, answer);
            ::close(fd);
        }
    });
    int cut = 0;
    ClientOptions options = at(folder.place());
    options.on_cut_off = [&cut] { ++cut; };
    const auto dropped =
        runtime::block_on(forward_to_running_app({{"--listen"}, false, false}, options));
    ASSERT_TRUE(dropped.ok()) << dropped.message();
    EXPECT_EQ(*dropped, std::optional<bool>(false));
    EXPECT_EQ(cut, 1);
    const auto done =
        runtime::block_on(forward_to_running_app({{"--info"}, false, false}, options));
    EXPECT_EQ(*done, std::optional<bool>(false));
    // Both calls gave false, so the result alone can't tell a cut-off from a command that failed;
    // the callback makes the difference.
    EXPECT_EQ(cut, 1);
    server.join();
    ::close(listener);
}

// The vantrel command whose output pipe is closed (`vantrel --sendtext x | true`): the command
// runs to its end and its status tells what it did (a retry on failure would send the text
// twice), the closed output said on standard error, rather than dying of the signal. A command
// that runs until stopped ends with its output, with status 1.
TEST(PipeClient, TheVantrelCommandOnAClosedPipeEndsWithWhatItDid) {
    Folder folder;
    std::atomic<int> finished{0};
    // Counts a request after its replies have been sent, so the count means commands that ran to
    // their end. --reboot stands for a command that fails.
    const RequestHandler many = [&finished](Request request,
                                            ReplySender replies) -> runtime::Task<bool> {
        for (int i = 0; i < 2000; ++i)
            replies.send({"did", "a line of output " + std::to_string(i)});
        ++finished;
        co_return request.words.at(0) != "--reboot";
    };
    Server server(folder.place(), many);
    const std::filesystem::path err = folder.place().folder.parent_path() / "stderr.txt";
    const auto run = [&](const char* option) {
        // The reading end is closed before the fork, so the child doesn't inherit a copy of it and
        // its writes to the pipe fail.
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        ::close(out[0]);  // nobody reads
        const pid_t child = ::fork();
        if (child == 0) {
            ::signal(SIGPIPE, SIG_DFL);  // as a shell starts it, whatever this process ignores
            ::dup2(out[1], STDOUT_FILENO);
            // Truncated on each run, so the text read back belongs to this run. The environment
            // variable below leads the command to this test's socket, and 127 reports that the
            // program couldn't be started.
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(e, STDERR_FILENO);
            ::setenv("XDG_RUNTIME_DIR", folder.place().folder.parent_path().c_str(), 1);
            ::execl(VANTREL_EXE, VANTREL_EXE, option, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        // Read after waitpid, when the child has written all it is going to.
        std::ifstream said(err);
        return std::pair{WEXITSTATUS(status),
                         std::string((std::istreambuf_iterator<char>(said)), {})};
    };
    const std::string closed = "The command's output was closed before it ended";
    const auto [sent, sent_said] = run("--nodes");
    EXPECT_EQ(sent, 0);
    EXPECT_NE(sent_said.find(closed), std::string::npos) << sent_said;
    const auto [failed, failed_said] = run("--reboot");
    EXPECT_EQ(failed, 1);
    EXPECT_NE(failed_said.find(closed), std::string::npos) << failed_said;
    // Checked before the --listen run, which the client breaks off, so whether its handler reaches
    // the count is left open.
    EXPECT_EQ(finished.load(), 2);
    // The handler would report success here too, so the status 1 comes from the client's own
    // failed write.
    const auto [listening, listening_said] = run("--listen");
    EXPECT_EQ(listening, 1);
    EXPECT_NE(listening_said.find("Couldn't write the command's output: Broken pipe"),
              std::string::npos)
        << listening_said;
}

TEST(PipeClient, SendsNothingToAServerOfAnotherUser) {
    Folder folder;
    std::atomic<int> calls{0};
    Server server(folder.place(), echo_handler(calls));
    std::atomic<int> checked{0};
    ClientOptions options = at(folder.place());
    // This is the client's check of the server, made on its connected descriptor before the
    // request goes out. Returning false plays a server of another user.
    options.server = [&checked](int fd) {
        ++checked;
        EXPECT_TRUE(same_user_peer(fd));
        return false;
    };
    const auto got = runtime::block_on(forward_to_running_app({{"x"}, false, false}, options));
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.message().find("served by another user"), std::string::npos);
    EXPECT_EQ(checked.load(), 1);
    EXPECT_EQ(calls.load(), 0);
}

TEST(PipeClient, NobodyListeningWithoutAServer) {
    Folder folder;
    // Nobody listening is an ordinary outcome and not an error, so the caller can tell it from a
    // request that failed.
    const auto got = runtime::block_on(forward_to_running_app({}, at(folder.place())));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, std::nullopt);
}

TEST(PipeProbe, TellsTheOutcomesApart) {
    runtime::Clock& clock = runtime::shared_runtime().clock();
    Folder none;
    EXPECT_EQ(runtime::block_on(probe_running_app(clock, kProbeLimit, at(none.place()))),
              ProbeOutcome::start);

    Folder window;
    std::atomic<int> shown{0};
    std::atomic<int> calls{0};
    // The probe is answered by the window layer, so shown goes up while the command handler behind
    // it isn't called.
    Server app(window.place(), app_request_handler([&shown] { ++shown; }, echo_handler(calls)));
    EXPECT_EQ(runtime::block_on(probe_running_app(clock, kProbeLimit, at(window.place()))),
              ProbeOutcome::shown_elsewhere);
    EXPECT_EQ(shown.load(), 1);
    EXPECT_EQ(calls.load(), 0);

    Folder headless;
    auto [state, receiver] = radio::SessionWatch::create(nullptr);
    // Without the window layer the show request is refused, and the probe reads that refusal as a
    // headless copy.
    Server bare(headless.place(), command_request_handler(std::move(receiver), nullptr));
    EXPECT_EQ(runtime::block_on(probe_running_app(clock, kProbeLimit, at(headless.place()))),
              ProbeOutcome::headless);
}

TEST(PipeProbe, GivesUpOnAHungCopyAfterItsBound) {
    runtime::ManualClock clock;
    Folder folder;
    auto gone = std::make_shared<std::promise<void>>();
    auto ended = gone->get_future();
    std::atomic<int> calls{0};
    // The hung copy does send its "Watching" line, but no done reply, so a line alone must not
    // satisfy the probe.
    Server hung(folder.place(), [gone, &calls](Request, ReplySender replies) {
        return wait_for_ever(gone, calls, std::move(replies));
    });
    // The probe runs on this thread, where the manual clock's timers fire.
    boost::asio::io_context io;
    std::optional<ProbeOutcome> got;
    // The lambda is a coroutine without captures: the closure is gone after this statement, so
    // what the task needs comes in as parameters, which its frame keeps. The clock and the result
    // are references and have to outlive the probe.
    runtime::spawn(io.get_executor(),
                   [](runtime::ManualClock& c, platform::CommandSocketPlace place,
                      std::optional<ProbeOutcome>& out) -> runtime::Task<void> {
                       out = co_await probe_running_app(c, kProbeLimit, at(place));
                   }(clock, folder.place(), got));
    // Until the request is with the hung copy and the bound's timer is set.
    for (int i = 0; i < 20000 && (calls.load() == 0 || clock.pending_timers() == 0); ++i) {
        io.poll();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(calls.load(), 1);
    // One millisecond short of the bound the probe must still be waiting; the next one ends it.
    clock.advance(kProbeLimit - 1ms);
    io.poll();
    EXPECT_FALSE(got);
    clock.advance(1ms);
    // Giving up may take several rounds of handlers, so poll until the result is there, for about
    // 20 s at most.
    for (int i = 0; i < 20000 && !got; ++i) {
        io.poll();
        if (!got) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ProbeOutcome::no_answer);
    // The probe's connection closed, which cancels the request in the hung copy too.
    EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace vantrel::pipe
