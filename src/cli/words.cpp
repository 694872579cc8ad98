/*
 * Splits a line in one pass, building the current word until white space or the end of the line
 * completes it. Outside quotes it moves by whole UTF-8 characters, so a multi-byte one is tested
 * and copied in one piece.
 */
#include "cli/words.h"

#include "util/text.h"

namespace vantrel::cli {

namespace {

// The length of the UTF-8 sequence at the front, 1 for a stray byte.
std::size_t char_length(std::string_view text) {
    // The text must not be empty. The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two
    // bytes.
    const auto b = static_cast<unsigned char>(text.front());
    const std::size_t n = b < 0x80           ? 1
                          : (b >> 5) == 0x6  ? 2
                          : (b >> 4) == 0xE  ? 3
                          : (b >> 3) == 0x1E ? 4
                                             : 1;
    // A sequence cut off by the end counts as one byte, which keeps the caller inside the line.
    return n <= text.size() ? n : 1;
}

bool is_space(std::string_view ch) {
    return trim(ch).empty();
}

}  // namespace

Result<std::vector<std::string>> split_script_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from no word at all: '' adds no characters but still yields an
    // empty word.
    bool started = false;
    std::size_t i = 0;
    while (i < line.size()) {
        const std::string_view ch = line.substr(i, char_length(line.substr(i)));
        i += ch.size();
        if (is_space(ch)) {
            if (started) words.push_back(std::move(word));
            word.clear();
            started = false;
        } else if (ch == "#" && !started) {
            // Only reached between words; in a#b the word has started, so the # is kept.
            break;
        } else if (ch == "'") {
            const std::size_t close = line.find('\'', i);
            if (close == std::string_view::npos) return fail("unclosed ' quote");
            word.append(line.substr(i, close - i));
            i = close + 1;
            started = true;
        } else if (ch == "\"") {
            started = true;
            while (true) {
                if (i >= line.size()) return fail("unclosed \" quote");
                // Single bytes suffice here, as neither a quote nor a backslash occurs inside a
                // multi-byte UTF-8 sequence.
                const char c = line[i++];
                if (c == '"') break;
                if (c != '\\') {
                    word.push_back(c);
                    continue;
                }
                if (i >= line.size()) return fail("unclosed \" quote");
                const char next = line[i];
                if (next == '"' || next == '$' || next == '\\' || next == '`') {
                    word.push_back(next);
                    ++i;
                } else {
                    // The character after the backslash isn't consumed; the next round handles it,
                    // so "\n" gives a backslash and an n.
                    word.push_back('\\');
                }
            }
        } else if (ch == "\\") {
            started = true;
            if (i < line.size()) {
                const std::string_view next = line.substr(i, char_length(line.substr(i)));
                word.append(next);
                i += next.size();
            }
        } else {
            word.append(ch);
            started = true;
        }
    }
    if (started) words.push_back(std::move(word));
    return words;
}

}  // namespace vantrel::cli
