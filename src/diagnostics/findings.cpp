/*
 * Builds findings as value objects, serialises a list of them to JSON text, and reads firmware
 * version strings for a minimum-version check. A finding starts in make_finding, may pass through
 * with_fix, and ends in the JSON writer, which keeps the order of the list. The functions share no
 * state.
 */
#include "diagnostics/findings.h"

#include "json/json_text.h"
#include "util/int_text.h"

namespace vantrel::diagnostics {

std::string_view finding_level_name(FindingLevel level) {
    switch (level) {
        case FindingLevel::ok:
            return "ok";
        case FindingLevel::info:
            return "info";
        case FindingLevel::warn:
            return "warn";
        // Leaves the switch for the shared return below, so a value outside the enum also reads as
        // "problem".
        case FindingLevel::problem:
            break;
    }
    return "problem";
}

Finding make_finding(std::string id, FindingLevel level, std::string title, std::string detail) {
    Finding f;
    f.id = std::move(id);
    f.level = level;
    f.title = std::move(title);
    f.detail = std::move(detail);
    return f;
}

// Takes the finding by value and returns it, so it can wrap a make_finding call; fix and label are
// set together.
Finding with_fix(Finding finding, std::string fix, std::string fix_label) {
    finding.fix = std::move(fix);
    finding.fixLabel = std::move(fix_label);
    return finding;
}

void write_findings_json(const std::vector<Finding>& findings, std::string& out) {
    json::JsonWriter w(out);
    w.begin_array();
    for (const auto& f : findings) {
        w.begin_object();
        json::json_write_str_field(w, "id", f.id);
        json::json_write_str_field(w, "level", finding_level_name(f.level));
        json::json_write_str_field(w, "title", f.title);
        json::json_write_str_field(w, "detail", f.detail);
        json::json_write_opt_str_field(w, "fix", f.fix);
        json::json_write_opt_str_field(w, "fixLabel", f.fixLabel);
        // The key is written even when the list is empty.
        w.key("commands");
        json::json_write_string_array(w, f.commands);
        json::json_write_opt_str_field(w, "link", f.link);
        w.end_object();
    }
    w.end_array();
}

Result<std::string> findings_to_json(const std::vector<Finding>& findings) {
    std::string out;
    write_findings_json(findings, out);
    return out;
}

std::string enum_name_words(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == '_') c = ' ';
    return out;
}

std::vector<std::uint32_t> firmware_version_numbers(std::string_view version) {
    std::vector<std::uint32_t> out;
    std::size_t start = 0;
    while (out.size() < 3) {
        const std::size_t end = version.find_first_of(".-", start);
        // Without a further separator, end is npos and substr clamps the huge length to the rest
        // of the text.
        const std::string_view piece = version.substr(start, end - start);
        auto number = parse_u32(piece);
        if (!number) break;
        out.push_back(*number);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Compares numerically, so "2.10" passes; a lone "3" has no minor number and fails.
bool firmware_is_recent(std::string_view version) {
    const auto n = firmware_version_numbers(version);
    return n.size() >= 2 && (n[0] > 2 || (n[0] == 2 && n[1] >= 5));
}

}  // namespace vantrel::diagnostics
