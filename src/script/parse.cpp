#include "script/parse.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cli/words.h"
#include "script/grammar.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::script {

namespace {

// One line that has words.
struct ScriptLine {
    std::vector<std::string> words;
    LineNo line = 0;
    std::size_t indent = 0;
};

Error at(LineNo line, std::string_view message) {
    return script_line_error(line, message);
}

// Tabs count 4, every other white-space character 1.
std::size_t indent_of(std::string_view text) {
    std::size_t indent = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len = 1;
        const auto cp = utf8::decode_at(text, pos, len);
        if (!cp || !is_unicode_space(*cp)) break;
        indent += *cp == U'\t' ? 4 : 1;
        pos += len;
    }
    return indent;
}

// The first run of non-white-space characters, and where it ends.
std::string_view first_bare_word(std::string_view text, std::size_t& end) {
    const std::string_view rest = trim_start(text);
    const std::size_t start = text.size() - rest.size();
    std::size_t pos = start;
    while (pos < text.size()) {
        std::size_t len = 1;
        const auto cp = utf8::decode_at(text, pos, len);
        if (cp && is_unicode_space(*cp)) break;
        pos += len;
    }
    end = pos;
    return text.substr(start, pos - start);
}

bool is_header(const std::string& word) {
    return ascii_iequals(word, "when") || ascii_iequals(word, "every") || ascii_iequals(word, "at");
}

bool is_command(const std::string& word) {
    return ascii_iequals(word, "meshtastic") || ascii_iequals(word, "vantrel") ||
           word.starts_with("--");
}

// The words of one source line (its length checked already), or none for a line without any.
Result<std::optional<ScriptLine>> read_line(std::string_view text, LineNo number) {
    ScriptLine line{{}, number, indent_of(text)};
    std::size_t end = 0;
    const std::string keyword = ascii_lowercase(first_bare_word(text, end));
    if (keyword == "log" || keyword == "say") {
        // A log line keeps its text as written, only one outer pair of quotes taken off.
        std::string_view body = trim(text.substr(end));
        if (body.size() > 1 && (body.front() == '"' || body.front() == '\'') &&
            body.back() == body.front()) {
            body.remove_prefix(1);
            body.remove_suffix(1);
        }
        line.words = {keyword, std::string(body)};
    } else {
        auto words = cli::split_script_words(text);
        if (!words) return at(number, words.message());
        line.words = std::move(*words);
    }
    auto& words = line.words;
    if (!words.empty() && words[0] != "meshtastic" && words[0] != "vantrel" &&
        !words[0].starts_with("--")) {
        std::string& last = words.back();
        if (last.ends_with(':')) {
            const bool lone = last.size() == 1;
            last.pop_back();
            if (lone) words.pop_back();
        }
    }
    if (words.empty()) return std::optional<ScriptLine>();
    return std::optional<ScriptLine>(std::move(line));
}

// Where a block stands: at the top of the script, where a header line ends it, or under a
// header or an `if` line.
enum class BlockPlace { top, nested };

class BlockReader {
  public:
    explicit BlockReader(std::vector<ScriptLine> lines) : lines_(std::move(lines)) {}

    Result<ScriptProgram> program() {
        ScriptProgram program;
        std::size_t i = 0;
        while (i < lines_.size()) {
            const ScriptLine& line = lines_[i];
            if (is_header(line.words[0])) {
                const std::string keyword = ascii_lowercase(line.words[0]);
                if (line.indent != 0) return misplaced_header(line);
                std::vector<ScriptStatement> body;
                std::size_t next = i + 1;
                if (next < lines_.size() && lines_[next].indent != 0) {
                    body = VANTREL_TRY_VALUE(
                        read_block(next, lines_[next].indent, BlockPlace::nested, 1));
                    next = next_;
                }
                if (body.empty())
                    return at(line.line,
                              fmt::format("nothing to do under '{}': indent the lines that "
                                          "belong to it",
                                          one_line(keyword)));
                auto trigger = parse_trigger(line.words);
                if (!trigger) return at(line.line, trigger.message());
                program.triggers.push_back({std::move(*trigger), std::move(body), line.line});
                i = next;
                continue;
            }
            if (line.indent != 0)
                return at(line.line,
                          "this line is indented, but isn't inside a when, every, at or if block");
            for (auto& s : VANTREL_TRY_VALUE(read_block(i, 0, BlockPlace::top, 1)))
                program.startup.push_back(std::move(s));
            i = next_;
        }
        return program;
    }

