// The launcher's privilege boundary on Linux, tried as an attacker with a real second account:
// what the processes it leaves behind hold, who can pose as its broker, what another account
// can do to its pipe's directory, and what reaches a started program (standard streams,
// umask, search path, resource limits, batch-file arguments). Needs root (CI runs as root).

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "launcher.h"
#include "pipe.h"
#include "shell_launch.h"
#include "temporary_account_posix.h"
#include "test_support.h"

namespace kestrovan::launcher {
namespace {

using namespace std::chrono_literals;

std::string request_text(const std::vector<std::byte>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The forms a password takes in the launcher's memory: UTF-16LE (the request text), UTF-8
// (what PAM is given) and the wide string (UTF-32 here).
std::vector<std::string> encodings_of(const std::wstring& text) {
    std::string utf16 = request_text(testing::encode_request({text}));
    utf16.resize(utf16.size() - 2);  // the field terminator
    return {testing::utf8(text), utf16,
            std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t))};
}

// Whether a readable mapping of process `pid` holds `needle` (mappings above 1 GiB, such as
// sanitizer shadow memory, are skipped).
bool memory_holds(pid_t pid, const std::string& needle) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (memory < 0) {
        ADD_FAILURE() << "cannot read the memory of " << pid;
        return false;
    }
    bool found = false;
    std::string line;
    std::vector<char> chunk(1 << 20);
    while (!found && std::getline(maps, line)) {
        unsigned long start = 0;
        unsigned long end = 0;
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) != 3 ||
            permissions[0] != 'r' || end - start > (1ul << 30)) {
            continue;
        }
        std::string carried;
        for (unsigned long at = start; !found && at < end; at += chunk.size()) {
            const ssize_t got = pread(memory, chunk.data(), std::min(chunk.size(), end - at),
                                      static_cast<off_t>(at));
            if (got <= 0) {
                break;
            }
            carried.append(chunk.data(), static_cast<std::size_t>(got));
            found = carried.find(needle) != std::string::npos;
            carried.erase(0, carried.size() - std::min(carried.size(), needle.size()));
        }
    }
    close(memory);
    return found;
}

// The processes whose real user is `uid` and whose command name is `name`.
std::vector<pid_t> processes_of(uid_t uid, const std::string& name) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (const dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = std::atoi(entry->d_name);
        struct stat status {};
        std::ifstream comm("/proc/" + std::string(entry->d_name) + "/comm");
        std::string command;
        if (pid > 0 && stat(("/proc/" + std::string(entry->d_name)).c_str(), &status) == 0 &&
            status.st_uid == uid && std::getline(comm, command) && command == name) {
            found.push_back(pid);
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return found;
}

pid_t parent_of(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const std::size_t close_paren = text.rfind(')');
    int parent = 0;
    char state = 0;
    std::sscanf(text.c_str() + close_paren + 1, " %c %d", &state, &parent);
    return parent;
}

// A directory with a short path (the socket path must fit into sockaddr_un), removed with
// everything in it.
class ShortDirectory {
  public:
    ShortDirectory() {
        char name[] = "/tmp/kvXXXXXX";
        if (mkdtemp(name) != nullptr) {
            path_ = name;
        }
    }
    ShortDirectory(const ShortDirectory&) = delete;
    ShortDirectory& operator=(const ShortDirectory&) = delete;
    ~ShortDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

class LauncherBoundaryTest : public TemporaryAccountTest {
  protected:
    // Forks a process of the account; it runs `body` and exits with its result.
    template <typename Body>
    pid_t as_account(Body body) const {
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(account_gid) != 0 ||
                setuid(account_uid) != 0) {
                _exit(100);
            }
            _exit(body());
        }
        return child;
    }

    // The launcher program run in the account's login session, as a desktop user's root
    // process (sudo) runs it.
    testing::ProgramResult launcher_for_desktop_user(
        const std::vector<std::wstring>& arguments,
        const std::vector<std::pair<std::string, std::string>>& environment = {},
        const std::wstring& shell_setup = L"", const std::wstring& redirections = L"") {
        std::vector<std::wstring> command{testing::launcher_program().wstring()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return run_in_login_session(uid, command, {}, scratch.path(), environment, shell_setup,
                                    redirections);
    }

    ProbeRecord wait_for_probe(const std::filesystem::path& record) {
        const std::optional<std::string> recorded = testing::wait_for_file(record, 20s);
        EXPECT_TRUE(recorded) << "the program was not started";
        return parse_probe_record(recorded.value_or(""));
    }
};

int wait_status(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The root process that holds the account's PAM session lives as long as the program. It is a
// fork of the broker, so whatever the broker still held at that moment stays readable in it.
TEST_F(LauncherBoundaryTest, SessionHolderKeepsNoCopyOfThePassword) {
    const std::vector<std::byte> request = testing::encode_request(
        {wide_name(), password, scratch.path().wstring(), L"/bin/sleep", L"1", L"60"});
    const testing::ProgramResult result = testing::run_program(
        testing::launcher_program(), {L"--launch-as-user"}, request_text(request), scratch.path());
    ASSERT_EQ(result.exit_code, 0u) << result.output;
    std::vector<pid_t> programs;
    for (auto give_up = std::chrono::steady_clock::now() + 20s;
         programs.empty() && std::chrono::steady_clock::now() < give_up;
         std::this_thread::sleep_for(20ms)) {
        programs = processes_of(account_uid, "sleep");
    }
    ASSERT_EQ(programs.size(), 1u) << "the program was not started";
    const pid_t holder = parent_of(programs[0]);
    struct stat holder_status {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(holder)).c_str(), &holder_status), 0);
    EXPECT_EQ(holder_status.st_uid, 0u) << "the program's parent is not the session holder";
    // It dumps no core (the program keeps a limit of its own).
    const std::string core = soft_core_limit(holder);
    EXPECT_EQ(core, "0") << "the session holder's soft core limit";

    // The scan finds what the holder does keep: the account name of its PAM session.
    EXPECT_TRUE(memory_holds(holder, name));
    const std::vector<std::string> forms = encodings_of(password);
    const char* form_names[] = {"UTF-8", "UTF-16LE", "wide"};
    for (std::size_t i = 0; i < forms.size(); ++i) {
        EXPECT_FALSE(memory_holds(holder, forms[i]))
            << "the " << form_names[i] << " password is in the session holder";
    }
    kill(programs[0], SIGKILL);
}

