// The window's thread: the GTK main loop owns every widget; other threads post work to it.
#pragma once

#include <functional>

namespace vantrel::shell {

// Runs `fn` on the GTK main thread, later (or at once when already there).
void on_main(std::function<void()> fn);

}  // namespace vantrel::shell
