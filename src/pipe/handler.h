// The application's request handler for the command pipe, in two layers: the window layer
// answers a show request by bringing the main window to the front; the command layer runs the
// words on the connected radio with the rights of the vantrel command in a terminal.
#pragma once

#include <functional>
#include <memory>

#include "cli/executor.h"
#include "pipe/server.h"
#include "radio/radio.h"

namespace vantrel::zozi {
struct Zozi;
}

namespace vantrel::pipe {

// Each line of a run as a line reply of its level; dropped once nobody reads the replies.
cli::CliSink pipe_output_sink(ReplySender replies);

// Runs the words on the session the state channel holds now; `remote_written` hears of each
// remote node's settings after a write of a line (the page's "remote-settings").
RequestHandler command_request_handler(
    radio::SessionWatch::Receiver state, std::shared_ptr<zozi::Zozi> mesh,
    std::function<void(const radio::RemoteSettings&)> remote_written = nullptr);

// Show requests call `show_window` (which must not wait) and succeed at once, without a line;
// every other request goes to `commands`.
RequestHandler app_request_handler(std::function<void()> show_window, RequestHandler commands);

}  // namespace vantrel::pipe
