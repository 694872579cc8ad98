/*
 * Decides which log records are written and sends them to one process-wide sink. Filter text is
 * parsed into directives, ordered so that the first matching target decides. A record first meets
 * a lock-free check against the most verbose level, then the filter's targets, then escaping and
 * the optional expression, and last the sink. Sink and filter are always replaced as a pair under
 * one mutex, by the one-time installation or by a test guard that puts the earlier pair back.
 */
#include "log/log.h"

#include <re2/re2.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::log {

// The whole name must match: "WARN" is found, "warning" is not.
std::optional<Level> level_from_name(std::string_view name) noexcept {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"off", Level::off},   {"error", Level::error}, {"warn", Level::warn},
        {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace}};
    for (const auto& [n, l] : kNames)
        if (ascii_iequals(n, name)) return l;
    return std::nullopt;
}

Filter::Filter(std::vector<Directive> directives, std::string regex)
    : directives_(std::move(directives)) {
    // A later directive for the same target replaces an earlier one; then longest target
    // first, so the first match is the most specific.
    std::vector<Directive> unique;
    // Walking backwards keeps the last directive for each target: "a=info,b=warn,a=debug" leaves
    // a=debug and b=warn.
    for (auto it = directives_.rbegin(); it != directives_.rend(); ++it)
        if (std::none_of(unique.begin(), unique.end(),
                         [&](const Directive& d) { return d.target == it->target; }))
            unique.push_back(std::move(*it));
    // Different targets of equal length can't both be a prefix of the same name, so their order
    // doesn't matter. The empty target sorts last and so acts as the default.
    std::stable_sort(unique.begin(), unique.end(), [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    directives_ = std::move(unique);
    if (!regex.empty()) {
        // An expression that RE2 can't compile is dropped without output, and the filter then
        // accepts every message text.
        auto re = std::make_unique<re2::RE2>(regex, re2::RE2::Quiet);
        if (re->ok()) regex_ = std::move(re);
    }
}

// Defined here because RE2 is only declared in the header, and destroying the pointer to it needs
// the full type.
Filter::~Filter() = default;
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;

// The first matching directive decides, even if a shorter one would allow more: with
// "app=debug,app::net=off" nothing from app::net is written. Prefixes are compared as plain text,
// so "app::net" covers "app::network" too. Without a match the record is refused.
bool Filter::enabled(std::string_view target, Level level) const noexcept {
    for (const auto& d : directives_) {
        if (target.substr(0, d.target.size()) == d.target)
            return level <= d.level && level != Level::off;
    }
    return false;
}

bool Filter::matches(std::string_view message) const {
    if (!regex_) return true;
    // A match anywhere in the message is enough; the expression need not cover all of it.
    return re2::RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *regex_);
}

Level Filter::max_level() const noexcept {
    Level max = Level::off;
    for (const auto& d : directives_) max = std::max(max, d.level);
    return max;
}

// Splits at the first slash, so commas and further slashes after it belong to the expression.
// "info,store=debug/timeout" gives info for every target, debug for store, and the expression
// "timeout".
Filter parse_filter(std::string_view text, std::vector<std::string>* warnings) {
    std::string_view spec = text;
    std::string regex;
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        spec = text.substr(0, slash);
        regex = std::string(text.substr(slash + 1));
    }
    std::vector<Directive> out;
    std::size_t start = 0;
    // The last part sets `start` to one past the size, which ends the loop. For "info," the second
    // round finds an empty part at position 5 and skips it.
    while (start <= spec.size()) {
        auto end = spec.find(',', start);
        if (end == std::string_view::npos) end = spec.size();
        const auto part = spec.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        const auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is tried as a level first, so a target that is named like a level can
            // only be given with an equals sign.
            if (auto level = level_from_name(part))
                out.push_back({"", *level});
            else
                out.push_back({std::string(part), Level::trace});
            continue;
        }
        const auto target = part.substr(0, eq);
        const auto level_text = part.substr(eq + 1);
        if (level_text.empty()) {
            out.push_back({std::string(target), Level::trace});
        } else if (auto level = level_from_name(level_text)) {
            out.push_back({std::string(target), *level});
        } else if (warnings) {
            warnings->push_back(std::string(part));
        }
    }
    // Empty text, or commas alone, falls back to errors. "store=loud" by itself does not: its only
    // directive is skipped, and a filter without directives enables nothing.
    if (out.empty() && spec.find_first_not_of(", ") == std::string_view::npos)
        out.push_back({"", Level::error});
    return Filter(std::move(out), std::move(regex));
}

ColorStyle parse_color_style(std::optional<std::string_view> text) noexcept {
    if (text == "always") return ColorStyle::always;
    if (text == "never") return ColorStyle::never;
    return ColorStyle::automatic;
}

namespace {

class ConsoleSink final : public Sink {
  public:
    explicit ConsoleSink(ColorStyle style) {
        const auto mode = style == ColorStyle::always  ? spdlog::color_mode::always
                          : style == ColorStyle::never ? spdlog::color_mode::never
                                                       : spdlog::color_mode::automatic;
        // spdlog registers the logger by name and throws if the name is taken, so a second sink of
        // this class can't be made while the first is registered.
        logger_ = spdlog::stderr_color_mt("vantrel", mode);
        // The Z is literal text, so the UTC setting is what makes the printed time agree with it.
        logger_->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
        // Filtering is done before a record gets here; spdlog's default level would drop debug and
        // trace records.
        logger_->set_level(spdlog::level::trace);
    }
    void write(std::string_view target, Level level, std::string_view message) override {
        // Indexed by the number of the Level, so the order must follow that enum: warn is 2 and
        // picks the third entry.
        static constexpr spdlog::level::level_enum kLevels[] = {
            spdlog::level::off,  spdlog::level::err,   spdlog::level::warn,
            spdlog::level::info, spdlog::level::debug, spdlog::level::trace};
        // The message is passed as an argument and not as the format, so braces in it are printed
        // as they are.
        logger_->log(kLevels[static_cast<int>(level)], "{}: {}", target, message);
    }

