// The command pipe's wire format: one request line from the client, line replies and one done
// reply from the server, each a compact JSON object followed by a line feed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/notifier.h"
#include "runtime/unbounded_queue.h"
#include "util/result.h"

namespace vantrel::pipe {

// The longest request line a server reads; a longer one is refused with one error line.
inline constexpr std::size_t kMaxRequestLine = 1u << 20;
// What the server answers to a longer line, and the client says before sending one.
inline constexpr std::string_view kRequestTooLongText =
    "The request is longer than 1 MiB, so it wasn't run.";
// The longest reply line a client reads.
inline constexpr std::size_t kMaxReplyLine = 16u << 20;
inline constexpr std::size_t kReadBuffer = 8192;

struct Request {
    std::vector<std::string> words;
    bool dry_run = false;
    bool show = false;
    friend bool operator==(const Request&, const Request&) = default;
};

// One line of a request's output: level "did", "warn" or "error".
struct LineReply {
    std::string level;
    std::string text;
    friend bool operator==(const LineReply&, const LineReply&) = default;
};
struct DoneReply {
    bool ok = false;
    friend bool operator==(const DoneReply&, const DoneReply&) = default;
};
using Reply = std::variant<LineReply, DoneReply>;

using ReplyQueue = runtime::UnboundedQueue<LineReply>;

// The reply bytes a connection keeps that its client hasn't read yet. A reply past it (unless it
// is the only one) means the client has fallen too far behind: it gets this one line instead
// and the request is stopped.
inline constexpr std::size_t kMaxQueuedReplyBytes = 1u << 20;
inline constexpr std::string_view kFallenBehindText =
    "Vantrel stopped the command: its output wasn't being read, and more than 1 MiB of it was "
    "waiting.";

// Shared by a connection's reply senders and its writer.
struct ReplyBudget {
    std::mutex mutex;
    std::size_t queued = 0;  // bytes sent and not yet written
    bool fell_behind = false;
    runtime::Notifier noticed;  // once, when the client has fallen behind
};

// The sending end of a connection's replies. Sending never waits.
class ReplySender {
  public:
    ReplySender() = default;
    ReplySender(ReplyQueue::Sender queue, std::shared_ptr<ReplyBudget> budget)
        : queue_(std::move(queue)), budget_(std::move(budget)) {}

    // False (the reply dropped) once the connection no longer reads the queue or its client
    // has fallen behind.
    bool send(LineReply reply) const;
    void reset() {
        queue_.reset();
        budget_.reset();
    }
    explicit operator bool() const { return static_cast<bool>(queue_); }

  private:
    ReplyQueue::Sender queue_;
    std::shared_ptr<ReplyBudget> budget_;
};

// A connection's reply queue: the handler's end, the writer's end and their budget.
struct ReplyChannel {
    ReplySender sender;
    ReplyQueue::Receiver receiver;
    std::shared_ptr<ReplyBudget> budget;
};
ReplyChannel reply_channel();
// The writer has written `reply`: its bytes leave the budget.
void reply_written(ReplyBudget& budget, const LineReply& reply);

// {"words":[...],"dryRun":...,"show":...} and a line feed.
std::string request_line(const Request& request);
// {"type":"line","level":...,"text":...} and a line feed.
std::string reply_line(const LineReply& reply);
// {"type":"done","ok":...} and a line feed.
std::string done_line(bool ok);

// A request line (without its line end): an object with "words" and optional booleans
// "dryRun" and "show", or an array of the same values in that order. The error is the JSON
// reader's description with its line and column.
Result<Request> read_request(std::string_view line);
// A reply line (without its line end).
Result<Reply> read_reply(std::string_view line);

// The line in `buffer` up to its first line feed, without it and without one carriage return
// before it; none while no line feed has come.
std::optional<std::string> take_line(std::string& buffer);

}  // namespace vantrel::pipe
