// The command pipe's client: connects to the user's socket, checks that the server runs as
// this user before sending anything, sends one request line and reads the replies up to the
// done reply. The start-up probe asks a running Vantrel to show its window, within a bound.
#pragma once

#include <functional>
#include <optional>

#include "pipe/protocol.h"
#include "pipe/server.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::pipe {

struct ClientOptions {
    // None: the place from this process's environment.
    std::optional<platform::CommandSocketPlace> place;
    // Admits the server by the connected socket's descriptor.
    PeerCheck server = same_user_peer;
    // Each line reply before the done reply, in order.
    std::function<void(const LineReply&)> on_line;
    // The server closed the connection before its done reply (it drops a client that doesn't
    // read its replies in time), so the command's end is unknown.
    std::function<void()> on_cut_off;
};

// An error: connected, but the exchange failed. None: nobody listens. A flag: the done
// reply's "ok", false when the server closed without one.
using ForwardResult = Result<std::optional<bool>>;

// Every word must be UTF-8 text; the refusal names the first one that isn't.
Status check_request_words(const Request& request);

// Refuses words that aren't UTF-8 text and a request line longer than the server reads before
// connecting.
runtime::Task<ForwardResult> forward_to_running_app(Request request, ClientOptions options = {});

inline constexpr auto kProbeLimit = std::chrono::seconds(5);

enum class ProbeOutcome {
    start,            // nobody answered, or the exchange failed: start normally
    shown_elsewhere,  // a running Vantrel showed its window: end this process
    headless,         // a running copy answered without success: warn, then start
    no_answer,        // a running copy kept the connection open past the bound: start
};

// The show request, given at most `limit` on `clock`.
runtime::Task<ProbeOutcome> probe_running_app(runtime::Clock& clock,
                                              runtime::Duration limit = kProbeLimit,
                                              ClientOptions options = {});

}  // namespace vantrel::pipe