  private:
    static Error misplaced_header(const ScriptLine& line) {
        return at(line.line,
                  fmt::format("'{}' blocks go at the start of a line, not inside another block",
                              one_line(ascii_lowercase(line.words[0]))));
    }

    // The block's statements; next_ is left at the first line it did not take.
    Result<std::vector<ScriptStatement>> read_block(std::size_t i, std::size_t indent,
                                                    BlockPlace place, std::size_t depth) {
        std::vector<ScriptStatement> out;
        while (i < lines_.size()) {
            const ScriptLine& line = lines_[i];
            if (line.indent < indent) break;
            if (line.indent > indent) return at(line.line, "unexpected indentation");
            const auto& words = line.words;
            if (place == BlockPlace::top && is_header(words[0])) break;
            if (is_command(words[0])) {
                out.push_back(Command{words, line.line});
                ++i;
                continue;
            }
            const std::string first = ascii_lowercase(words[0]);
            if (first == "if") {
                out.push_back(VANTREL_TRY_VALUE(read_if(i, depth)));
                i = next_;
                continue;
            }
            if (first == "log" || first == "say") {
                out.push_back(Log{words.size() > 1 ? words[1] : std::string(), line.line});
            } else if (first == "wait") {
                const Words rest = Words(words).subspan(1);
                auto duration = parse_duration(rest);
                if (!duration) return at(line.line, duration.message());
                if (duration->used < rest.size()) return at(line.line, "use 'wait 30s'");
                out.push_back(Wait{duration->seconds, line.line});
            } else if (first == "stop") {
                out.push_back(Stop{line.line});
            } else if (first == "else") {
                return at(line.line, "'else' without an 'if' above it");
            } else if (is_header(first)) {
                return misplaced_header(line);
            } else {
                std::string joined;
                for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
                return at(line.line,
                          fmt::format("I don't understand '{}'. Lines are meshtastic commands "
                                      "(meshtastic --sendtext \u2026), or start with when, every, "
                                      "at, if, else, wait, log or stop.",
                                      one_line(joined)));
            }
            ++i;
        }
        next_ = i;
        return out;
    }

    // The block under line i when the next line is indented deeper, else an empty block.
    Result<std::vector<ScriptStatement>> nested_block(std::size_t i, std::size_t depth) {
        const std::size_t next = i + 1;
        if (next < lines_.size() && lines_[next].indent > lines_[i].indent)
            return read_block(next, lines_[next].indent, BlockPlace::nested, depth + 1);
        next_ = next;
        return std::vector<ScriptStatement>();
    }

