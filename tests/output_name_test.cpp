// Which output names could write outside the current directory.
#include "pak/output_file.h"

#include <gtest/gtest.h>

namespace {

// Runs a table of names through the check: ".." counts only as a whole component, so "a/../b" is
// refused though it resolves inside, while "x..y" and "..." pass.
TEST(LeavesCurrentDirectory, RefusesAbsoluteNamesAndDotDotComponents)
{
    const struct {
        const char* name;
        bool leaves;
    } cases[] = {
        {"/etc/passwd", true}, {"/", true},        {"..", true},      {"../x", true},
        {"a/../b", true},      {"a/..", true},     {"a//../b", true}, {"../", true},
        {"x", false},          {"..x", false},     {"x..y", false},   {"x..", false},
        {"./x", false},        {"sub/x", false},   {"...", false},    {".", false},
        {"", false},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    for (const auto& c : cases)
        EXPECT_EQ(pak::leaves_current_directory(c.name), c.leaves) << c.name;
}

} // namespace
