// The script commands of the interface: listing, saving, deleting, starting and stopping
// scripts, their logs and states, and the dry run.
#pragma once

#include "app/dispatcher.h"
#include "script/records.h"

namespace vantrel::script {

void register_script_commands(app::CommandTable& table);

}  // namespace vantrel::script

namespace vantrel::app {

template <>
struct ArgReader<script::ScriptDef> {
    static Result<script::ScriptDef> read(const Json& v);
};
template <>
struct ArgReader<script::Perms> {
    static Result<script::Perms> read(const Json& v);
};

}  // namespace vantrel::app
