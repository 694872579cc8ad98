// Console logging. Every record carries a target (the emitting module, such as
// "vantrel_zozi_lib::store") and a level; a filter decides which records are written.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace vantrel::log {

enum class Level : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::optional<Level> level_from_name(std::string_view name) noexcept;  // ASCII case-insensitive

struct Directive {
    std::string target;  // empty: every target
    Level level = Level::trace;
};

// Comma-separated directives, each `level` or `target-prefix=level` (a bare name that is no
// level means that target at every level), optionally followed by "/" and a regular expression
// that a message must match. The longest matching target prefix decides.
class Filter {
  public:
    Filter() = default;
    explicit Filter(std::vector<Directive> directives, std::string regex = {});
    ~Filter();
    Filter(Filter&&) noexcept;
    Filter& operator=(Filter&&) noexcept;

    bool enabled(std::string_view target, Level level) const noexcept;
    bool matches(std::string_view message) const;
    // The most verbose level that any directive names.
    Level max_level() const noexcept;
    const std::vector<Directive>& directives() const noexcept { return directives_; }

  private:
    std::vector<Directive> directives_;  // longest target first
    std::unique_ptr<re2::RE2> regex_;
};

// Parses filter text. A text with no directive at all gives error for every target.
// Directives with an unknown level are skipped; their texts are returned in `warnings`.
Filter parse_filter(std::string_view text, std::vector<std::string>* warnings = nullptr);

enum class ColorStyle { automatic, always, never };
// Exactly "always" or "never"; anything else is automatic.
ColorStyle parse_color_style(std::optional<std::string_view> text) noexcept;

// Installs the process-wide console logger from VANTREL_LOG and VANTREL_LOG_STYLE.
// Installing twice is a programming error and stops the program.
void init_from_env();
void init(Filter filter, ColorStyle style);

// Where records go; the console logger is one, tests install others.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(std::string_view target, Level level, std::string_view message) = 0;
};
// The sink and filter a test put in place, until `restore` or the end of the guard puts back
// the ones that were there before.
class TestSinkGuard {
  public:
    TestSinkGuard(std::shared_ptr<Sink> previous_sink, std::shared_ptr<const Filter> previous);
    ~TestSinkGuard();
    TestSinkGuard(TestSinkGuard&& other) noexcept;
    TestSinkGuard& operator=(TestSinkGuard&&) = delete;
    void restore();

  private:
    std::shared_ptr<Sink> previous_sink_;
    std::shared_ptr<const Filter> previous_filter_;
    bool restored_ = false;
};
// Replaces the sink and filter for tests.
[[nodiscard]] TestSinkGuard set_sink_for_tests(std::shared_ptr<Sink> sink, Filter filter);

bool enabled(std::string_view target, Level level) noexcept;
void write(std::string_view target, Level level, std::string_view message);

template <class... A>
void emit(std::string_view target, Level level, fmt::format_string<A...> f, A&&... args) {
    if (!enabled(target, level)) return;
    write(target, level, fmt::format(f, std::forward<A>(args)...));
}

// A source file's logging handle, named after the file so that batched builds keep them apart:
// `const log::Target store_log{"vantrel_zozi_lib::store"};`
class Target {
  public:
    constexpr explicit Target(std::string_view name) : name_(name) {}
    std::string_view name() const { return name_; }
    template <class... A>
    void error(fmt::format_string<A...> f, A&&... a) const {
        emit(name_, Level::error, f, std::forward<A>(a)...);
    }
    template <class... A>
    void warn(fmt::format_string<A...> f, A&&... a) const {
        emit(name_, Level::warn, f, std::forward<A>(a)...);
    }
    template <class... A>
    void info(fmt::format_string<A...> f, A&&... a) const {
        emit(name_, Level::info, f, std::forward<A>(a)...);
    }
    template <class... A>
    void debug(fmt::format_string<A...> f, A&&... a) const {
        emit(name_, Level::debug, f, std::forward<A>(a)...);
    }
    template <class... A>
    void trace(fmt::format_string<A...> f, A&&... a) const {
        emit(name_, Level::trace, f, std::forward<A>(a)...);
    }

  private:
    std::string_view name_;
};

}  // namespace vantrel::log
