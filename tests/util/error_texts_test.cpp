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
        {update_service_unreachable("Connection refused."),
         "Connection refused.. Is the radio on the same network, with firmware 2.7.18 or later?"},
        {update_service_unreachable(""),
         ". Is the radio on the same network, with firmware 2.7.18 or later?"},
        {update_service_unreachable(std::nullopt), "Couldn't reach the radio's update service"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.message, text);
        EXPECT_TRUE(error.cause.empty()) << text;
    }
}

}  // namespace
}  // namespace vantrel