// A process of the client's own account runs the real launcher image with a library of its
// own (LD_PRELOAD), so it passes for the broker, and connects to the first pipe it sees. The
// client cannot tell it from its broker; a non-root client's broker could only refuse anyway,
// so the client must hand the request to no one.
TEST_F(LauncherBoundaryTest, NonRootClientHandsThePasswordToNobody) {
    const std::filesystem::path impostor =
        testing::test_program_directory() / "liblauncher_test_impostor.so";
    ASSERT_TRUE(std::filesystem::exists(impostor));
    ShortDirectory temporary;
    ASSERT_FALSE(temporary.path().empty());
    ASSERT_EQ(chown(temporary.path().c_str(), account_uid, account_gid), 0);
    const std::filesystem::path stolen = scratch.path() / "stolen";
    const std::string watched =
        temporary.path().string() + ":/run/user/" + std::to_string(account_uid);
    const std::string launcher = testing::launcher_program().string();
    const std::vector<std::byte> request =
        testing::encode_request({wide_name(), password, scratch.path().wstring(),
                                 testing::helper_program("launcher_test_probe").wstring(), L"1",
                                 (scratch.path() / "record").wstring()});
    const std::string password_utf16 = encodings_of(password)[1];

    // The impostor is waiting before the client starts; a few tries, as it races the broker.
    for (int tries = 0; tries < 5; ++tries) {
        const pid_t attacker = as_account([&] {
            setenv("LD_PRELOAD", impostor.c_str(), 1);
            setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
            setenv("KESTROVAN_IMPOSTOR_WATCH", watched.c_str(), 1);
            setenv("KESTROVAN_IMPOSTOR_RECORD", stolen.c_str(), 1);
            execl(launcher.c_str(), launcher.c_str(), "--launch-as-user-broker",
                  "/nonexistent/Kestrovan-Deelevate-x/pipe", static_cast<char*>(nullptr));
            return 101;
        });
        std::this_thread::sleep_for(200ms);  // loaded and watching
        const testing::ProgramResult result = testing::run_program(
            "/usr/bin/setpriv",
            {L"--reuid=" + std::to_wstring(account_uid), L"--regid=" + std::to_wstring(account_gid),
             L"--init-groups", testing::launcher_program().wstring(), L"--launch-as-user"},
            request_text(request), scratch.path(), {{"TMPDIR", temporary.path().string()}});
        kill(attacker, SIGKILL);
        wait_status(attacker);
        EXPECT_EQ(result.exit_code, testing::exit_code_for(kErrorPrivilegeNotHeld))
            << result.output;
        const std::optional<std::string> received = testing::wait_for_file(stolen, 0ms);
        if (received) {
            EXPECT_EQ(received->find(password_utf16), std::string::npos)
                << "the impostor read the password (try " << tries << ")";
            break;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(stolen)) << "the impostor received the request";
}

// Root's TMPDIR is a directory the attacker owns. Had the pipe's directory been made there,
// the attacker would swap it for a link to a directory of root's, and a clean-up by name would
// delete root's file "pipe" in it.
TEST_F(LauncherBoundaryTest, PipeCleanUpNeverLeavesItsDirectory) {
    ShortDirectory temporary;
    ASSERT_FALSE(temporary.path().empty());
    ASSERT_EQ(chown(temporary.path().c_str(), account_uid, account_gid), 0);
    const std::filesystem::path victim = scratch.path() / "victim";
    std::filesystem::create_directory(victim);
    testing::write_file_atomically(victim / "pipe", "root's own\n");
    const std::filesystem::path swapped = temporary.path() / "swapped";

    const pid_t attacker = as_account([&] {
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < give_up) {
            for (const auto& entry : std::filesystem::directory_iterator(temporary.path())) {
                const std::string found = entry.path().string();
                if (entry.path().filename().string().rfind("Kestrovan-Deelevate-", 0) != 0) {
                    continue;
                }
                std::this_thread::sleep_for(100ms);  // until the socket is bound
                if (rename(found.c_str(), (found + ".moved").c_str()) != 0 ||
                    symlink(victim.c_str(), found.c_str()) != 0) {
                    return 2;
                }
                testing::write_file_atomically(swapped, "");
                return 0;
            }
            std::this_thread::sleep_for(1ms);
        }
        return 1;  // no pipe directory appeared
    });

    const char* old_temporary = std::getenv("TMPDIR");
    const std::string saved = old_temporary != nullptr ? old_temporary : "";
    setenv("TMPDIR", temporary.path().c_str(), 1);
    std::filesystem::path pipe_directory;
    {
        const std::wstring pipe_name = make_pipe_name();
        pipe_directory = std::filesystem::path(pipe_name).parent_path();
        PipeServer server;
        EXPECT_EQ(server.create(pipe_name), kErrorSuccess);
        EXPECT_EQ(server.begin_connect(), kErrorSuccess);
        EXPECT_EQ(pipe_directory.parent_path(), "/run");
        testing::wait_for_file(swapped, 3s);
    }
    if (old_temporary != nullptr) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    const int attacker_result = wait_status(attacker);
    EXPECT_TRUE(std::filesystem::exists(victim / "pipe"))
        << "root's file was deleted through the swapped directory (attacker " << attacker_result
        << ")";
    EXPECT_FALSE(std::filesystem::exists(pipe_directory)) << "the pipe's directory was left";
}

