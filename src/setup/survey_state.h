// The survey state as a managed state, over the registered Zozi and position state, and the
// mesh sink's survey cell filled with it so that "heard" events become samples.
#pragma once

#include <functional>
#include <memory>

#include "app/app.h"
#include "survey/survey.h"

namespace vantrel::setup {

std::shared_ptr<survey::SurveyState> manage_survey_state(app::App& app);

// The running survey and the position sources, as the wipes stop them; a state that isn't
// registered is skipped.
std::function<void()> location_stopper(app::App& app);

}  // namespace vantrel::setup
