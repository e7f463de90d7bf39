// Reading the command line: the plain form exactly as it always was, and the
// option form.
#include "cli/command_line.h"

#include <gtest/gtest.h>

namespace {

using namespace pakrend::cli;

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
        EXPECT_EQ(is_rename_option(c.argument), c.on) << (c.argument ? c.argument : "null");
}

CommandLine read(std::vector<std::string> args)
{
    args.insert(args.begin(), "pakrend");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return read_command_line(static_cast<int>(args.size()), argv.data());
}

TEST(CommandLine, ThePlainFormIsReadAsItAlwaysWas)
{
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> archives;
        bool rename;
    } cases[] = {
        {{"data.pak"}, {"data.pak"}, false},
        {{"data.pak", "-rename"}, {"data.pak"}, true},
        {{"data.pak", "-rename2", "more.pak"}, {"data.pak"}, true}, // later arguments ignored
        {{"data.pak", "x", "-rename"}, {"data.pak"}, false},
        // Later arguments that are no options of pakrend's keep the plain form.
        {{"data.pak", "-rename", "-x"}, {"data.pak"}, true},
        {{"data.pak", "-x"}, {"data.pak"}, false},
        {{"data.pak", "--bogus", "-p.pak"}, {"data.pak"}, false},
        {{"data.pak", "--l"}, {"data.pak"}, false}, // --list or --like: no option of one meaning
        {{"-rename", "data.pak"}, {"-rename"}, false}, // an option first is the archive's path
        {{"-x", "data.pak"}, {"-x"}, false},           // no option of pakrend's: the plain form
        {{"--bogus"}, {"--bogus"}, false},
        {{"-"}, {"-"}, false},
        {{"./--list"}, {"./--list"}, false}, // an archive named like an option
        {{"-p.pak"}, {"-p.pak"}, false},     // an option letter, then letters that are none
        {{"-lfoo.pak"}, {"-lfoo.pak"}, false},
        {{"--=x"}, {"--=x"}, false},
    };
    for (const auto& c : cases) {
        const CommandLine line = read(c.args);
        EXPECT_FALSE(line.option_form) << c.args[0];
        EXPECT_EQ(line.error, "") << c.args[0];
        EXPECT_EQ(line.archives, c.archives) << c.args[0];
        EXPECT_EQ(line.rename_images, c.rename) << c.args[0];
        EXPECT_EQ(line.mode, Mode::extract);
    }
    EXPECT_TRUE(read({}).usage);
}

TEST(CommandLine, TheOptionForm)
{
    CommandLine line = read({"-lv", "--rename", "-C", "out", "a.pak", "-rename", "b.pak"});
    EXPECT_TRUE(line.option_form);
    EXPECT_EQ(line.mode, Mode::list);
    EXPECT_TRUE(line.verbose);
    EXPECT_TRUE(line.rename_images);
    EXPECT_EQ(line.directory, "out");
    EXPECT_EQ(line.archives, (std::vector<std::string>{"a.pak", "b.pak"}));

    line = read({"--directory=d", "-kpt", "--jobs=3", "--name-encoding=CP932", "--", "-x.pak"});
    EXPECT_EQ(line.mode, Mode::test);
    EXPECT_TRUE(line.keep_existing);
    EXPECT_TRUE(line.make_dirs);
    EXPECT_EQ(line.jobs, 3u);
    EXPECT_EQ(line.directory, "d");
    EXPECT_EQ(line.name_encoding, "CP932");
    EXPECT_EQ(line.archives, std::vector<std::string>{"-x.pak"}); // after --, an operand

    // -rename operands turn renaming on, and are no archives.
    line = read({"--", "-rename", "a.pak"});
    EXPECT_TRUE(line.rename_images);
    EXPECT_EQ(line.archives, std::vector<std::string>{"a.pak"});
    // Folders are made by default in this form.
    EXPECT_TRUE(read({"-l", "a.pak"}).make_dirs);
    EXPECT_FALSE(read({"--no-make-dirs", "a.pak"}).make_dirs);
    EXPECT_FALSE(read({"a.pak"}).make_dirs);
}

