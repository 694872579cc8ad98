// The script engine as a managed state: built over the registered Zozi and the Radio's state
// channel, put into the mesh sink's engine cell, its stored scripts loaded and resumed when the
// storage allows, and offered to the shell and the storage commands as their BackgroundScripts.
#pragma once

#include <memory>

#include "app/app.h"
#include "script/engine.h"

namespace vantrel::setup {

std::shared_ptr<script::Engine> manage_script_engine(app::App& app);

}  // namespace vantrel::setup
