// The interface commands of the surveys: survey_start, survey_stop and survey_status on the
// survey state "s"; surveys_list, survey_samples, survey_rename, survey_delete and
// survey_export on the Zozi "zozi"; and position_stop_all, which ends the running survey
// before it stops every position source ("p" and "s").
#pragma once

#include "app/dispatcher.h"
#include "survey/survey.h"

namespace vantrel::app {
// "rangeTest" or "wardrive".
template <>
struct ArgReader<survey::SurveyKind> {
    static Result<survey::SurveyKind> read(const Json& v);
};
}  // namespace vantrel::app

namespace vantrel::survey {

void register_survey_commands(app::CommandTable& table);

}  // namespace vantrel::survey
