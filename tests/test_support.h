// Helpers shared by the tests: a fresh directory per test, reading and
// writing whole files, and running the built pakrend inside a directory.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pak_test {

// A new empty directory, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// Every regular file below `dir`, by its path relative to `dir`, with its
// bytes; directories appear with a trailing "/" and no bytes, symbolic links
// as "-> target". A file named `skip` is left out unread.
std::map<std::string, std::string> tree(const std::filesystem::path& dir,
                                        const std::string& skip = "");

struct RunResult {
    int exit_status = -1; // the process's exit status, or -1 if it did not exit
    std::string out;
    std::string err;
};

// Runs the built pakrend with `args` (argv[1] onward) in `dir`. With
// `empty_argv`, the program starts with argc 0 and no argv[0] at all.
// `in_child` runs in the new process just before pakrend starts (to set a
// resource limit, say).
RunResult run_pakrend(const std::filesystem::path& dir, const std::vector<std::string>& args,
                      bool empty_argv = false, const std::function<void()>& in_child = {});

} // namespace pak_test
