// Shell patterns for --include and --exclude, and which entries they take.
#include "naming/selection.h"

#include <gtest/gtest.h>

namespace {

using pakrend::naming::matches;
using pakrend::naming::Selection;

TEST(Glob, MatchesAsTheShellDoesButStarsCrossSlashes)
{
    const struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*", "", true},           {"*", "scr/s000.dat", true}, {"*.dat", "scr/s000.dat", true},
        {"scr/*", "scr/a/b", true}, {"s?r/*", "scr/x", true},   {"?", "", false},
        {"?", "ab", false},        {"a*b*c", "axxbyyc", true},  {"a*b*c", "axxbyy", false},
        {"[abc]x", "bx", true},    {"[a-c]x", "dx", false},     {"[!a-c]x", "dx", true},
        {"[^a]", "a", false},      {"[]]", "]", true},          {"[a-]", "-", true},
        {"[", "[", true},          {"[ab", "[ab", true},        {"\\*", "*", true},
        {"\\*", "x", false},       {"a\\?", "a?", true},        {"*.EDT", "x.edt", false},
        {"*\x83*", "x\x83\x65", true}, // bytes, whatever encoding
        {"a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(Selection, TakesWhatSomeIncludeAndNoExcludeMatchesAndTellsWhichIncludesTookNothing)
{
    Selection everything;
    EXPECT_TRUE(everything.everything());
    EXPECT_TRUE(everything.takes("x"));

    Selection selection;
    selection.include("*.edt");
    selection.include("never*");
    selection.exclude("bg*");
    EXPECT_TRUE(selection.takes("ev.edt"));
    EXPECT_FALSE(selection.takes("bg01.edt")); // excluded, though included
    EXPECT_FALSE(selection.takes("x.dat"));
    EXPECT_EQ(selection.unmatched(), std::vector<std::string>{"never*"});
    selection.forget();
    EXPECT_EQ(selection.unmatched(), (std::vector<std::string>{"*.edt", "never*"}));
    EXPECT_FALSE(selection.takes("bg00.edt"));
    EXPECT_EQ(selection.unmatched(), std::vector<std::string>{"never*"}); // excluded, but it was there
}

} // namespace