// Started with descriptors 0-2 closed, the launcher's own descriptors take those numbers.
// A failed start must still be reported, and the program must still get all three streams.
TEST_F(LauncherBoundaryTest, ClosedStandardStreamsHideNoFailureAndReachNoProgram) {
    const std::wstring closed = L" <&- >&- 2>&-";
    const testing::ProgramResult missing = launcher_for_desktop_user(
        {(scratch.path() / "no-such-program").wstring()}, {}, L"", closed);
    EXPECT_EQ(missing.exit_code, testing::exit_code_for(static_cast<ErrorCode>(
                                     shell_result_from_error(kErrorFileNotFound))));

    const std::filesystem::path record = scratch.path() / "identity";
    const testing::ProgramResult started =
        launcher_for_desktop_user({identity_probe().wstring(), record.wstring()}, {}, L"", closed);
    EXPECT_EQ(started.exit_code, 0u);
    EXPECT_EQ(wait_for_probe(record).facts["fds"], "0 1 2");
}

// The caller's umask 000 and a PATH that leads to a directory of its choosing must not reach
// the program: it gets umask 022 and is looked up in its own standard PATH. A relative path
// would be resolved in the desktop user's home and is refused.
TEST_F(LauncherBoundaryTest, ProgramGetsUmask022AndIsSearchedInItsOwnPath) {
    const std::filesystem::path planted = scratch.path() / "planted";
    std::filesystem::create_directory(planted);
    const std::filesystem::path ran = scratch.path() / "planted-env-ran";
    testing::write_file_atomically(planted / "env", "#!/bin/sh\necho ran > " + ran.string() + "\n");
    std::filesystem::permissions(planted / "env", std::filesystem::perms::all);
    const std::vector<std::pair<std::string, std::string>> environment{
        {"PATH", planted.string() + ":/usr/bin:/bin"}};

    const testing::ProgramResult searched =
        launcher_for_desktop_user({L"env"}, environment, L"umask 000; ");
    EXPECT_EQ(searched.exit_code, 0u) << searched.output;
    EXPECT_FALSE(testing::wait_for_file(ran, 2s)) << "the caller's PATH chose the program";

    const std::filesystem::path record = scratch.path() / "identity";
    const testing::ProgramResult started = launcher_for_desktop_user(
        {identity_probe().wstring(), record.wstring()}, environment, L"umask 000; ");
    EXPECT_EQ(started.exit_code, 0u);
    EXPECT_EQ(wait_for_probe(record).facts["umask"], "022");

    const testing::ProgramResult relative =
        launcher_for_desktop_user({L"bin/launcher_test_identity_probe", record.wstring()});
    EXPECT_EQ(
        relative.exit_code,
        testing::exit_code_for(static_cast<ErrorCode>(shell_result_from_error(kErrorBadPathname))));
}

