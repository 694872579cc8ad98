/*
 * Takes the program from launch to exit status: it sets up the web environment and logging, asks
 * whether a running Vantrel answers, builds the application context on a helper thread and hands
 * it to the desktop shell. The probe comes before the context, so a start that ends there has
 * built none. The status is 0 when the other instance showed its window, 101 when no context came
 * out, and otherwise the shell's own.
 */
#include "main/app_main.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "app/app_context.h"
#include "app/assets.h"
#include "log/log.h"
#include "pipe/client.h"
#include "runtime/runtime.h"
#include "shell/desktop.h"

namespace vantrel {

namespace {

// The context is built on a thread of its own with an 8 MiB stack.
std::optional<app::AppContext> build_context_on_thread() {
    // The new thread writes into this frame through a plain pointer, so once the thread exists no
    // path may return before the join below.
    struct Job {
        std::optional<app::AppContext> context;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        +[](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            // An exception that left the thread function would end the process. Caught here, it
            // leaves the context empty, and the caller sees the same nullopt as when the thread
            // couldn't be created.
            try {
                j->context = app::make_app_context(app::embedded_assets());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "creating the application context failed: %s\n", e.what());
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // pthread_create returns its error code instead of setting errno, hence strerror(rc).
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    return std::move(job.context);
}

}  // namespace

int app_main() {
    shell::prepare_web_environment();
    log::init_from_env();
    static const log::Target app_main_log{"vantrel_zozi_lib::app"};
    app_main_log.info("Vantrel {} starting", VANTREL_VERSION);
    // A Vantrel already running shows its window and this one ends.
    switch (runtime::block_on(pipe::probe_running_app(runtime::shared_runtime().clock()),
                              "single-instance probe")) {
        case pipe::ProbeOutcome::shown_elsewhere:
            return 0;
        case pipe::ProbeOutcome::headless:
            app_main_log.warn(
                "Vantrel is running in headless mode, which holds the radio and the vantrel "
                "command");
            break;
        case pipe::ProbeOutcome::no_answer:
            app_main_log.warn(
                "The running Vantrel didn't answer within 5 seconds; starting anyway");
            break;
        case pipe::ProbeOutcome::start:
            break;
    }
    auto context = build_context_on_thread();
    if (!context) return 101;
    const int status = shell::run_desktop(std::move(*context));
    app_main_log.info("Vantrel stopped");
    return status;
}

}  // namespace vantrel
