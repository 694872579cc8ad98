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
    // Past the bound, kMaxShownSamples evenly spaced over the survey, its first and last kept;
    // the samples are read from the store as they are written here, never all at once. Samples
    // that came after the count (a survey still running) wait for the next answer.
    const auto counted = VANTREL_TRY_VALUE(store::count_survey_samples(*store, id));
    const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(counted, 0));
    const std::size_t shown = std::min(n, kMaxShownSamples);
    JsonText out{"["};
    std::size_t i = 0;  // the sample's place in the survey
    std::size_t j = 0;  // the next shown sample's place in the answer
    const auto place = [&](std::size_t k) { return shown == n ? k : k * (n - 1) / (shown - 1); };
    VANTREL_TRY(store::for_each_survey_sample(*store, id, [&](const store::SurveySample& s) {
        if (j < shown && i == place(j)) {
            if (j) out.text += ',';
            write_survey_sample(out.text, s);
            ++j;
        }
        ++i;
        return Status{};
    }));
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

namespace {

// The document in `format`, written to the sink as it is made.
Status write_export(zozi::Zozi& zozi, std::int64_t id, std::string_view format,
                    const TextSink& sink) {
    auto store = VANTREL_TRY_VALUE(open_store(zozi));
    const auto summary = VANTREL_TRY_VALUE(store::find_survey_summary(*store, id));
    if (!summary) return fail(kNoSuchSurveyText);
    if (format != "csv" && format != "gpx" && format != "kml") return fail(kUnknownFormatText);
    SenderNames names;
    if (auto nodes = store::load_nodes(*store)) names = sender_names(*nodes);
    const SampleSource samples = [&](const SampleVisitor& each) {
        return store::for_each_survey_sample(*store, id, each);
    };
    if (format == "csv") return write_csv(samples, names, sink);
    if (format == "gpx") return write_gpx(*summary, samples, names, sink);
    return write_kml(summary->name, samples, names, sink);
}

}  // namespace

Status survey_export_to_file(zozi::Zozi& zozi, std::int64_t id, std::string_view format,
                             const std::filesystem::path& path) {
    VANTREL_TRY(vault::check_chosen_path(path));
    // Refused before the file is touched: an unknown survey or format leaves it as it was.
    {
        auto store = VANTREL_TRY_VALUE(open_store(zozi));
        if (!VANTREL_TRY_VALUE(store::find_survey_summary(*store, id)))
            return fail(kNoSuchSurveyText);
        if (format != "csv" && format != "gpx" && format != "kml") return fail(kUnknownFormatText);
    }
    return vault::save_users_file(path, [&](const vault::FileSink& file) {
        return write_export(zozi, id, format, [&](std::string_view piece) {
            return file(
                std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        });
    });
}

}  // namespace vantrel::survey
