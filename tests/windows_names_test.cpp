// End-to-end, on Windows: names that would leave the directory there, name a
// device or a stream, or that Windows would change, are refused before
// anything is written for them; and the names Windows reads its own way
// ("\" between components, the ANSI code page, any case) are written as
// meant.
#include "pak_writer.h"
#include "test_support.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using namespace pak_test;
namespace fs = std::filesystem;

#ifdef _WIN32

constexpr char leaves[] = "path leaves the current directory";
constexpr char not_allowed[] = "name not allowed on Windows";
constexpr char device[] = "the name of a device on Windows";

struct Refused {
    const char* what;
    std::string name;  // as stored
    std::string shown; // as the message prints it
    const char* reason;

    friend void PrintTo(const Refused& r, std::ostream* os) { *os << r.what; }
};

// The drive the temporary directories are on ("C:"), so that a name on it
// that got through would land where the test looks: "C:x" in the current
// directory, "C:..\x" beside it, "C:\x" at the drive's root.
std::string temp_drive()
{
    const std::string temp = utf8_path(fs::temp_directory_path());
    return temp.size() >= 2 && temp[1] == ':' ? temp.substr(0, 2) : "C:";
}

fs::path from_utf8(const std::string& name)
{
    return std::u8string(name.begin(), name.end());
}

// Written at the drive's root if a name leading there got through.
constexpr char root_escape[] = "pakrend-escape";

std::vector<Refused> refused_names()
{
    const std::string d = temp_drive();
    std::string lower_d = d;
    lower_d[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(d[0])));
    // Shown as stored, but for a backslash, which messages print as \\.
    const auto same = [](const char* what, std::string name, const char* reason) {
        std::string shown;
        for (const char c : name)
            shown += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return Refused{what, name, shown, reason};
    };
    return {
        // Out of the directory: up, to the root, to a drive, a share or a device.
        same("parent with backslashes", "..\\escape", leaves),
        same("parent inside with backslashes", "sub\\..\\..\\escape", leaves),
        same("parent with both separators", "sub/..\\..\\escape", leaves),
        same("root with a backslash", "\\pakrend-escape", leaves),
        same("root with a slash", "/pakrend-escape", leaves),
        same("drive relative", d + "pakrend-escape", leaves),
        same("drive relative parent", d + "..\\escape", leaves),
        same("drive root", d + "\\pakrend-escape", leaves),
        same("lower case drive root with a slash", lower_d + "/pakrend-escape", leaves),
        same("UNC share", "\\\\server\\share\\x", leaves),
        same("device path of a drive", "\\\\.\\" + d + "\\pakrend-escape", leaves),
        same("verbatim path", "\\\\?\\" + d + "\\pakrend-escape", leaves),
        // Devices, in any case, with an extension or as a directory part.
        same("CON", "CON", device),
        same("con with an extension", "con.txt", device),
        same("Aux", "Aux.edt", device),
        same("NUL", "nul", device),
        same("NUL with spaces before its extension", "NUL .txt", device),
        same("PRN", "PRN.ed8", device),
        same("COM1", "COM1", device),
        same("COM9", "com9.sal", device),
        same("LPT1", "LPT1.txt", device),
        same("LPT9", "lpt9", device),
        same("CONIN", "CONIN$", device),
        same("CONOUT", "conout$.txt", device),
        same("a device as a directory", "CON\\x", device),
        same("a device in a directory", "sub\\aux.ed8", device),
        same("a device after a slash", "sub/NUL", device),
        // Streams: another stream of a file already written, or the
        // archive's own data.
        same("a stream of a file written before", "ok.txt:hidden", not_allowed),
        same("the archive's data stream", "data.pak:$DATA", not_allowed),
        // Names Windows would strip to another.
        same("a trailing dot", "x.", not_allowed),
        same("a trailing space", "x ", not_allowed),
        same("a directory with a trailing dot", "dir./x", not_allowed),
        same("a directory with a trailing space", "dir \\x", not_allowed),
        same("three dots", "...", not_allowed),
        // Characters no Windows name holds.
        same("less than", "a<b", not_allowed),
        same("greater than", "a>b", not_allowed),
        same("a quote", "a\"b", not_allowed),
        same("a bar", "a|b", not_allowed),
        same("a question mark", "a?b", not_allowed),
        same("an asterisk", "a*b", not_allowed),
        {"a tab", "a\tb", "a\\tb", not_allowed},
        {"a line feed", "a\nCould not", "a\\nCould not", not_allowed},
        {"byte 1", "a\x01", "a\\001", not_allowed},
        {"an escape sequence", "\x1b[2Jx", "\\033[2Jx", not_allowed},
    };
}

