#include <string>
#include <vector>

#include "main/app_main.h"
#include "main/companion.h"

// With words, this is the vantrel command in a terminal; without, the program.
int main(int argc, char** argv) {
    if (argc > 1) return vantrel::run_companion(std::vector<std::string>(argv + 1, argv + argc));
    return vantrel::app_main();
}
