// The stored surveys of the connected radio: the list, one survey's samples, renaming,
// deleting, and the export of one survey as CSV, GPX or KML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/json_fwd.h"
#include "survey/survey.h"
#include "util/result.h"
#include "zozi/zozi.h"

namespace vantrel::survey {

inline constexpr char kNoSurveyStoreText[] = "Connect a radio to see its surveys";
inline constexpr char kNoSuchSurveyText[] = "No such survey";
inline constexpr char kUnknownFormatText[] = "Unknown format";

// Newest start first.
Result<JsonText> surveys_list_json(zozi::Zozi& zozi);
// What the page is shown of a survey: a long one (five packets a second for hours) would pass
// what one answer may carry. Past this many samples every k-th is shown, evenly over the whole
// survey; the page tells the user so (the survey's summary counts them all), and the exports
// hold every one.
inline constexpr std::size_t kMaxShownSamples = 50'000;

// Oldest first; [] for an unknown id; at most kMaxShownSamples, spread over the survey.
Result<JsonText> survey_samples_json(zozi::Zozi& zozi, std::int64_t id);
// The name trimmed; a blank one is kept blank.
Status survey_rename(zozi::Zozi& zozi, std::int64_t id, std::string_view name);
// Ends the survey first when it is the running one; the store is saved before the answer.
Status survey_delete(SurveyState& surveys, zozi::Zozi& zozi, std::int64_t id);
// The export in "csv", "gpx" or "kml" (compared exactly) written to the file the user chose
// (its whole path), of any length: a document never travels to the page and back, and it is
// written to the file as it is made, never whole in memory.
Status survey_export_to_file(zozi::Zozi& zozi, std::int64_t id, std::string_view format,
                             const std::filesystem::path& path);

}  // namespace vantrel::survey