TEST(CommandLine, OptionsAnywhereMakeTheOptionFormWithEveryArgumentInAnyOrder)
{
    // An option of pakrend's after the archive (a long one, an abbreviation
    // of one, a cluster of its letters, or "--") reads the whole line as the
    // option form, options and operands in any order, "--" ending options.
    const struct {
        std::vector<std::string> args;
        Mode mode;
        std::string directory;
        std::vector<std::string> archives;
        bool rename;
    } cases[] = {
        {{"data.pak", "-C", "out"}, Mode::extract, "out", {"data.pak"}, false},
        {{"data.pak", "-l"}, Mode::list, "", {"data.pak"}, false},
        {{"data.pak", "bg00.edt", "--lis"}, Mode::list, "", {"data.pak", "bg00.edt"}, false},
        {{"data.pak", "-rename", "-Cout"}, Mode::extract, "out", {"data.pak"}, true},
        {{"a.pak", "-t", "b.pak", "--directory=d"}, Mode::test, "d", {"a.pak", "b.pak"}, false},
        {{"data.pak", "--", "-l"}, Mode::extract, "", {"data.pak", "-l"}, false},
        {{"-v", "a.pak", "-l"}, Mode::list, "", {"a.pak"}, false},
        {{"-k", "a.pak", "-C", "-rename"}, Mode::extract, "-rename", {"a.pak"}, false}, // a value is a value
    };
    for (const auto& c : cases) {
        const CommandLine line = read(c.args);
        EXPECT_TRUE(line.option_form) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(line.error, "") << c.args[1];
        EXPECT_EQ(line.mode, c.mode) << c.args[1];
        EXPECT_EQ(line.directory, c.directory) << c.args[1];
        EXPECT_EQ(line.archives, c.archives) << c.args[1];
        EXPECT_EQ(line.rename_images, c.rename) << c.args[1];
    }
    // A value-taking option at the end lacks its value, whatever came before.
    EXPECT_EQ(read({"a.pak", "-C"}).error, "option '-C' needs an argument");
}

TEST(CommandLine, TheOptionFormTakesValuesAndAbbreviations)
{
    CommandLine line;
    // But the value of an option is its value, whatever it looks like.
    line = read({"-C", "-rename", "a.pak"});
    EXPECT_FALSE(line.rename_images);
    EXPECT_EQ(line.directory, "-rename");
    // Abbreviated long options, as getopt_long takes them.
    EXPECT_EQ(read({"--lis", "a.pak"}).mode, Mode::list);
    EXPECT_EQ(read({"--help", "--bogus"}).mode, Mode::help);
    EXPECT_EQ(read({"-V"}).mode, Mode::version);
}

TEST(CommandLine, UsageErrorsNameTheOption)
{
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-l", "--bogus", "a.pak"}, "unknown option '--bogus'"},
        {{"-l", "-vx", "a.pak"}, "unknown option '-x'"},
        {{"--li", "a.pak"}, "ambiguous option '--li' (--list, --like)"},
        {{"--v", "a.pak"}, "ambiguous option '--v' (--version, --verbose)"},
        {{"--list=1", "a.pak"}, "option '--list' takes no value"},
        {{"-c", "new.pak", "--like=orig.pak", "file"}, "--like takes no files: the original names them"},
        {{"-l", "--like=orig.pak", "a.pak"}, "--like goes with --create"},
        {{"-c", "new.pak", "-k", "file"}, "--keep-existing does not go with --create"},
        {{"-c", "new.pak", "-p", "file"}, "--make-dirs does not go with --create"},
        {{"-c", "new.pak", "--like=o.pak", "--exclude=*.txt"}, "--exclude does not go with --like"},
        {{"-c", "new.pak", "--keep-missing", "file"}, "--keep-missing goes with --like"},
        {{"-c", "new.pak", "file", "-rename"}, "-rename goes with --like"},
        {{"-l", "-c", "new.pak", "a.pak"}, "--list and --create cannot be used together"},
        {{"-C"}, "option '-C' needs an argument"},
        {{"--directory"}, "option '--directory' needs an argument"},
        {{"-v", "--name-encoding"}, "option '--name-encoding' needs an argument"},
        {{"-j", "0", "a.pak"}, "invalid number of threads '0' (1 to 64)"},
        {{"--jobs=99", "a.pak"}, "invalid number of threads '99' (1 to 64)"},
        {{"-l", "-t", "a.pak"}, "--list and --test cannot be used together"},
        {{"-v"}, "no archive named"},
        {{"--"}, "no archive named"},
        {{"-v", "-rename"}, "no archive named"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(c.args).error, c.error) << c.args[0];
}

} // namespace
