// The command-line options in the Meshtastic client's syntax: the table of the 101 options that
// Vantrel knows, and the parser that turns a list of words into an OptionMap or one error text.
// The parser knows nothing of radios or rights; the executor decides what an option does.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantrel::cli {

// How many value words an option takes.
enum class ArgKind : std::uint8_t {
    Flag,      // none; an inline value is an error
    One,       // exactly one
    Two,       // exactly two
    Optional,  // zero or one; the bare value stands in when none is given
    Any,       // zero or more
};

struct CliOption {
    std::array<std::string_view, 3> spellings;  // unused slots empty
    std::string_view name;                      // snake_case key of the OptionMap
    ArgKind kind;
    bool repeatable = false;
    std::optional<std::string_view> bare;  // only for ArgKind::Optional

    // The first spelling that begins with "--": how messages name the option.
    std::string_view display() const;
};

inline constexpr std::size_t kCliOptionCount = 101;
// Table order decides the order in which an ambiguous prefix lists its candidates.
extern const std::array<CliOption, kCliOptionCount> kCliOptions;

// "--" and the name with every "_" replaced by "-" ("ble_scan" -> "--ble-scan").
std::string option_flag_text(std::string_view name);

// A parsed command line: every occurrence's name in order, and the kept occurrences by name
// (all of a repeatable option, the last of any other), each its list of value texts.
class OptionMap {
  public:
    using Values = std::vector<std::string>;

    bool has(std::string_view name) const;
    // The first value of the last occurrence; none when absent or without values.
    std::optional<std::string> value(std::string_view name) const;
    std::vector<Values> occurrences(std::string_view name) const;
    // The values of the last occurrence; empty when absent.
    Values values(std::string_view name) const;
    const std::vector<std::string>& order() const { return order_; }
    bool empty() const { return order_.empty(); }

    void record(const CliOption& option, Values values);

  private:
    std::vector<std::string> order_;
    std::map<std::string, std::vector<Values>, std::less<>> occurrences_;
};

// A decimal floating-point text: an optional sign, digits with an optional point and fraction
// (a digit on at least one side) and an optional exponent, or "inf", "infinity", "nan" in any
// case.
bool is_decimal_float(std::string_view text) noexcept;
// Its value (infinities and NaN included; out of range gives an infinity or 0); none for a
// text that is not one.
std::optional<double> parse_decimal_float(std::string_view text);
// At least two bytes, a leading "-", and not a decimal floating-point number ("-5" is a value).
bool looks_like_option(std::string_view word) noexcept;

// The words with the file paths of --configure, --export-config and --ota-update made absolute
// against `cwd`, for a command line that runs in another process ("-", standard output, stays).
// Words the parser would refuse are left as they are; it refuses them there.
std::vector<std::string> absolute_path_words(std::vector<std::string> words,
                                             const std::filesystem::path& cwd);

// The words (already split) as an OptionMap, or the text of the first problem. The leading
// command word is the caller's business.
Result<OptionMap> parse_cli_args(const std::vector<std::string>& words);

}  // namespace vantrel::cli
