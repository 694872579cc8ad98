/*
 * Checks that an error passed up through a Result can gain a prefix or suffix, or a new sentence,
 * without losing its kind and cause.
 */
#include "util/result.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

Result<int> too_many() {
    return fail(ErrorKind::too_large, "Too many entries.", "limit 10");
}

Result<int> counted() {
    auto n = too_many();
    // Returning the prefixed error makes a failed Result<int> again, so the caller sees one
    // failure with the longer message.
    if (!n) return prefixed("The list: ", n);
    return *n;
}

TEST(Result, APrefixedErrorKeepsItsKindAndCause) {
    const auto r = counted();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fail(ErrorKind::too_large, "The list: Too many entries.", "limit 10"));
    EXPECT_EQ(prefixed("(", r, ")").message, "(The list: Too many entries.)");
    EXPECT_EQ(prefixed("(", r, ")").kind, ErrorKind::too_large);
    const Error said = reworded(r, "Shorter.");
    EXPECT_EQ(said, fail(ErrorKind::too_large, "Shorter.", "limit 10"));
}

}  // namespace
}  // namespace vantrel