// A batch file's arguments are joined by cmd.exe's rules (no escapes); split back by the
// Windows argv rules, "C:\dir\" would swallow the arguments after it.
TEST_F(LauncherBoundaryTest, BatchFileGetsItsArgumentsAsJoined) {
    const std::filesystem::path record = scratch.path() / "record";
    const std::filesystem::path script = scratch.path() / "record.bat";
    testing::write_file_atomically(
        script, "#!/bin/sh\nexec " + testing::helper_program("launcher_test_probe").string() + " " +
                    record.string() + " \"$@\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::all);
    const std::vector<std::wstring> arguments{L"C:\\dir\\", L"next one", L"a&b", L""};
    std::vector<std::wstring> command{script.wstring()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const testing::ProgramResult result = launcher_for_desktop_user(command);
    EXPECT_EQ(result.exit_code, 0u);
    const std::optional<std::string> recorded = testing::wait_for_file(record, 20s);
    ASSERT_TRUE(recorded) << "the batch file was not started";
    std::vector<std::string> expected{uid};
    for (const std::wstring& argument : arguments) {
        expected.push_back(testing::utf8(argument));
    }
    EXPECT_EQ(testing::split_records(*recorded), expected);
}

// The request asks for full paths: execve would resolve a relative program in the requested
// working directory, where anybody may have put a program of that name, and a relative working
// directory would be resolved against the broker's own ("/").
TEST_F(LauncherBoundaryTest, LogonRefusesARelativeProgramOrWorkingDirectory) {
    const std::filesystem::path record = scratch.path() / "record";
    std::filesystem::copy_file(testing::helper_program("launcher_test_probe"),
                               scratch.path() / "launcher_test_probe");
    const std::wstring probe = testing::helper_program("launcher_test_probe").wstring();
    const std::wstring relative_scratch = scratch.path().relative_path().wstring();
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"launcher_test_probe", scratch.path().wstring()},
        {L"./launcher_test_probe", scratch.path().wstring()},
        {probe, relative_scratch},
        {probe, L""},
    };
    for (const auto& [application, directory] : cases) {
        LaunchRequest request = probe_request(password, record);
        request.application = application;
        request.current_directory = directory;
        EXPECT_EQ(launch_with_logon(request), kErrorBadPathname)
            << testing::utf8(application) << " in " << testing::utf8(directory);
        EXPECT_TRUE(password_wiped(request.password));
    }
    EXPECT_FALSE(testing::wait_for_file(record, 2s)) << "a relative path was started";
}

// Root raised its core-file limit and lowered its open-file limit; the program starts from
// the system's defaults (process 1's), as a login would, not from root's.
TEST_F(LauncherBoundaryTest, LogonStartsTheProgramWithTheSystemsDefaultLimits) {
    const std::filesystem::path record = scratch.path() / "identity";
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        rlimit core{};
        rlimit files{};
        getrlimit(RLIMIT_CORE, &core);
        getrlimit(RLIMIT_NOFILE, &files);
        core.rlim_cur = core.rlim_max;
        files.rlim_cur = 77;
        if (setrlimit(RLIMIT_CORE, &core) != 0 || setrlimit(RLIMIT_NOFILE, &files) != 0) {
            _exit(100);
        }
        LaunchRequest request{wide_name(),
                              password,
                              scratch.path().wstring(),
                              identity_probe().wstring(),
                              {record.wstring()}};
        _exit(launch_with_logon(request) == kErrorSuccess ? 0 : 1);
    }
    ASSERT_EQ(wait_status(caller), 0) << "100: setrlimit, 1: not started";
    const ProbeRecord probe = wait_for_probe(record);
    for (const auto& [fact, resource] :
         {std::pair{"limit-core", RLIMIT_CORE}, std::pair{"limit-nofile", RLIMIT_NOFILE}}) {
        rlimit system{};
        rlimit own{};
        ASSERT_EQ(prlimit(1, resource, nullptr, &system), 0);
        ASSERT_EQ(getrlimit(resource, &own), 0);
        // Without CAP_SYS_RESOURCE no hard limit can be raised above the caller's.
        const rlim_t hard = std::min(system.rlim_max, own.rlim_max);
        const rlim_t soft = std::min(system.rlim_cur, hard);
        EXPECT_EQ(probe.facts.at(fact), std::to_string(soft) + " " + std::to_string(hard)) << fact;
    }
}

}  // namespace
}  // namespace kestrovan::launcher
