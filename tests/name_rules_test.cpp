// Output names checked before any file system call: containment under both
// systems' rules, and the names Windows would change or take for devices.
#include "pak/name_rules.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

using namespace pakrend;
using pak::Action;
using pak::Error;
using pak::NameRules;
using pak::Reason;

// A name leaves when it begins with a slash or when a whole component between slashes is "..".
// Components are not cancelled against each other, so "a/../b" is refused though it would resolve
// to "b" inside. Dots that are only part of a component ("..x", "x..", "...") do no harm, and the
// empty name and "." do not count as leaving; check_output_name turns those two down with errors
// of its own.
TEST(LeavesDirectory, RefusesAbsoluteNamesAndDotDotComponents)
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
    for (const auto& c : cases)
        EXPECT_EQ(pak::leaves_directory(c.name, NameRules::posix), c.leaves) << c.name;
}

// Under the posix rules a backslash is an ordinary byte, so "..\\..\\x" is one harmless component.
// Under the windows rules it separates as a slash does, also when mixed with one, as in "a/..\\b".
// A letter and a colon leave even with no separator after them, because "C:x" is relative to the
// current directory of drive C.
TEST(LeavesDirectory, BackslashesAndDrivesLeaveOnlyUnderWindowsRules)
{
    const struct {
        const char* name;
        bool under_posix, under_windows;
    } cases[] = {
        {"..\\..\\x", false, true},  {"a\\..\\b", false, true},   {"a/..\\b", false, true},
        {"\\x", false, true},        {"\\\\server\\share\\x", false, true},
        {"\\\\?\\C:\\x", false, true}, {"\\\\.\\PhysicalDrive0", false, true},
        {"C:x", false, true},        {"c:\\x", false, true},      {"Z:/x", false, true},
        {"/x", true, true},          {"a\\b", false, false},      {"..x\\y", false, false},
        {"1:x", false, false}, // no drive; refused by the Windows name rules instead
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pak::leaves_directory(c.name, NameRules::posix), c.under_posix) << c.name;
        EXPECT_EQ(pak::leaves_directory(c.name, NameRules::windows), c.under_windows) << c.name;
    }
}

// Devices match in any letter case, in any component and with any extension, and a space before
// the dot does not hide them. COM and LPT need exactly one digit after them, where a superscript
// counts too: \xc2\xb9 is a superscript one in UTF-8, while \xc2\xb4 is an accent and passes.
TEST(WindowsNames, DevicesStreamsAndNamesWindowsWouldChangeAreRefused)
{
    const char* refused[] = {
        "CON", "con", "Con.txt", "NUL", "nul.tar.gz", "PRN", "AUX", "COM1", "com9.edt", "LPT1",
        "lpt9", "CONIN$", "conout$", "COM0", "lpt0.txt", "COM\xc2\xb9", "lpt\xc2\xb3.x", "NUL .txt", "sub/CON", "CON/x", "sub\\aux.ed8",
        "x:stream", "x.edt:$DATA", "x.", "x ", "dir./x", "dir /x", "...", "a<b", "a>b",
        "a\"b", "a|b", "a?b", "a*b", "a\tb", "a\x01", "a\x1f",
    };
    for (const char* name : refused)
        EXPECT_FALSE(pak::windows_name_allowed(name)) << name;
    // Near misses of the refused names: "COM10" has a digit too many, "COM" none. "./x" passes
    // although a component ending in a dot is otherwise refused, as "dir./x" is.
    const char* allowed[] = {
        "x", "x.edt", "CONSOLE", "CONX.txt", "xCON", "COM", "COM10", "COM\xc2\xb4", "LPT\xc2\xb9\xc2\xb9", "LPT", "NULL",
        "sub/x.sal", "sub\\x", "./x", ".x", "x.y.z", "\xe8\xa1\xa8.edt", "a b", "a+b", "a#b",
    };
    for (const char* name : allowed)
        EXPECT_TRUE(pak::windows_name_allowed(name)) << name;
    // The devices among them, and none of the names near one.
    for (const char* name : {"CON", "nul.tar.gz", "COM\xc2\xb9", "NUL .txt", "sub/CON", "CON/x", "sub\\aux.ed8"})
        EXPECT_TRUE(pak::names_windows_device(name)) << name;
    // The narrower question: "x." and "a<b" are refused as names yet are no devices, which lets a
    // refusal carry the right reason.
    for (const char* name : {"x.", "a<b", "CONSOLE", "COM10", "NULL", "sub/x.sal", "C:\\x\\data.pak"})
        EXPECT_FALSE(pak::names_windows_device(name)) << name;
}

// Where several rules could refuse a name, the row fixes which one answers: "x:y" is told as
// leaving by a drive, "ab:y" only as not allowed.
TEST(CheckOutputName, GivesEachRefusalItsReasonUnderBothRules)
{
    const struct {
        const char* name;
        // An Error left at {} means the name is accepted.
        Error posix, windows;
    } cases[] = {
        {"x", {}, {}},
        {"", Error::system(Action::open, ENOENT, ""), Error::system(Action::open, ENOENT, "")},
        {"../x", Error::fault(Action::write, Reason::leaves_directory, "../x"),
         Error::fault(Action::write, Reason::leaves_directory, "../x")},
        {"..\\x", {}, Error::fault(Action::write, Reason::leaves_directory, "..\\x")},
        {"C:\\x", {}, Error::fault(Action::write, Reason::leaves_directory, "C:\\x")},
        {"sub/", Error::system(Action::open, EISDIR, "sub/"), Error::system(Action::open, EISDIR, "sub/")},
        {"sub\\", {}, Error::system(Action::open, EISDIR, "sub\\")},
        {"sub\\.", {}, Error::system(Action::open, EISDIR, "sub\\.")},
        {".", Error::system(Action::open, EISDIR, "."), Error::system(Action::open, EISDIR, ".")},
        {"d/.", Error::system(Action::open, EISDIR, "d/."), Error::system(Action::open, EISDIR, "d/.")},
        {".x", {}, {}},
        {"NUL", {}, Error::fault(Action::write, Reason::device_name, "NUL")},
        {"sub/com1.txt", {}, Error::fault(Action::write, Reason::device_name, "sub/com1.txt")},
        {"x:y", {}, Error::fault(Action::write, Reason::leaves_directory, "x:y")}, // drive X:
        {"ab:y", {}, Error::fault(Action::write, Reason::not_allowed_on_windows, "ab:y")},
    };
    // The path is compared too, so a refusal must carry the name exactly as given; error_number is
    // what tells the ENOENT rows from the EISDIR ones, both having the action open.
    const auto same = [](const Error& a, const Error& b) {
        return a.action == b.action && a.reason == b.reason && a.error_number == b.error_number &&
               a.path == b.path;
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(same(pak::check_output_name(c.name, NameRules::posix), c.posix)) << c.name;
        EXPECT_TRUE(same(pak::check_output_name(c.name, NameRules::windows), c.windows)) << c.name;
    }
}

} // namespace
