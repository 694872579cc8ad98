// Outside tools for the backup tests: a scratch folder, files, and commands run through the
// shell (the age tool on a pseudo-terminal, Python's YAML loader).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vantrel::backup::testing {

// scrypt's work factor for the tests' encrypted files where a test isn't about the work factor:
// 2^10 costs milliseconds where the program's 2^18 costs a second. Each file names its factor,
// so these open as the program's do.
inline constexpr int kQuickWork = 10;

class Scratch {
  public:
    Scratch() {
        std::string pattern =
            (std::filesystem::path(::testing::TempDir()) / "backup-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The command's exit status.
inline int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The age tool with `passphrase` typed at its prompts.
inline int run_age(const std::string& passphrase, const std::string& args) {
    return run(std::string(VANTREL_PYTHON) + " " VANTREL_BACKUP_TEST_DIR "/age_tty.py " +
               quote(passphrase) + " " VANTREL_AGE " " + args);
}

// Whether yaml.safe_load reads `yaml` to the tree of `json_text`, kinds included.
inline ::testing::AssertionResult yaml_reads_as(const std::string& yaml,
                                                const std::string& json_text) {
    Scratch scratch;
    write_file(scratch / "doc.yaml", yaml);
    write_file(scratch / "doc.json", json_text);
    if (run(std::string(VANTREL_PYTHON) + " " VANTREL_BACKUP_TEST_DIR "/yaml_same.py " +
            quote((scratch / "doc.yaml").string()) + " " +
            quote((scratch / "doc.json").string())) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "yaml.safe_load disagrees with " << json_text;
}

}  // namespace vantrel::backup::testing
