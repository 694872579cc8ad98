// Findings: the unit in which every diagnostic report speaks to the user (a level, a headline,
// an explanation, an optional remedy, command lines and a link), their compact JSON form, and
// the numbers of a firmware version text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantrel::diagnostics {

// Ordered by seriousness: "warn or worse" is level >= warn.
enum class FindingLevel : std::uint8_t { ok = 0, info = 1, warn = 2, problem = 3 };

std::string_view finding_level_name(FindingLevel level);

struct Finding {
    std::string id;
    FindingLevel level = FindingLevel::ok;
    std::string title;
    std::string detail;
    std::optional<std::string> fix;
    std::optional<std::string> fixLabel;
    std::vector<std::string> commands;
    std::optional<std::string> link;

    friend bool operator==(const Finding&, const Finding&) = default;
};

Finding make_finding(std::string id, FindingLevel level, std::string title, std::string detail);
Finding with_fix(Finding finding, std::string fix, std::string fix_label);

// Appends the compact JSON array of the findings: every object with its eight members in
// record order, absent texts as null.
void write_findings_json(const std::vector<Finding>& findings, std::string& out);
Result<std::string> findings_to_json(const std::vector<Finding>& findings);

// A schema value name as words: every "_" becomes a blank ("KNOWN_ONLY" gives "KNOWN ONLY").
std::string enum_name_words(std::string_view name);

// At most three unsigned 32-bit numbers from the pieces between full stops and hyphens,
// stopping at the first piece that isn't one: "2.7.11.ee68575" gives 2, 7, 11.
std::vector<std::uint32_t> firmware_version_numbers(std::string_view version);
// 2.5 or later.
bool firmware_is_recent(std::string_view version);

}  // namespace vantrel::diagnostics