// root holds work, the directory pakrend runs in, and nothing else.
struct Neighbourhood {
    TempDir root;
    fs::path work = root / "work";
    Neighbourhood() { fs::create_directory(work); }
};

class RefusedName : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedName, NothingIsWrittenForIt)
{
    const Refused& r = GetParam();
    Neighbourhood n;
    const std::string archive =
        build_archive({{"ok.txt", "fine"}, {r.name, "escaped"}, {"after.txt", "later"}});
    write_file(n.work / "data.pak", archive);
    const std::string err = "Could not write " + r.shown + " (" + r.reason + ")\n";
    // The first form prints a name without controls as it is.
    const bool controls = std::any_of(r.name.begin(), r.name.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    const std::string first_form_err =
        "Could not write " + (controls ? r.shown : r.name) + " (" + r.reason + ")\n";

    // -t refuses it as extraction does, and writes nothing at all.
    const RunResult test = run_pakrend(n.work, {"-t", "data.pak"});
    EXPECT_EQ(test.exit_status, failure_status);
    EXPECT_EQ(test.out, "");
    EXPECT_EQ(test.err, err);
    EXPECT_EQ(tree(n.root.path()), (Files{{"work/", ""}, {"work/data.pak", archive}}));

    const RunResult run = run_pakrend(n.work, {"data.pak"});
    EXPECT_EQ(run.exit_status, failure_status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, first_form_err);
    // The entry before it, and nothing else, inside or beside the directory.
    EXPECT_EQ(tree(n.root.path()),
              (Files{{"work/", ""}, {"work/data.pak", archive}, {"work/ok.txt", "fine"}}));
    const fs::path at_root = fs::path(temp_drive() + "\\") / root_escape;
    std::error_code ignored;
    EXPECT_FALSE(fs::exists(at_root, ignored)) << utf8_path(at_root);
    fs::remove(at_root, ignored); // so that one fault does not fail every later case
}

// "a tab" becomes RefusedName.NothingIsWrittenForIt/ATab.
std::string case_name(const ::testing::TestParamInfo<Refused>& info)
{
    return test_name(info.param.what);
}

INSTANTIATE_TEST_SUITE_P(Windows, RefusedName, ::testing::ValuesIn(refused_names()), case_name);

TEST(WindowsNames, BackslashesSeparateAndNearDevicesAreFine)
{
    TempDir dir;
    const std::string archive = build_archive({{"sub\\x.txt", "1"}, {"sub/deeper\\y", "2"},
                                               {".\\dotted", "3"}, {"CONSOLE.txt", "4"},
                                               {"COM10", "5"}, {"NULL", "6"}, {"x.y.z", "7"}});
    write_file(dir / "data.pak", archive);
    fs::create_directories(dir / "sub/deeper");
    const RunResult run = run_pakrend(dir.path(), {"data.pak"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(tree(dir.path()),
              (Files{{"data.pak", archive}, {"sub/", ""}, {"sub/deeper/", ""}, {"sub/x.txt", "1"},
                     {"sub/deeper/y", "2"}, {"dotted", "3"}, {"CONSOLE.txt", "4"}, {"COM10", "5"},
                     {"NULL", "6"}, {"x.y.z", "7"}}));
}

TEST(WindowsNames, StoredBytesAreReadInTheAnsiCodePageOrTheEncodingGiven)
{
    if (GetACP() != 1252)
        GTEST_SKIP() << "the expected names are those of code page 1252, and this system's ANSI "
                        "code page is "
                     << GetACP();
    const std::string stored_1252 = "caf\xe9 \x80.txt"; // "café €.txt"
    const std::string stored_utf8 = "\xe8\xa1\xa8.edt";  // "表.edt"
    const struct {
        std::vector<std::string> options;
        std::string stored, written;
    } cases[] = {
        {{}, stored_1252, "caf\xc3\xa9 \xe2\x82\xac.txt"},
        {{}, stored_utf8, "\xc3\xa8\xc2\xa1\xc2\xa8.edt"}, // UTF-8 bytes read as code page 1252
        {{"--name-encoding=UTF-8"}, stored_utf8, stored_utf8},
        {{"--name-encoding=ISO-8859-1"}, "caf\xe9.txt", "caf\xc3\xa9.txt"},
        {{"--name-encoding=CP932"}, "\x83\x65\x83\x58\x83\x67.sal", "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88.sal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "the ANSI code page" : c.options[0]);
        TempDir dir;
        const std::string archive = build_archive({{c.stored, "x"}});
        write_file(dir / "data.pak", archive);
        std::vector<std::string> args = c.options;
        args.push_back("data.pak");
        const RunResult run = run_pakrend(dir.path(), args);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(tree(dir.path()), (Files{{"data.pak", archive}, {c.written, "x"}}));
    }
}

TEST(WindowsNames, NamesThatDifferOnlyInCaseAreOneFile)
{
    // Of each pair the later entry's bytes end in the one file, whatever the
    // threads: for ASCII letters and, in code page 1252, for others ("\xc4"
    // is "Ä"). Many adjacent pairs, so that threads taking a pair's second
    // entry first would show.
    const std::pair<const char*, const char*> pairs[] = {{"readme", "README"},
                                                         {"\xe4pfel", "\xc4PFEL"}};
    for (const auto& [one, other] : pairs) {
        for (const char* jobs : {"-j1", "-j8"}) {
            SCOPED_TRACE(std::string(one) + " " + jobs);
            if (std::string_view(one) != "readme" && GetACP() != 1252)
                GTEST_SKIP() << "the ASCII pairs passed; the others are letters of code page "
                                "1252, and this system's ANSI code page is "
                             << GetACP();
            TempDir dir;
            std::vector<Entry> entries;
            for (int i = 0; i < 200; ++i) {
                entries.push_back({one + std::to_string(i), "first"});
                entries.push_back({other + std::to_string(i), "second"});
            }
            const std::string archive = build_archive(entries);
            write_file(dir / "data.pak", archive);
            const RunResult run = run_pakrend(dir.path(), {jobs, "data.pak"});
            EXPECT_EQ(run.exit_status, 0);
            EXPECT_EQ(run.out, "");
            // Each pair is said, in table order.
            std::string said;
            for (int i = 0; i < 200; ++i)
                said += "pakrend: " + ansi_to_utf8(other + std::to_string(i)) + " replaces " +
                        ansi_to_utf8(one + std::to_string(i)) + ": here they are one file\n";
            EXPECT_EQ(run.err, said);
            const Files files = tree(dir.path(), "data.pak");
            EXPECT_EQ(files.size(), 200u);
            for (const auto& [name, bytes] : files)
                EXPECT_EQ(bytes, "second") << name;
        }
    }
}

TEST(WindowsNames, CreateStoresNamesAsExtractionReadsThemBack)
{
    // In the ANSI code page, with "/" between components, which every
    // system reads.
    if (GetACP() != 1252)
        GTEST_SKIP() << "the expected names are those of code page 1252, and this system's ANSI "
                        "code page is "
                     << GetACP();
    const std::string cafe = "caf\xc3\xa9.txt";   // "café.txt"
    const std::string table = "\xe8\xa1\xa8.txt"; // "表.txt": not in code page 1252
    const struct {
        std::vector<std::string> args;
        std::string err;
        std::vector<Entry> stored; // the archive written, when it is
    } cases[] = {
        {{"-c", "new.pak", "sub\\two.bin", cafe}, "", {{"sub/two.bin", "2"}, {"caf\xe9.txt", "c"}}},
        {{"-c", "new.pak", cafe, table},
         "Could not add " + table + " (name not representable in the archive's encoding)\n", {}},
        // Windows would open "sub\two.bin" for it, and store a name no
        // extraction there can write.
        {{"-c", "new.pak", "sub\\two.bin."}, "Could not add sub\\\\two.bin. (name not allowed on Windows)\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[2]);
        TempDir dir;
        fs::create_directory(dir / "sub");
        write_file(dir / "sub/two.bin", "2");
        write_file(dir.path() / from_utf8(cafe), "c");
        write_file(dir.path() / from_utf8(table), "t");
        const RunResult run = run_pakrend(dir.path(), c.args);
        EXPECT_EQ(run.exit_status, c.err.empty() ? 0 : failure_status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        if (c.err.empty())
            EXPECT_EQ(read_file(dir / "new.pak"), build_archive(c.stored));
        else
            EXPECT_FALSE(fs::exists(dir / "new.pak"));
    }
}

TEST(WindowsNames, AnotherFilesShortNameIsRefused)
{
    // An entry named with the 8.3 name of a file already there would replace
    // that file, which has another name; with -k it is left alone.
    TempDir dir;
    write_file(dir / "longfilename.txt", "your work");
    wchar_t short_path[MAX_PATH];
    const DWORD size = GetShortPathNameW((dir / "longfilename.txt").c_str(), short_path, MAX_PATH);
    const std::string short_name = utf8_path(fs::path(std::wstring(short_path, size)).filename());
    if (size == 0 || short_name == "longfilename.txt")
        GTEST_SKIP() << "this file system makes no short names";
    const std::string archive = build_archive({{short_name, "overwritten"}});
    write_file(dir / "data.pak", archive);
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "-k" : "plain");
        const RunResult run = run_pakrend(dir.path(), keep ? std::vector<std::string>{"-k", "data.pak"}
                                                           : std::vector<std::string>{"data.pak"});
        EXPECT_EQ(run.exit_status, keep ? 0 : failure_status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, keep ? "" : "Could not write " + short_name + " (the short name of another file)\n");
        EXPECT_EQ(tree(dir.path()), (Files{{"data.pak", archive}, {"longfilename.txt", "your work"}}));
    }
}

TEST(WindowsNames, ARebuildTellsCaseAliasesApartAsExtractionDid)
{
    // "A.txt" and "a.txt" are one file, the later entry's: unedited, the
    // rebuild is the original, the earlier entry keeping its own bytes.
    TempDir dir;
    const std::string archive = build_archive({{"A.txt", "upper"}, {"a.txt", "lower"}});
    write_file(dir / "orig.pak", archive);
    RunResult run = run_pakrend(dir.path(), {"orig.pak"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    run = run_pakrend(dir.path(), {"--create=re.pak", "--like=orig.pak"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // One file, holding the later entry's bytes, under either spelling.
    Files files = tree(dir.path());
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(files["re.pak"], archive);
    EXPECT_EQ(files.count("A.txt") ? files["A.txt"] : files["a.txt"], "lower");
}

TEST(WindowsWriter, AKilledRunLeavesNoPartialFile)
{
    // A file is marked for deletion from its creation until it is complete,
    // so even TerminateProcess in the middle of an entry leaves nothing: not
    // the new file, not the temporary file of a replacement, and the file
    // it was to replace keeps its bytes.
    int caught = 0;
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing" : "new");
        TempDir dir;
        const std::string big(256 << 20, 'b'); // long enough to be caught writing
        write_file(dir / "data.pak", build_archive({{"big", big}}));
        if (replacing)
            write_file(dir / "big", "old");
        std::wstring command = L"pakrend data.pak";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessW(fs::path(PAKREND_PATH).c_str(), command.data(), nullptr, nullptr,
                                   FALSE, DETACHED_PROCESS, nullptr, dir.path().c_str(), &startup,
                                   &process));
        // Until some of the entry is on disk, under its name or a temporary one.
        bool writing = false;
        for (int wait = 0; wait < 2000 && !writing; ++wait) {
            for (const auto& item : fs::directory_iterator(dir.path())) {
                std::error_code ignored;
                const std::string name = utf8_path(item.path().filename());
                if (name != "data.pak" && fs::file_size(item.path(), ignored) > 4096 &&
                    fs::file_size(item.path(), ignored) != static_cast<std::uintmax_t>(-1))
                    writing = true;
            }
            if (!writing)
                Sleep(1);
        }
        TerminateProcess(process.hProcess, 9);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        if (!writing)
            continue; // finished before it could be stopped: nothing to see
        ++caught;
        Files left = {{"data.pak", read_file(dir / "data.pak")}};
        if (replacing)
            left["big"] = "old";
        EXPECT_EQ(tree(dir.path()), left);
    }
    if (caught < 2)
        GTEST_SKIP() << 2 - caught << " of the runs wrote the entry before they could be stopped";
}

TEST(WindowsNames, AnArchiveNamedAfterADeviceIsSaidToBeOne)
{
    // Windows opens the console for "con.pak", whatever the folder holds.
    TempDir dir;
    write_file(dir / "data.pak", build_archive({{"a", "1"}}));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"con.pak"}, {"-l", "con.pak"}, {"-C", "out", "data.pak", "--base=NUL.pak"},
          {"--create=new.pak", "--like=sub\\aux"}}) {
        SCOPED_TRACE(args[0]);
        const std::string named = args.back().find('=') != std::string::npos
                                      ? args.back().substr(args.back().find('=') + 1)
                                      : args.back();
        expect_run(run_pakrend(dir.path(), args), failure_status, "",
                   "Could not open " + named + " (the name of a device on Windows)\n");
    }
    EXPECT_EQ(tree(dir.path()), (Files{{"data.pak", build_archive({{"a", "1"}})}}));
}

TEST(WindowsNames, ArgumentsArriveWholeInUnicode)
{
    // Spaces, characters outside the ANSI code page, a backslash ending a
    // quoted argument, and an empty argument: each reaches pakrend as given,
    // and its messages and listings name them in UTF-8.
    TempDir dir;
    const std::string name = "d\xc3\xa9j\xc3\xa0 vu \xe8\xa1\xa8.pak"; // "déjà vu 表.pak"
    const std::string archive = build_archive({{"a", "1"}});
    write_file(dir.path() / from_utf8(name), archive);
    fs::create_directory(dir / "out dir");

    RunResult run = run_pakrend(dir.path(), {"-C", "out dir\\", name});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(tree(dir.path()), (Files{{name, archive}, {"out dir/", ""}, {"out dir/a", "1"}}));

    run = run_pakrend(dir.path(), {"-l", name, "missing \xe8\xa1\xa8.pak"});
    EXPECT_EQ(run.exit_status, failure_status);
    EXPECT_EQ(run.out, name + ":\na\n");
    EXPECT_EQ(run.err, "Could not open missing \xe8\xa1\xa8.pak (No such file or directory)\n");

    run = run_pakrend(dir.path(), {""});
    EXPECT_EQ(run.exit_status, failure_status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Could not open  (No such file or directory)\n");
}

TEST(WindowsNames, WildcardsInOperandsAreExpandedAsTheShellDoesNot)
{
    // cmd.exe passes *.pak as it is: pakrend matches it in the operand's
    // folder, in byte order. An option's value is no operand, and an
    // operand that matches nothing is an error naming it, where it stands,
    // as for a missing name: a listing or a check goes on past it.
    TempDir dir;
    const std::string a = build_archive({{"a", "1"}});
    const std::string b = build_archive({{"b.edt", "2"}});
    write_file(dir / "a.pak", a);
    write_file(dir / "b.pak", b);
    write_file(dir / "notes.txt", "x");
    fs::create_directories(dir / "work/scr");
    write_file(dir / "work/scr/s1.dat", "s1");
    write_file(dir / "work/scr/s0.dat", "s0");
    write_file(dir / "work/scr/other.txt", "o");
    expect_run(run_pakrend(dir.path(), {"-tv", "*.pak"}), 0,
               "a.pak: OK (1 entry, 1 byte)\nb.pak: OK (1 entry, 1 byte)\n", "");
    expect_run(run_pakrend(dir.path(), {"-C", "out", "--exclude=*.edt", "?.pak"}), 0, "", "");
    EXPECT_EQ(tree(dir / "out"), (Files{{"a", "1"}}));
    expect_run(run_pakrend(dir.path(), {"-l", "*.zip", "a.pak"}), failure_status, "a.pak:\na\n",
               "Could not open *.zip (No such file or directory)\n");
    expect_run(run_pakrend(dir.path(), {"-tv", "a.pak", "*.zip", "missing.pak", "b.pak"}), failure_status,
               "a.pak: OK (1 entry, 1 byte)\nb.pak: OK (1 entry, 1 byte)\n",
               "Could not open *.zip (No such file or directory)\n"
               "Could not open missing.pak (No such file or directory)\n");
    expect_run(run_pakrend(dir.path(), {"-C", "out2", "a.pak", "*.zip", "b.pak"}), failure_status, "",
               "Could not open *.zip (No such file or directory)\n");
    EXPECT_EQ(tree(dir / "out2"), (Files{{"a", "1"}}));
    // The files of a new archive, beneath -C DIR.
    expect_run(run_pakrend(dir.path(), {"-C", "work", "--create=new.pak", "scr\\*.dat"}), 0, "", "");
    EXPECT_EQ(read_file(dir / "new.pak"), build_archive({{"scr/s0.dat", "s0"}, {"scr/s1.dat", "s1"}}));
    // The first form takes its archive as it is.
    expect_run(run_pakrend(dir.path(), {"*.pak"}), failure_status, "",
               "Could not open *.pak (Invalid argument)\n");
}

TEST(WindowsNames, ShiftJisNamesOnAnotherCodePageAreHintedAtOnce)
{
    if (GetACP() == 932)
        GTEST_SKIP() << "this system reads Shift-JIS names as they are";
    const std::string sjis = "\x83\x65\x83\x58\x83\x67"; // "テスト" in code page 932
    TempDir dir;
    write_file(dir / "data.pak", build_archive({{sjis + ".edt", "1"}, {sjis + ".sal", "2"}, {"plain", "3"}}));
    write_file(dir / "also.pak", build_archive({{sjis + ".ed8", "4"}}));
    const std::string hint =
        "pakrend: the names in data.pak look like Shift-JIS; --name-encoding=CP932 may be meant\n";
    RunResult run = run_pakrend(dir.path(), {"-l", "data.pak", "also.pak"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, hint); // once, for the first archive it fits
    run = run_pakrend(dir.path(), {"-l", "--name-encoding=CP932", "data.pak"});
    expect_run(run, 0, "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88.edt\n\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88.sal\nplain\n",
               "");
    // The first form says nothing of it.
    run = run_pakrend(dir.path(), {"data.pak"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
}

TEST(WindowsNames, AShiftJisLetterEndingInABackslashIsNeverSplitIntoFolders)
{
    // "表示.txt" is 95 5C 8E A6 in Shift-JIS: read in another code page, its
    // 0x5C is a "\", which would make a folder of "表". Refused with the
    // hint, before anything is written for it; written as meant with the
    // encoding given; left out by a selection, fine.
    if (GetACP() == 932)
        GTEST_SKIP() << "this system reads Shift-JIS names as they are";
    const std::string stored = "\x95\x5c\x8e\xa6.txt";
    const std::string archive = build_archive({{"ok", "1"}, {stored, "2"}});
    std::string shown = ansi_to_utf8(stored);
    shown.replace(shown.find('\\'), 1, "\\\\");
    const std::string hint =
        "pakrend: the names in data.pak look like Shift-JIS; --name-encoding=CP932 may be meant\n";
    const std::string refused = "Could not write " + shown + " (its \\ is the second byte of a Shift-JIS letter)\n";
    for (const char* jobs : {"-j1", "-j4"}) {
        SCOPED_TRACE(jobs);
        TempDir dir;
        write_file(dir / "data.pak", archive);
        expect_run(run_pakrend(dir.path(), {jobs, "-C", "out", "data.pak"}), failure_status, "", hint + refused);
        EXPECT_EQ(tree(dir / "out"), (Files{{"ok", "1"}}));
        expect_run(run_pakrend(dir.path(), {"-t", "data.pak"}), failure_status, "", hint + refused);
        expect_run(run_pakrend(dir.path(), {jobs, "-C", "out", "--exclude=*.txt", "data.pak"}), 0, "", hint);
        expect_run(run_pakrend(dir.path(), {jobs, "-C", "cp932", "--name-encoding=CP932", "data.pak"}), 0, "", "");
        EXPECT_EQ(tree(dir / "cp932"), (Files{{"ok", "1"}, {"\xe8\xa1\xa8\xe7\xa4\xba.txt", "2"}}));
    }
}

#else

TEST(WindowsNames, AreCheckedOnWindowsOnly)
{
    GTEST_SKIP() << "these names are files like any other here; the Windows rules themselves are "
                    "unit-tested in name_rules_test.cpp";
}

#endif

} // namespace