  private:
    std::shared_ptr<spdlog::logger> logger_;
};

struct State {
    std::mutex mutex;
    std::shared_ptr<Sink> sink;
    std::shared_ptr<const Filter> filter;
};

// Never destroyed, so a runtime thread that logs while the process ends finds it.
State& state() {
    static State* const s = new State;
    return *s;
}

// A copy of the filter's most verbose level, readable without the mutex. It starts at off, so
// `enabled` refuses everything until a filter is in place.
std::atomic<int> g_max_level{static_cast<int>(Level::off)};
std::atomic<bool> g_installed{false};

// Copies both pointers under the lock, so callers use them without holding it, and a sink that is
// replaced meanwhile lives until they finish.
std::pair<std::shared_ptr<Sink>, std::shared_ptr<const Filter>> current() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return {s.sink, s.filter};
}

}  // namespace

void init(Filter filter, ColorStyle style) {
    // The exchange lets exactly one caller pass, even if two threads get here together.
    if (g_installed.exchange(true)) {
        std::fputs("a logger is already installed\n", stderr);
        std::abort();
    }
    auto& s = state();
    auto sink = std::make_shared<ConsoleSink>(style);
    // Must be read before the filter is moved from below.
    g_max_level = static_cast<int>(filter.max_level());
    std::lock_guard lock(s.mutex);
    s.sink = std::move(sink);
    s.filter = std::make_shared<const Filter>(std::move(filter));
}

void init_from_env() {
    const char* filter_text = std::getenv("VANTREL_LOG");
    const char* style_text = std::getenv("VANTREL_LOG_STYLE");
    std::vector<std::string> warnings;
    // An unset variable means info, while one set to empty text goes through the parser and means
    // errors only.
    auto filter = parse_filter(filter_text ? filter_text : "info", &warnings);
    init(
        std::move(filter),
        parse_color_style(style_text ? std::optional<std::string_view>(style_text) : std::nullopt));
    // Written only now because they need the installed logger; they pass the new filter like other
    // records.
    for (const auto& w : warnings)
        write("vantrel::log", Level::warn,
              fmt::format("ignoring log directive with unknown level: {}", w));
}

namespace {

// Puts `sink` and `filter` in place; the pair that was there before.
std::pair<std::shared_ptr<Sink>, std::shared_ptr<const Filter>> exchange_sink(
    std::shared_ptr<Sink> sink, std::shared_ptr<const Filter> filter) {
    auto& s = state();
    g_max_level = static_cast<int>(filter ? filter->max_level() : Level::off);
    std::lock_guard lock(s.mutex);
    return {std::exchange(s.sink, std::move(sink)), std::exchange(s.filter, std::move(filter))};
}

}  // namespace

TestSinkGuard::TestSinkGuard(std::shared_ptr<Sink> previous_sink,
                             std::shared_ptr<const Filter> previous)
    : previous_sink_(std::move(previous_sink)), previous_filter_(std::move(previous)) {}

// The moved-from guard is marked as restored. Otherwise its destructor would install its emptied
// pointers and switch logging off.
TestSinkGuard::TestSinkGuard(TestSinkGuard&& other) noexcept
    : previous_sink_(std::move(other.previous_sink_)),
      previous_filter_(std::move(other.previous_filter_)),
      restored_(std::exchange(other.restored_, true)) {}

TestSinkGuard::~TestSinkGuard() {
    restore();
}

void TestSinkGuard::restore() {
    // Runs once, so an explicit call followed by the destructor doesn't swap a second time.
    if (std::exchange(restored_, true)) return;
    (void)exchange_sink(std::move(previous_sink_), std::move(previous_filter_));
}

// Each guard remembers the pair it replaced, so nested guards must be undone in reverse order.
TestSinkGuard set_sink_for_tests(std::shared_ptr<Sink> sink, Filter filter) {
    auto [previous_sink, previous_filter] =
        exchange_sink(std::move(sink), std::make_shared<const Filter>(std::move(filter)));
    return TestSinkGuard(std::move(previous_sink), std::move(previous_filter));
}

bool enabled(std::string_view target, Level level) noexcept {
    // Turns away most unwanted records without taking the mutex. A stale value can't let through
    // what the filter refuses, because the filter is asked below as well.
    if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
    const auto [sink, filter] = current();
    return sink && filter && filter->enabled(target, level);
}

namespace {

// Where a line is cut: no record needs more, and a text from outside may be megabytes long.
constexpr std::size_t kMaxLineChars = 8192;

// True for control characters, DEL and every byte of a non-ASCII character, so a message with an
// accented letter takes the longer path too.
bool needs_escaping(std::string_view text) noexcept {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b >= 0x7F;
    });
}

}  // namespace

// Every line is made safe here, whoever wrote it, so text from outside can't forge a line,
// steer a terminal or fill the log.
void write(std::string_view target, Level level, std::string_view message) {
    const auto [sink, filter] = current();
    // Checked again here because `write` is also called directly, without `enabled` before it.
    if (!sink || !filter || !filter->enabled(target, level)) return;
    // Declared outside the branch because `message` may point into it until the sink has returned.
    std::string escaped;
    if (message.size() > kMaxLineChars || needs_escaping(message)) {
        escaped = one_line(message, kMaxLineChars);
        message = escaped;
    }
    // The expression sees the line as it will be printed, so it can't match text beyond the cut.
    if (!filter->matches(message)) return;
    sink->write(target, level, message);
}

}  // namespace vantrel::log
