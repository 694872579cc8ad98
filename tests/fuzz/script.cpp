// Scripts and the command lines in them: a script parses or fails with "Line N: ..."; what
// parses has a listing, the same for the same text; every line splits into words or fails, and
// the words are read as command-line options.
#include "cli/options.h"
#include "cli/words.h"
#include "fuzz_target.h"
#include "script/describe.h"
#include "script/parse.h"

VANTREL_FUZZ_TARGET(script) {
    using namespace vantrel;
    const std::string_view text = fuzz::text_of(data, size);
    auto program = script::parse_script(text);
    if (program) {
        const std::string listing = script::dump_program(*program);
        auto again = script::parse_script(text);
        fuzz::check(again.ok() && script::dump_program(*again) == listing,
                    "the same script parses differently");
    } else {
        fuzz::check(program.message().starts_with("Line "),
                    "a script fault without its line: " + program.message());
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        auto words = cli::split_script_words(text.substr(start, end - start));
        if (words) {
            (void)cli::parse_cli_args(*words);
            (void)cli::absolute_path_words(*words, "/home/user");
            for (const auto& word : *words) {
                (void)cli::looks_like_option(word);
                (void)cli::parse_decimal_float(word);
            }
        }
        start = end + 1;
    }
    return 0;
}