    // An `if` chain from line i with its `else if` and `else` lines; next_ is left after it.
    // The chain is read arm by arm in a loop, so its length is free: only blocks inside
    // blocks count towards the depth bound.
    Result<ScriptStatement> read_if(std::size_t i, std::size_t depth) {
        if (depth > kMaxBlockDepth)
            return at(
                lines_[i].line,
                fmt::format("if blocks nest too deeply here (at most {} levels)", kMaxBlockDepth));
        std::vector<If> arms;
        std::vector<ScriptStatement> last_else;
        std::size_t skip = 1;  // the words before the condition: `if`, or `else if`
        for (;;) {
            const ScriptLine& line = lines_[i];
            auto condition = parse_condition(Words(line.words).subspan(skip));
            if (!condition) return at(line.line, condition.message());
            If arm{std::move(*condition), {}, {}, line.line};
            arm.then_block = VANTREL_TRY_VALUE(nested_block(i, depth));
            if (arm.then_block.empty())
                return at(line.line,
                          "nothing to do under 'if': indent the lines that belong to it");
            arms.push_back(std::move(arm));
            const std::size_t j = next_;
            if (j >= lines_.size() || lines_[j].indent != line.indent ||
                !ascii_iequals(lines_[j].words[0], "else")) {
                next_ = j;
                break;
            }
            const ScriptLine& else_line = lines_[j];
            if (else_line.words.size() == 1) {
                last_else = VANTREL_TRY_VALUE(nested_block(j, depth));
                if (last_else.empty()) return at(else_line.line, "nothing to do under 'else'");
                break;
            }
            if (!ascii_iequals(else_line.words[1], "if"))
                return at(else_line.line, "use 'else' on its own line, or 'else if \u2026'");
            i = j;
            skip = 2;
        }
        // Each `else if` becomes the only statement of the else-block before it.
        std::vector<ScriptStatement> tail = std::move(last_else);
        for (auto arm = arms.rbegin(); arm != arms.rend(); ++arm) {
            arm->else_block = std::move(tail);
            std::vector<ScriptStatement> link;
            link.push_back(ScriptStatement(std::move(*arm)));
            tail = std::move(link);
        }
        return std::move(tail.front());
    }

    std::vector<ScriptLine> lines_;
    std::size_t next_ = 0;
};

// The source line at `pos`, without its line feed and one carriage return before it; `pos`
// moves past it.
std::string_view next_source_line(std::string_view source, std::size_t& pos) {
    std::size_t end = source.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = source.size();
    std::string_view text = source.substr(pos, end - pos);
    if (!last && text.ends_with('\r')) text.remove_suffix(1);
    pos = last ? end : end + 1;
    return text;
}

}  // namespace

Status script_size_fault(std::string_view source) {
    if (source.size() > kMaxScriptBytes) {
        // The first line that begins at or past the bound, else the last line (which crosses
        // it), counted as the parser counts lines.
        const auto newlines = [&](std::string_view part) {
            return static_cast<LineNo>(std::count(part.begin(), part.end(), '\n'));
        };
        const std::size_t last_newline = source.find('\n', kMaxScriptBytes - 1);
        const LineNo number =
            last_newline != std::string_view::npos && last_newline + 1 < source.size()
                ? newlines(source.substr(0, last_newline + 1)) + 1
                : newlines(source) + (source.ends_with('\n') ? 0 : 1);
        return at(number, fmt::format("the script is longer than {} MiB; split it into several "
                                      "scripts",
                                      kMaxScriptBytes >> 20));
    }
    LineNo number = 0;
    for (std::size_t pos = 0; pos < source.size();) {
        ++number;
        if (next_source_line(source, pos).size() > kMaxLineBytes)
            return at(number, fmt::format("this line is longer than {} bytes", kMaxLineBytes));
    }
    return {};
}

Result<ScriptProgram> parse_script(std::string_view source) {
    VANTREL_TRY(script_size_fault(source));
    std::vector<ScriptLine> lines;
    LineNo number = 0;
    std::size_t pos = 0;
    while (pos < source.size()) {
        ++number;
        auto line = VANTREL_TRY_VALUE(read_line(next_source_line(source, pos), number));
        if (line) lines.push_back(std::move(*line));
    }
    return BlockReader(std::move(lines)).program();
}

Error script_line_error(LineNo line, std::string_view message) {
    return fail(fmt::format("Line {}: {}", line, message));
}

Error script_line_error_from_cause(LineNo line, const Error& cause) {
    return prefixed(fmt::format("Line {}: ", line), cause);
}

ScriptStatement::~ScriptStatement() {
    auto* branch = std::get_if<If>(this);
    if (!branch) return;
    std::vector<ScriptStatement> rest = std::move(branch->else_block);
    while (rest.size() == 1) {
        auto* next = std::get_if<If>(&rest.front());
        if (!next) break;
        std::vector<ScriptStatement> after = std::move(next->else_block);
        rest = std::move(after);  // the arm goes with its else-block already taken
    }
}

}  // namespace vantrel::script
