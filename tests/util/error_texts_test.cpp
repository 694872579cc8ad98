/*
 * Checks the finished sentences of two error makers, including that a given reason keeps its own
 * spaces.
 */
#include "util/error_texts.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(ErrorTexts, CausesAreInsertedUnchanged) {
    const std::pair<Error, std::string> cases[] = {
        {unreadable_encrypted_backup("its MAC is malformed"),
         "Not a readable encrypted backup: its MAC is malformed"},
        {unreadable_encrypted_backup(" spaced "), "Not a readable encrypted backup:  spaced "},
        {wrong_passphrase(), "Wrong passphrase"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.message, text);
        // The reason is already part of the message, so the separate cause has to stay empty.
        EXPECT_TRUE(error.cause.empty()) << text;
    }
}

}  // namespace
}  // namespace vantrel
