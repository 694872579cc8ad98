// Replays saved inputs through the harnesses, as `make test` does with every file of a
// harness's corpus (corpus/NAME/) and of its regressions (regressions/NAME/):
//   vantrel_fuzz_replay ROOT [NAME...]
// with no names, every harness. A harness whose property fails aborts with the file's name
// printed just before; a folder naming no harness, or a harness without a corpus, fails too.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace vantrel::fuzz {

namespace {

std::map<std::string, Harness>& harnesses() {
    static std::map<std::string, Harness> table;
    return table;
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Every file of the folder through the harness; the number replayed.
std::size_t replay(Harness harness, const std::filesystem::path& folder) {
    std::size_t count = 0;
    for (const auto& file : files_in(folder)) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        std::fprintf(stderr, "%s\n", file.c_str());
        harness(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++count;
    }
    return count;
}

}  // namespace

bool register_harness(const char* name, Harness harness) {
    harnesses().emplace(name, harness);
    return true;
}

}  // namespace vantrel::fuzz

int main(int argc, char** argv) {
    using namespace vantrel::fuzz;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROOT [NAME...]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    int failures = 0;
    for (const char* folder : {"corpus", "regressions"}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(root / folder, ec)) {
            if (!harnesses().contains(entry.path().filename().string())) {
                std::fprintf(stderr, "%s names no harness\n", entry.path().c_str());
                ++failures;
            }
        }
    }
    std::vector<std::string> names(argv + 2, argv + argc);
    if (names.empty())
        for (const auto& [name, harness] : harnesses()) names.push_back(name);
    for (const auto& name : names) {
        const auto found = harnesses().find(name);
        if (found == harnesses().end()) {
            std::fprintf(stderr, "no harness named %s\n", name.c_str());
            ++failures;
            continue;
        }
        const std::size_t seeds = replay(found->second, root / "corpus" / name);
        const std::size_t regressions = replay(found->second, root / "regressions" / name);
        if (seeds == 0) {
            std::fprintf(stderr, "%s has no corpus\n", name.c_str());
            ++failures;
        }
        std::printf("%s: %zu corpus and %zu regression inputs replayed\n", name.c_str(), seeds,
                    regressions);
    }
    return failures == 0 ? 0 : 1;
}
