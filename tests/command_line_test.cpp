// Reading the command line.
#include "cli/command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(RenameOption, IsRecognisedByItsFirstSevenBytes)
{
    const struct {
        const char* argument;
        bool on;
    } cases[] = {
        {"-rename", true},   {"-rename2", true},  {"-renamed-files", true},
        {"-Rename", false},  {"-RENAME", false},  {"-renam", false},
        {"", false},         {"rename", false},   {"--rename", false},
        {nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pakrend::cli::is_rename_option(c.argument), c.on)
            << (c.argument ? c.argument : "null");
}

} // namespace
