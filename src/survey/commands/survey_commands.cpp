/*
 * Binds the interface's survey commands to the functions that carry them out, and reads the "kind"
 * argument into a SurveyKind. A handler is registered under its command's name with one descriptor
 * per parameter, in the order of the handler's parameters. The handlers hold no state of their
 * own: they pass the shared survey, position or Zozi objects on and return the JSON or the error
 * that the called function gives.
 */
#include "survey/commands/survey_commands.h"

#include <fmt/format.h>

#include "json/json_arguments.h"
#include "survey/survey_list.h"

namespace vantrel::app {

// A value that isn't a string and a string that names no kind get different errors. The match is
// exact, so "RangeTest" is refused. Both texts spell out the accepted values and have to change
// together with parse_survey_kind.
Result<survey::SurveyKind> ArgReader<survey::SurveyKind>::read(const Json& v) {
    if (!v.is_string()) return json::argument_type_error(v, "one of `rangeTest`, `wardrive`");
    const auto value = v.get<std::string>();
    const auto kind = survey::parse_survey_kind(value);
    if (!kind) return json::unknown_variant_error(value, "one of `rangeTest`, `wardrive`");
    return *kind;
}

}  // namespace vantrel::app

namespace vantrel::survey {

using app::Arg;
using app::OptArg;
using app::State;
using position::PositionState;

namespace {

// The parameters are taken by value so that the coroutine's frame owns them for as long as the
// task lives.
runtime::Task<Result<JsonText>> survey_start_task(std::shared_ptr<SurveyState> s, SurveyKind kind,
                                                  std::string name,
                                                  std::optional<std::uint32_t> ping_secs) {
    co_return survey_start(s, kind, name, ping_secs);
}

JsonText status_of(SurveyState& s) {
    return survey_status_json(survey_status_snapshot(s));
}

}  // namespace

void register_survey_commands(app::CommandTable& table) {
    table.async("survey_start", survey_start_task, State<SurveyState>{"s"}, Arg<SurveyKind>{"kind"},
                Arg<std::string>{"name"}, OptArg<std::uint32_t>{"pingSecs"});
    // Stopping with no survey running is no error: stop_survey finds the slot empty and the answer
    // is the plain status.
    table.sync(
        "survey_stop",
        [](std::shared_ptr<SurveyState> s) {
            stop_survey(*s);
            return status_of(*s);
        },
        State<SurveyState>{"s"});
    table.sync(
        "survey_status", [](std::shared_ptr<SurveyState> s) { return status_of(*s); },
        State<SurveyState>{"s"});
    table.off_lane(
        "surveys_list", [](std::shared_ptr<zozi::Zozi> z) { return surveys_list_json(*z); },
        State<zozi::Zozi>{"zozi"});
    table.off_lane(
        "survey_samples",
        [](std::shared_ptr<zozi::Zozi> z, std::int64_t id) { return survey_samples_json(*z, id); },
        State<zozi::Zozi>{"zozi"}, Arg<std::int64_t>{"id"});
    table.sync(
        "survey_rename",
        [](std::shared_ptr<zozi::Zozi> z, std::int64_t id, std::string name) {
            return survey_rename(*z, id, name);
        },
        State<zozi::Zozi>{"zozi"}, Arg<std::int64_t>{"id"}, Arg<std::string>{"name"});
    table.off_lane(
        "survey_delete",
        [](std::shared_ptr<SurveyState> s, std::shared_ptr<zozi::Zozi> z, std::int64_t id) {
            return survey_delete(*s, *z, id);
        },
        State<SurveyState>{"s"}, State<zozi::Zozi>{"zozi"}, Arg<std::int64_t>{"id"});
    table.off_lane(
        "survey_export",
        [](std::shared_ptr<zozi::Zozi> z, std::int64_t id, std::string format, std::string path) {
            return survey_export_to_file(*z, id, format, path);
        },
        State<zozi::Zozi>{"zozi"}, Arg<std::int64_t>{"id"}, Arg<std::string>{"format"},
        Arg<std::string>{"path"});
    // The snapshot is taken after both stops, so the answer shows the state they left behind. The
    // descriptors follow the handler's parameters, not the order in which things are stopped.
    table.sync(
        "position_stop_all",
        [](std::shared_ptr<PositionState> p, std::shared_ptr<SurveyState> s) {
            stop_location_recording(s.get(), p.get());
            return position::position_status_json(position::position_status_snapshot(*p));
        },
        State<PositionState>{"p"}, State<SurveyState>{"s"});
}

}  // namespace vantrel::survey
