/*
 * Builds the handlers that answer pipe requests. A request enters app_request_handler, which
 * settles show requests itself and passes the rest to the command layer; that layer finds the live
 * session, runs the words on it and streams output through the reply sender. The returned flag is
 * the request's outcome, and each path must let go of its senders for the connection to finish.
 */
#include "pipe/handler.h"

#include "radio/session.h"
#include "zozi/zozi.h"

namespace vantrel::pipe {

namespace {

runtime::Task<bool> run_command_request(
    std::shared_ptr<radio::SessionWatch::Receiver> state, std::shared_ptr<zozi::Zozi> mesh,
    std::function<void(const radio::RemoteSettings&)> remote_written, Request request,
    ReplySender replies) {
    // Reached only when no window layer stands in front, since that layer keeps show requests to
    // itself.
    if (request.show) {
        replies.send({"error", "Vantrel is running in headless mode; stop it to use the app"});
        co_return false;
    }
    // A session whose link has gone (a reconnect window) would answer from the lost connection.
    std::shared_ptr<radio::Session> session = radio::live_session(*state);
    if (!session) {
        replies.send({"error", "Vantrel isn't connected to a radio"});
        co_return false;
    }
    cli::CliContext context;
    context.sink = pipe_output_sink(replies);
    context.session = std::move(session);
    context.mesh = std::move(mesh);
    context.perms = cli::Perms{true, true};
    context.dry_run = request.dry_run;
    context.terminal = true;
    context.remote_written = std::move(remote_written);
    auto running = cli::run_cli_words(context, std::move(request.words));
    const Status done = co_await std::move(running);
    if (!done) replies.send({"error", done.message()});
    // Released before the result, so the connection's writer can finish.
    context = cli::CliContext{};
    // The sink in the context held a second copy of the sender, so both have to go.
    replies.reset();
    co_return done.ok();
}

}  // namespace

cli::CliSink pipe_output_sink(ReplySender replies) {
    // The result of send is ignored: once replies are no longer accepted, lines vanish here and
    // this sink doesn't end the run.
    return [replies = std::move(replies)](cli::CliLine line) {
        replies.send({std::string(cli::cli_level_text(line.level)), std::move(line.text)});
    };
}

RequestHandler command_request_handler(
    radio::SessionWatch::Receiver state, std::shared_ptr<zozi::Zozi> mesh,
    std::function<void(const radio::RemoteSettings&)> remote_written) {
    // All requests read the state through this one receiver. Each run gets its own copies of the
    // shared pointers as coroutine parameters, so it doesn't depend on the handler staying alive.
    auto shared = std::make_shared<radio::SessionWatch::Receiver>(std::move(state));
    return [shared, mesh, remote_written](Request request, ReplySender replies) {
        return run_command_request(shared, mesh, remote_written, std::move(request),
                                   std::move(replies));
    };
}

namespace {

runtime::Task<bool> shown() {
    co_return true;
}

}  // namespace

// The returned lambda is a plain function, not a coroutine: show_window runs during the call
// itself, before the task is awaited, and no captured value is needed afterwards.
RequestHandler app_request_handler(std::function<void()> show_window, RequestHandler commands) {
    return [show_window = std::move(show_window), commands = std::move(commands)](
               Request request, ReplySender replies) -> runtime::Task<bool> {
        if (!request.show) return commands(std::move(request), std::move(replies));
        show_window();
        replies.reset();
        return shown();
    };
}

}  // namespace vantrel::pipe
