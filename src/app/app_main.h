#pragma once

namespace vantrel::app {

// The program's start-up; returns the process exit status.
int app_main();

}  // namespace vantrel::app
