// Shell patterns for --include and --exclude, and which entries they take.
#include "naming/selection.h"

#include <gtest/gtest.h>

namespace {

using pakrend::naming::matches;
using pakrend::naming::Selection;

// Every row runs even after one fails, and the message names its pattern and name. The bracket
// rows fix the edge cases: an unclosed "[" or "[ab" stands for itself, a "]" right after the
// opening bracket is a member of the set, and so is a "-" just before the closing one. The last
// row has six stars and a name without a "b", so a matcher that backtracks over every star does
// its most work there before it can say no.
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

// The order of calls matters: takes() also notes which includes matched, and unmatched() lists the
// others in the order they were added.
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
    // Drops only the notes of what matched; the patterns stay, so "bg*" still turns down bg00.edt
    // below.
    selection.forget();
    EXPECT_EQ(selection.unmatched(), (std::vector<std::string>{"*.edt", "never*"}));
    EXPECT_FALSE(selection.takes("bg00.edt"));
    EXPECT_EQ(selection.unmatched(), std::vector<std::string>{"never*"}); // excluded, but it was there
}

// An escaped star is no wildcard, so "scr\\*" is a folder named "scr*". "s?r" has one and loses
// the folder rule, while "s*" reaches scr/x because its star crosses the slash.
TEST(Selection, APatternWithoutWildcardsAlsoTakesEverythingBeneathItsFolder)
{
    const struct {
        const char* pattern;
        const char* name;
        bool taken;
    } cases[] = {
        {"scr", "scr", true},           {"scr", "scr/s000.dat", true}, {"scr/", "scr/a/b", true},
        {"scr//", "scr/x", true},       {"scr/", "scr", false},        {"scr", "scrap/x", false},
        {"scr", "x/scr/y", false},      {"scr/a", "scr/a/b", true},    {"s?r", "scr/x", false},
        {"s*", "scr/x", true},          {"scr\\*", "scr*/x", true},     {"[s]cr", "scr/x", false},
        {"/", "x", false},              {"", "x", false},
    };
    for (const auto& c : cases) {
        Selection selection;
        selection.include(c.pattern);
        EXPECT_EQ(selection.takes(c.name), c.taken) << c.pattern << " " << c.name;
        // With no include, everything not excluded is taken, so the same row must give exactly the
        // opposite answer.
        Selection leaving;
        leaving.exclude(c.pattern);
        EXPECT_EQ(leaving.takes(c.name), !c.taken) << "excluding " << c.pattern << " " << c.name;
    }
#ifdef _WIN32
    Selection selection;
    selection.include("scr");
    EXPECT_TRUE(selection.takes("scr\\s000.dat")); // "\" separates there too
#endif
}

TEST(Selection, IgnoringCaseMatchesAsciiLettersInEitherCase)
{
    Selection selection(true);
    selection.include("*.edt");
    selection.include("SCR");
    // The range ignores case too: the "B" of BG00.edt falls within a-b.
    selection.exclude("[a-b]*");
    EXPECT_TRUE(selection.takes("ICON00.EDT"));
    EXPECT_TRUE(selection.takes("scr/S000.dat"));
    EXPECT_FALSE(selection.takes("BG00.edt"));
    EXPECT_FALSE(selection.takes("x.dat"));
    // "SCR" counts as matched through the folder rule, by scr/S000.dat.
    EXPECT_TRUE(selection.unmatched().empty());
    Selection exact;
    exact.include("*.edt");
    EXPECT_FALSE(exact.takes("ICON00.EDT"));
    EXPECT_EQ(exact.unmatched(), std::vector<std::string>{"*.edt"}); // as given
}

TEST(Selection, OnlyIncludedTakesNothingWithoutAnInclude)
{
    Selection selection;
    // Turns round what an empty include list means: nothing is taken instead of everything.
    selection.only_included();
    EXPECT_FALSE(selection.everything());
    EXPECT_FALSE(selection.takes("x"));
    selection.include("x");
    EXPECT_TRUE(selection.takes("x"));
}

} // namespace
