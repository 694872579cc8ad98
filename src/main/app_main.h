// Start-up: the only place that knows both the application and the desktop shell.
#pragma once

namespace vantrel {

// The program's start-up; returns the process exit status.
int app_main();

}  // namespace vantrel
