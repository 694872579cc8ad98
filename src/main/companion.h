// The vantrel command in a terminal: `vantrel WORDS...` hands the words to the running Vantrel
// over the command pipe and prints what it answers.
#pragma once

#include <string>
#include <vector>

namespace vantrel {

// Sends the words (file paths made absolute), prints the "did" lines on standard output and
// the others on standard error, and returns 0 or 1 from the done reply; 1 with one sentence
// when no Vantrel runs. Ctrl-C ends the request (and so a running --listen) with status 130.
int run_companion(std::vector<std::string> words);

}  // namespace vantrel
