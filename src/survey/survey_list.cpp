#include "survey/survey_list.h"

#include <algorithm>
#include <span>

#include "json/json_text.h"
#include "store/records.h"
#include "store/tracks.h"
#include "survey/export.h"
#include "util/text.h"
#include "vault/files.h"

namespace vantrel::survey {

namespace {

Result<std::shared_ptr<store::Store>> open_store(zozi::Zozi& zozi) {
    auto store = zozi::current_store(*zozi.history);
    if (!store) return fail(kNoSurveyStoreText);
    return store;
}

}  // namespace

Result<JsonText> surveys_list_json(zozi::Zozi& zozi) {
    auto store = VANTREL_TRY_VALUE(open_store(zozi));
    const auto surveys = VANTREL_TRY_VALUE(store::list_surveys(*store));
    JsonText out{"["};
    for (std::size_t i = 0; i < surveys.size(); ++i) {
        if (i) out.text += ',';
        write_survey_summary(out.text, surveys[i]);
    }
    out.text += ']';
    return out;
}

Result<JsonText> survey_samples_json(zozi::Zozi& zozi, std::int64_t id) {
    auto store = VANTREL_TRY_VALUE(open_store(zozi));
    const auto samples = VANTREL_TRY_VALUE(store::load_survey_samples(*store, id));
    // Past the bound, kMaxShownSamples evenly spaced over the survey, its first and last kept.
    const std::size_t n = samples.size();
    const std::size_t shown = std::min(n, kMaxShownSamples);
    JsonText out{"["};
    for (std::size_t j = 0; j < shown; ++j) {
        if (j) out.text += ',';
        const std::size_t i = shown == n ? j : j * (n - 1) / (shown - 1);
        write_survey_sample(out.text, samples[i]);
    }
    out.text += ']';
    return out;
}

Status survey_rename(zozi::Zozi& zozi, std::int64_t id, std::string_view name) {
    VANTREL_TRY(check_survey_name(trim(name)));
    auto store = VANTREL_TRY_VALUE(open_store(zozi));
    return store::rename_survey(*store, id, trim(name));
}

Status survey_delete(SurveyState& surveys, zozi::Zozi& zozi, std::int64_t id) {
    const SurveyStatus status = survey_status_snapshot(surveys);
    if (status.active && status.active->id == id) stop_survey(surveys);
    auto store = VANTREL_TRY_VALUE(open_store(zozi));
    return store::delete_survey(*store, id);
}

Result<std::string> survey_export(zozi::Zozi& zozi, std::int64_t id, std::string_view format) {
    auto store = VANTREL_TRY_VALUE(open_store(zozi));
    const auto summary = VANTREL_TRY_VALUE(store::find_survey_summary(*store, id));
    if (!summary) return fail(kNoSuchSurveyText);
    const auto samples = VANTREL_TRY_VALUE(store::load_survey_samples(*store, id));
    SenderNames names;
    if (auto nodes = store::load_nodes(*store)) names = sender_names(*nodes);
    if (format == "csv") return export_csv(*summary, samples, names);
    if (format == "gpx") return export_gpx(*summary, samples, names);
    if (format == "kml") return export_kml(summary->name, samples, names);
    return fail(kUnknownFormatText);
}

Status survey_export_to_file(zozi::Zozi& zozi, std::int64_t id, std::string_view format,
                             const std::filesystem::path& path) {
    VANTREL_TRY(vault::check_chosen_path(path));
    const std::string text = VANTREL_TRY_VALUE(survey_export(zozi, id, format));
    return vault::save_users_file(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vantrel::survey
