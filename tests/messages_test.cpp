// The message texts, and how names are made safe to print.
#include "cli/messages.h"

#include <gtest/gtest.h>

namespace {

using namespace pakrend;
using pak::Action;
using pak::Error;
using pak::Reason;

TEST(Messages, OneLinePerKindOfFailure)
{
    const struct {
        Error error;
        const char* text;
    } cases[] = {
        {Error::system(Action::open, ENOENT, "sub/x"), "Could not open sub/x (No such file or directory)\n"},
        {Error::system(Action::read, EISDIR), "Could not read data.pak (Is a directory)\n"},
        {Error::fault(Action::read, Reason::truncated), "Could not read data.pak (unexpected end of file)\n"},
        {Error::fault(Action::read, Reason::damaged_table), "Could not read data.pak (damaged entry table)\n"},
        {Error::system(Action::write, ENOSPC, "big"), "Could not write big (No space left on device)\n"},
        {Error::fault(Action::write, Reason::leaves_directory, "../x"),
         "Could not write ../x (path leaves the current directory)\n"},
        {Error::fault(Action::write, Reason::overwrites_archive, "data.pak"),
         "Could not write data.pak (would overwrite the archive)\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cli::failure_text(c.error, "data.pak"), c.text);
}

TEST(Messages, ControlBytesInNamesArePrintedAsEscapes)
{
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"plain name.edt", "plain name.edt"},
        {"q/\x1b]2;pwned\x07", "q/\\033]2;pwned\\a"},   // a terminal title sequence
        {"x\nCould not open y", "x\\nCould not open y"}, // a forged second line
        {"\t\r\b\v\f", "\\t\\r\\b\\v\\f"},
        {std::string("\x01\x1f\x7f", 3), "\\001\\037\\177"},
        {"caf\xc3\xa9 \x83\x65\x83\x58\x83\x67", "caf\xc3\xa9 \x83\x65\x83\x58\x83\x67"}, // UTF-8, Shift-JIS
        {"back\\slash", "back\\slash"}, // a user's path keeps its backslashes
        // C1 controls, in a name that is UTF-8 as a whole: CSI, an OSC title
        // ended by ST, NEL.
        {"a\xc2\x9b" "2J", "a\\302\\2332J"},
        {"\xc2\x9d" "0;t\xc2\x9c", "\\302\\2350;t\\302\\234"},
        {"line\xc2\x85", "line\\302\\205"},
        {"\xc2\x80" "first, last\xc2\x9f", "\\302\\200first, last\\302\\237"}, // the range's ends
        {"caf\xc3\xa9\xc2\xa0", "caf\xc3\xa9\xc2\xa0"}, // U+00A0 is no control
        // Not UTF-8 as a whole: the bytes as they are, C0 escapes aside.
        {"\x9b" "2J \xc2\x9b\xff", "\x9b" "2J \xc2\x9b\xff"},
        {"\x83\x9b\x81\x5c", "\x83\x9b\x81\x5c"}, // Shift-JIS, lead bytes in 0x81 to 0x9F
    };
    for (const auto& c : cases)
        EXPECT_EQ(cli::visible(c.name), c.shown);
    EXPECT_EQ(cli::failure_text(Error::system(Action::write, EIO, "x\\y"), "a\\b.pak"),
              "Could not write x\\\\y (Input/output error)\n");
    EXPECT_EQ(cli::failure_text(Error::fault(Action::read, Reason::truncated), "a\\b.pak"),
              "Could not read a\\b.pak (unexpected end of file)\n");
    EXPECT_EQ(cli::failure_text(Error::system(Action::open, ENOENT, "a\nb"), "p\x1b.pak"),
              "Could not open a\\nb (No such file or directory)\n");
    EXPECT_EQ(cli::failure_text(Error::fault(Action::read, Reason::truncated), "p\x1b.pak"),
              "Could not read p\\033.pak (unexpected end of file)\n");
}

TEST(Messages, AStoredNameDoublesABackslashOnlyWhereItCannotBeAShiftJisTrailByte)
{
    // "表示" in Shift-JIS is 95 5C 8E A6: its 0x5C is the second byte of a
    // letter, not a backslash. The first form prints a name as stored,
    // escaping only a name that holds a control; the option form doubles a
    // backslash in a name that is UTF-8 as a whole (so that "a\nb" stored
    // with a backslash and "a", newline, "b" print apart), and in every
    // name converted from an encoding.
    const std::string sjis = "nodir/\x95\x5c\x8e\xa6.txt";
    const struct {
        std::string name;
        std::string as_stored, raw, converted;
    } cases[] = {
        {sjis, sjis, sjis, "nodir/\x95\\\\\x8e\xa6.txt"},
        {"a\\nb", "a\\nb", "a\\\\nb", "a\\\\nb"},
        {"a\nb", "a\\nb", "a\\nb", "a\\nb"},
        {"a\\b\t", "a\\\\b\\t", "a\\\\b\\t", "a\\\\b\\t"},        // UTF-8 with a control
        {"\x95\x5c\t", "\x95\x5c\\t", "\x95\x5c\\t", "\x95\\\\\\t"}, // Shift-JIS with a control
        {"caf\xc3\xa9\\x", "caf\xc3\xa9\\x", "caf\xc3\xa9\\\\x", "caf\xc3\xa9\\\\x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cli::visible_name(c.name, cli::NameStyle::as_stored), c.as_stored);
        EXPECT_EQ(cli::visible_name(c.name, cli::NameStyle::raw), c.raw);
        EXPECT_EQ(cli::visible_name(c.name, cli::NameStyle::converted), c.converted);
    }
    const Error missing = Error::system(Action::open, ENOENT, sjis);
    EXPECT_EQ(cli::failure_text(missing, "data.pak", {}, cli::NameStyle::as_stored),
              "Could not open " + sjis + " (No such file or directory)\n");
    // An empty name: nothing in the first form, whose text that is; '' in
    // the option form.
    const Error empty = Error::system(Action::open, ENOENT, "");
    EXPECT_EQ(cli::failure_text(empty, "data.pak", {}, cli::NameStyle::as_stored),
              "Could not open  (No such file or directory)\n");
    EXPECT_EQ(cli::failure_text(empty, "data.pak", {}, cli::NameStyle::raw),
              "Could not open '' (No such file or directory)\n");
}

} // namespace
