// `vantrel-dev script check FILE` parses a script file and prints what the parser made of it
// (each statement with its line, each trigger as its sentence), or the first fault.
// `vantrel-dev script run [--data-dir DIR] [--for SECONDS] '<target json>' FILE` connects to the
// radio and runs the script through the command table as the scripts screen does (saved, then
// started with both rights), printing its log lines as they come, until it ends or the given
// time (60 s) has passed; then it is stopped and deleted again.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "app/fake_shell.h"
#include "dev_app.h"
#include "dev_command.h"
#include "json/json_parse.h"
#include "radio/radio.h"
#include "runtime/runtime.h"
#include "script/describe.h"
#include "script/parse.h"
#include "setup/setup.h"
#include "util/text.h"

namespace vantrel::dev {
namespace {

const char kScriptUsage[] =
    "check FILE | run [--data-dir DIR] [--for SECONDS] '<target json>' FILE  (e.g. run "
    "'{\"kind\":\"tcp\",\"host\":\"127.0.0.1\",\"port\":4403}' reply.txt)\n"
    "check parses a script and prints each statement with its line and each trigger as the\n"
    "sentence the program shows, or the first fault; run runs it against the radio at the\n"
    "target through the command table as the scripts screen does, printing its log lines";

std::optional<std::string> read_source(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte past the parser's bound is enough for it to refuse the script.
    std::string source(script::kMaxScriptBytes + script::kMaxLineBytes + 2, '\0');
    in.read(source.data(), static_cast<std::streamsize>(source.size()));
    source.resize(static_cast<std::size_t>(in.gcount()));
    return source;
}

// The script's state in a scripts_status answer.
std::string state_in(const std::string& statuses) {
    auto tree = json::parse_json(statuses);
    if (!tree || !tree->is_array()) return "";
    for (const auto& s : *tree)
        if (s.is_object() && s.value("id", "") == "dev") return s.value("state", "");
    return "";
}

int run_on_radio(std::span<const std::string> args) {
    std::optional<std::filesystem::path> data_dir;
    long seconds = 60;
    std::size_t i = 0;
    for (; i + 2 < args.size(); i += 2) {
        if (args[i] == "--data-dir") {
            data_dir = args[i + 1];
        } else if (args[i] == "--for") {
            char* end = nullptr;
            seconds = std::strtol(args[i + 1].c_str(), &end, 10);
            if (*end || seconds <= 0) return usage_error("script", "--for takes whole seconds");
        } else {
            break;
        }
    }
    if (args.size() != i + 2) return usage_error("script", "a target and a file are needed");
    auto target = json::parse_json(args[i]);
    if (!target) return usage_error("script", "the target is no JSON: " + target.message());
    const auto source = read_source(args[i + 1]);
    if (!source) return usage_error("script", args[i + 1] + " can't be opened");
    // Without a folder of its own the storage goes to a private one, removed at the end.
    std::optional<std::filesystem::path> scratch;
    if (!data_dir) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vantrel-dev-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return usage_error("script", "no scratch folder can be made");
        scratch = data_dir = pattern;
    }

    auto shell = std::make_shared<app::FakeShell>(data_dir);
    shell->set_listener([](const app::FakeShell::Event& e) {
        if (e.name != "script" || !e.payload.is_object() ||
            e.payload.value("type", "") != "scriptLog")
            return;
        // A log line carries mesh texts and node names: shown through the one escaper, so
        // none of them steers the terminal or forges a line.
        const Json& d = e.payload["data"];
        std::printf("%s %s\n", terminal_text(d.value("level", "")).c_str(),
                    terminal_text(d.value("text", "")).c_str());
        std::fflush(stdout);
    });
    auto built = setup::setup_app(shell, runtime::shared_runtime().executor());
    if (!built) return usage_error("script", built.message());
    int status = 1;
    const auto step = [&](std::string name, Json a) {
        auto r = call(*built, std::move(name), std::move(a));
        if (!r) std::fprintf(stderr, "vantrel-dev script: %s\n", r.message().c_str());
        return r;
    };
    if (!step("connect", Json{{"target", std::move(*target)}})) {
    } else if (!wait_until_ready(*built)) {
        std::fprintf(stderr, "vantrel-dev script: the radio did not become ready within 30 s\n");
    } else if (step("scripts_list", Json::object()) &&
               step("script_save", Json{{"script",
                                         {{"id", "dev"},
                                          {"name", args[i + 1]},
                                          {"source", *source},
                                          {"perms", {{"settings", true}, {"danger", true}}}}}}) &&
               step("script_start", Json{{"id", "dev"}, {"enabled", false}})) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::string state = "running";
        while (std::chrono::steady_clock::now() < until &&
               (state == "running" || state == "listening")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto statuses = call(*built, "scripts_status", Json::object());
            state = statuses ? state_in(*statuses) : "";
        }
        status = state == "error" ? 1 : 0;
        (void)step("script_delete", Json{{"id", "dev"}});
    }
    setup::end_application(*built);
    if (scratch) {
        std::error_code ec;
        std::filesystem::remove_all(*scratch, ec);
    }
    return status;
}

int run_script(std::span<const std::string> args) {
    if (!args.empty() && args[0] == "run") return run_on_radio(args.subspan(1));
    if (args.size() != 2 || args[0] != "check")
        return usage_error("script", "check FILE or run ...");
    const auto source = read_source(args[1]);
    if (!source) {
        std::fprintf(stderr, "vantrel-dev script: %s can't be opened\n", args[1].c_str());
        return 1;
    }
    const auto parsed = script::parse_script(*source);
    if (!parsed) {
        std::fprintf(stderr, "%s\n", parsed.message().c_str());
        return 1;
    }
    std::fputs(script::dump_program(*parsed).c_str(), stdout);
    return 0;
}

}  // namespace

VANTREL_DEV_COMMAND("script", kScriptUsage, run_script);

}  // namespace vantrel::dev
