// Linux: Landlock. The process gives up every file-system right but those
// beneath the directories and files it names, for itself and all it starts,
// with no privilege needed; the kernel then refuses what pakrend's own
// checks should never let through.
#include "pak/platform.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace pakrend::pak::platform {

namespace {

// The kernel's interface (linux/landlock.h), written out here since the
// headers a system ships may be older than its kernel.
struct RulesetAttributes {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0; // ABI 4
    std::uint64_t scoped = 0;             // ABI 6
};

struct [[gnu::packed]] PathBeneath {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

constexpr unsigned create_ruleset_version = 1u << 0;
constexpr int rule_path_beneath = 1;

// File-system rights, and the ABI that brought them.
constexpr std::uint64_t execute = 1ull << 0;
constexpr std::uint64_t write_file = 1ull << 1;
constexpr std::uint64_t read_file = 1ull << 2;
constexpr std::uint64_t read_dir = 1ull << 3;
constexpr std::uint64_t remove_dir = 1ull << 4;
constexpr std::uint64_t remove_file = 1ull << 5;
constexpr std::uint64_t make_char = 1ull << 6;
constexpr std::uint64_t make_dir = 1ull << 7;
constexpr std::uint64_t make_reg = 1ull << 8;
constexpr std::uint64_t make_sock = 1ull << 9;
constexpr std::uint64_t make_fifo = 1ull << 10;
constexpr std::uint64_t make_block = 1ull << 11;
constexpr std::uint64_t make_sym = 1ull << 12;
constexpr std::uint64_t refer = 1ull << 13;     // ABI 2
constexpr std::uint64_t truncate = 1ull << 14;  // ABI 3
constexpr std::uint64_t ioctl_dev = 1ull << 15; // ABI 5
// Network rights (ABI 4) and scopes (ABI 6).
constexpr std::uint64_t bind_tcp = 1ull << 0;
constexpr std::uint64_t connect_tcp = 1ull << 1;
constexpr std::uint64_t scope_abstract_unix_socket = 1ull << 0;
constexpr std::uint64_t scope_signal = 1ull << 1;

// The newest ABI whose rights pakrend knows; a newer kernel's adds rights
// pakrend has no use for, which Landlock leaves as they are.
constexpr int known_abi = 6;

// What a run does beneath its target: read files and folders (to compare,
// and to walk), write, make and remove files and folders, rename among
// them, truncate. Never a link, a FIFO, a socket, a device, nor running
// anything.
constexpr std::uint64_t target_rights =
    read_file | read_dir | write_file | remove_dir | remove_file | make_dir | make_reg | refer | truncate;

// A build with AddressSanitizer, whose leak check at exit reads /proc.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

#if defined(SYS_landlock_create_ruleset) && defined(SYS_landlock_add_rule) && defined(SYS_landlock_restrict_self)

int add_rule(int ruleset, int fd, std::uint64_t rights)
{
    const PathBeneath rule{rights, fd};
    return ::syscall(SYS_landlock_add_rule, ruleset, rule_path_beneath, &rule, 0) == 0 ? 0 : errno;
}

// Read rights for what `fd` is: a folder and everything beneath it, or a
// file.
int add_read_rule(int ruleset, int fd, std::uint64_t handled)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return errno;
    return add_rule(ruleset, fd, (S_ISDIR(st.st_mode) ? read_file | read_dir : read_file) & handled);
}

// Descriptors opened for the rules, closed once they are in.
struct Opened {
    std::vector<int> fds;
    ~Opened()
    {
        for (const int fd : fds)
            ::close(fd);
    }
    int open(const std::string& path, int flags)
    {
        const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | flags);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
};

int add_rules(int ruleset, const Confinement& confinement, std::uint64_t handled)
{
    Opened opened;
    std::vector<int> writable = confinement.writable;
    std::vector<int> readable = confinement.readable_descriptors;
    for (std::vector<int>* fds : {&writable, &readable})
        for (int& fd : *fds)
            if (fd == current_directory && (fd = opened.open(".", O_DIRECTORY)) < 0)
                return errno;
    for (const std::string& path : confinement.new_files) {
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        // A folder (or a file to read) that cannot be opened gets no rule:
        // making the file in it, or opening it, fails as it would have.
        if (const int fd = opened.open(folder, O_DIRECTORY); fd >= 0)
            writable.push_back(fd);
    }
    for (const std::string& path : confinement.readable)
        if (const int fd = opened.open(path, 0); fd >= 0)
            readable.push_back(fd);
    if (sanitized) // LeakSanitizer reads /proc/PID/task and maps at exit
        if (const int fd = opened.open("/proc", O_DIRECTORY); fd >= 0)
            readable.push_back(fd);
    for (const int fd : writable)
        if (const int error_number = add_rule(ruleset, fd, target_rights & handled))
            return error_number;
    for (const int fd : readable)
        if (const int error_number = add_read_rule(ruleset, fd, handled))
            return error_number;
    return 0;
}

#endif

} // namespace

Confined confine(const Confinement& confinement)
{
#if defined(SYS_landlock_create_ruleset) && defined(SYS_landlock_add_rule) && defined(SYS_landlock_restrict_self)
    // Without it, only a process with CAP_SYS_ADMIN may confine itself;
    // with it, nothing it runs can gain rights (set-user-ID bits do
    // nothing), which pakrend never needs.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return {false, 0, errno};
    const long offered = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
    if (offered < 0) // ENOSYS: no Landlock in this kernel; EOPNOTSUPP: turned off at boot
        return {false, 0, errno};
    const int abi = offered < known_abi ? static_cast<int>(offered) : known_abi;
    RulesetAttributes attributes;
    attributes.handled_access_fs = execute | write_file | read_file | read_dir | remove_dir | remove_file |
                                   make_char | make_dir | make_reg | make_sock | make_fifo | make_block |
                                   make_sym;
    if (abi >= 2)
        attributes.handled_access_fs |= refer;
    if (abi >= 3)
        attributes.handled_access_fs |= truncate;
    if (abi >= 4)
        attributes.handled_access_net = bind_tcp | connect_tcp;
    if (abi >= 5)
        attributes.handled_access_fs |= ioctl_dev;
    if (abi >= 6)
        attributes.scoped = scope_abstract_unix_socket | scope_signal;
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0);
    if (ruleset < 0)
        return {false, 0, errno};
    const int fd = static_cast<int>(ruleset);
    // A rule that cannot be added leaves the process as it was, rather
    // than confined without a right it needs.
    int error_number = add_rules(fd, confinement, attributes.handled_access_fs);
    if (error_number == 0 && ::syscall(SYS_landlock_restrict_self, fd, 0) != 0)
        error_number = errno;
    ::close(fd);
    if (error_number != 0)
        return {false, 0, error_number};
    return {true, abi, 0};
#else
    (void)confinement;
    return {false, 0, ENOSYS};
#endif
}

} // namespace pakrend::pak::platform
