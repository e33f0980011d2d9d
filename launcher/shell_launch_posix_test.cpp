// Starting a program under another account on Linux: needs root (CI runs as root) to create
// a temporary account and to switch to it.

#include "shell_launch.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <pwd.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "launcher.h"
#include "pipe.h"
#include "temporary_account_posix.h"
#include "test_support.h"

namespace kestrovan::launcher {
namespace {

using namespace std::chrono_literals;

TEST_F(TemporaryAccountTest, RightPasswordStartsTheProgramAsTheAccount) {
    const std::filesystem::path record = scratch.path() / "record";
    LaunchRequest request = probe_request(password, record);
    EXPECT_EQ(launch_with_logon(request), kErrorSuccess);
    EXPECT_TRUE(password_wiped(request.password));
    const std::optional<std::string> recorded = testing::wait_for_file(record, 20s);
    ASSERT_TRUE(recorded) << "the program was not started";
    EXPECT_EQ(testing::split_records(*recorded), (std::vector<std::string>{uid, "two words"}));
}

TEST_F(TemporaryAccountTest, WrongPasswordStartsNothing) {
    const std::filesystem::path record = scratch.path() / "record";
    LaunchRequest request = probe_request(L"not the password", record);
    EXPECT_EQ(launch_with_logon(request), kErrorLogonFailure);
    EXPECT_TRUE(password_wiped(request.password));
    EXPECT_FALSE(testing::wait_for_file(record, 1s));
}

TEST_F(TemporaryAccountTest, MissingWorkingDirectoryIsReported) {
    LaunchRequest request = probe_request(password, scratch.path() / "record");
    request.current_directory = (scratch.path() / "no such directory").wstring();
    EXPECT_EQ(launch_with_logon(request), kErrorDirectory);
    EXPECT_TRUE(password_wiped(request.password));
}

// The whole program as CI runs it: request on standard input, the broker started detached,
// the account's program started by the broker.
TEST_F(TemporaryAccountTest, LauncherClientStartsTheProgramAsTheAccount) {
    const std::filesystem::path record = scratch.path() / "record";
    const std::vector<std::byte> request = testing::encode_request(
        {std::wstring(name.begin(), name.end()), password, scratch.path().wstring(),
         testing::helper_program("launcher_test_probe").wstring(), L"1", record.wstring()});
    const testing::ProgramResult result = testing::run_program(
        testing::launcher_program(), {L"--launch-as-user"},
        std::string(reinterpret_cast<const char*>(request.data()), request.size()), scratch.path());
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.output, "");
    const std::optional<std::string> recorded = testing::wait_for_file(record, 20s);
    ASSERT_TRUE(recorded) << "the program was not started";
    EXPECT_EQ(testing::split_records(*recorded), std::vector<std::string>{uid});
}

// Another account must not reach the client's pipe: the directory keeps it from the socket,
// and should it get there, its connection is not served.
TEST_F(TemporaryAccountTest, PipeServesNoOtherAccount) {
    const passwd* entry = getpwnam(name.c_str());
    ASSERT_NE(entry, nullptr);
    const uid_t account_uid = entry->pw_uid;
    const gid_t account_gid = entry->pw_gid;
    // Runs the broker side as the temporary account; its exit status is the result.
    auto broker_as_account = [&](const std::wstring& pipe_name) {
        const pid_t child = fork();
        if (child == 0) {
            if (setgid(account_gid) != 0 || setuid(account_uid) != 0) {
                _exit(100);
            }
            PipeClient client;
            ErrorCode code = client.open(pipe_name, 2000);
            if (code == kErrorSuccess) {
                unsigned char byte = 0;
                code = client.read_exact(&byte, 1) == kErrorBrokenPipe ? 200 : 201;
            }
            _exit(static_cast<int>(code & 0xFF));
        }
        return child;
    };
    auto status_of = [](pid_t child) {
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    const std::wstring pipe_name = make_pipe_name();
    const std::filesystem::path socket_path(pipe_name);
    PipeServer server;
    ASSERT_EQ(server.create(pipe_name), 0u);
    ASSERT_EQ(server.begin_connect(), 0u);

    pid_t child = broker_as_account(pipe_name);
    EXPECT_EQ(server.wait_for_client(500), kErrorTimeout);
    EXPECT_EQ(status_of(child), static_cast<int>(kErrorAccessDenied));

    // Open the way to the socket: the connection is made, and then dropped unserved.
    std::filesystem::permissions(
        socket_path.parent_path(),
        std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    std::filesystem::permissions(socket_path, std::filesystem::perms::all);
    // The child's connection waits in the backlog until the server takes it, so the server
    // keeps taking (and dropping) connections until the child has ended: one fixed window
    // would leave a child that connects late blocked on its read for good.
    child = broker_as_account(pipe_name);
    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(server.wait_for_client(100), kErrorTimeout);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    ASSERT_EQ(ended, child) << "the other account's broker did not end";
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 200)
        << "100: setuid, 201: served, other: connect error";
}

// The program must not inherit what the broker holds: an open descriptor without
// close-on-exec, the session keyring, the caller's variables; and it gets exactly the
// account's ids and its whole group list.
TEST_F(TemporaryAccountTest, LogonStartsTheProgramWithOnlyTheAccountsIdentity) {
    add_supplementary_group();
    const int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a careless caller has
    ASSERT_GE(leaked, 3);
    setenv("KESTROVAN_CALLER_SECRET", "caller only", 1);
    const std::filesystem::path record = scratch.path() / "identity";
    LaunchRequest request{wide_name(),
                          password,
                          scratch.path().wstring(),
                          identity_probe().wstring(),
                          {record.wstring()}};
    EXPECT_EQ(launch_with_logon(request), kErrorSuccess);
    unsetenv("KESTROVAN_CALLER_SECRET");
    close(leaked);
    const std::optional<std::string> recorded = testing::wait_for_file(record, 20s);
    ASSERT_TRUE(recorded) << "the program was not started";
    expect_started_clean(parse_probe_record(*recorded));
}

// pam_unix accepts an empty password for an account without one where the stack says
// "nullok" (Debian's does); the launcher must not.
TEST_F(TemporaryAccountTest, EmptyPasswordIsRefusedForAnAccountWithoutOne) {
    ASSERT_EQ(std::system(("passwd -d " + name + " >/dev/null").c_str()), 0);
    const std::filesystem::path record = scratch.path() / "record";
    LaunchRequest request = probe_request(L"", record);
    EXPECT_EQ(launch_with_logon(request), kErrorLogonFailure);
    EXPECT_FALSE(testing::wait_for_file(record, 1s)) << "started with an empty password";
}

// An administrator's sudo: root, in the login session of the user. The broker must keep the
// rights it needs to start the program as the requested account.
TEST_F(TemporaryAccountTest, ClientModeFromASudoSessionStartsTheProgram) {
    if (access("/usr/bin/sudo", X_OK) != 0) {
        GTEST_SKIP() << "sudo is not installed (scripts/setup.sh installs it)";
    }
    const std::filesystem::path record = scratch.path() / "identity";
    const std::vector<std::byte> request =
        testing::encode_request({wide_name(), password, scratch.path().wstring(),
                                 identity_probe().wstring(), L"1", record.wstring()});
    const testing::ProgramResult result = run_in_login_session(
        uid, {L"/usr/bin/sudo", L"-n", testing::launcher_program().wstring(), L"--launch-as-user"},
        std::string(reinterpret_cast<const char*>(request.data()), request.size()), scratch.path(),
        {{"KESTROVAN_CALLER_SECRET", "caller only"}});
    EXPECT_EQ(result.exit_code, 0u) << result.output;
    const std::optional<std::string> recorded = testing::wait_for_file(record, 20s);
    ASSERT_TRUE(recorded) << "the program was not started";
    expect_started_clean(parse_probe_record(*recorded));
}

// Direct mode run by root for a desktop user starts the program as that user, with that
// user's environment and nothing of root's, and the arguments unchanged.
TEST_F(TemporaryAccountTest, DirectModeAsRootStartsTheProgramAsTheDesktopUser) {
    add_supplementary_group();
    const std::filesystem::path record = scratch.path() / "identity";
    const testing::ProgramResult result = run_in_login_session(
        uid, {testing::launcher_program().wstring(), identity_probe().wstring(), record.wstring()},
        {}, scratch.path(), {{"KESTROVAN_CALLER_SECRET", "caller only"}, {"TMPDIR", "/root"}});
    EXPECT_EQ(result.exit_code, 0u) << result.output;
    const std::optional<std::string> recorded = testing::wait_for_file(record, 20s);
    ASSERT_TRUE(recorded) << "the program was not started";
    expect_started_clean(parse_probe_record(*recorded));
}

// Root that acts for nobody (no login session, or root's own) has no ordinary rights to
// lower to: the program must not start as root.
TEST(DirectModeTest, RootWithoutADesktopUserStartsNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    testing::ScratchDirectory scratch;
    const std::filesystem::path record = scratch.path() / "record";
    const std::vector<std::wstring> command{
        testing::launcher_program().wstring(),
        testing::helper_program("launcher_test_probe").wstring(), record.wstring()};
    // Root's own login session; and no session at all where this process has none.
    std::vector<testing::ProgramResult> results{
        run_in_login_session("0", command, {}, scratch.path())};
    if (!testing::direct_mode_has_desktop_user()) {
        results.push_back(
            testing::run_program(command[0], {command[1], command[2]}, {}, scratch.path()));
    }
    for (const testing::ProgramResult& result : results) {
        EXPECT_EQ(result.exit_code, testing::exit_code_for(static_cast<ErrorCode>(kShellFail)))
            << result.output;
    }
    EXPECT_FALSE(testing::wait_for_file(record, 2s)) << "the program was started as root";
}

// The attacker owns an account and races the client: it replaces the client's socket with a
// link to a file of root's, hoping that the client hands "its socket" to the attacker by
// name. Each try is a client creating its pipe in the attacker's login session (the desktop
// user it would act for), with a shared sticky temporary directory as TMPDIR.
TEST_F(TemporaryAccountTest, PipeCreationNeverHandsAFileToTheDesktopUser) {
    const passwd* entry = getpwnam(name.c_str());
    ASSERT_NE(entry, nullptr);
    const uid_t attacker_uid = entry->pw_uid;
    const gid_t attacker_gid = entry->pw_gid;
    // Short, like /tmp: the socket path must fit into sockaddr_un.
    char shared_template[] = "/tmp/kvraceXXXXXX";
    ASSERT_NE(mkdtemp(shared_template), nullptr);
    struct SharedTemporary {
        std::filesystem::path path_;
        const std::filesystem::path& path() const { return path_; }
        ~SharedTemporary() {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    } shared_temporary{shared_template};
    std::filesystem::permissions(shared_temporary.path(),
                                 std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const std::filesystem::path victim = scratch.path() / "victim";
    testing::write_file_atomically(victim, "root's own\n");
    std::filesystem::permissions(
        victim, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::filesystem::path stop = shared_temporary.path() / "stop";

    const pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(attacker_gid) != 0 || setuid(attacker_uid) != 0) {
            _exit(100);
        }
        // For every new pipe directory: plant a link to the victim beside the socket as soon as
        // the directory lets the attacker write, and rename it over the socket the moment the
        // socket appears (one call, so the client's next call by name meets the link).
        std::set<std::string> seen;
        while (access(stop.c_str(), F_OK) != 0) {
            DIR* directory = opendir(shared_temporary.path().c_str());
            if (directory == nullptr) {
                _exit(101);
            }
            std::vector<std::string> fresh;
            while (const dirent* found = readdir(directory)) {
                if (std::strncmp(found->d_name, "Kestrovan-Deelevate-", 20) == 0 &&
                    seen.insert(found->d_name).second) {
                    fresh.push_back((shared_temporary.path() / found->d_name).string());
                }
            }
            closedir(directory);
            for (const std::string& pipe_directory : fresh) {
                if (access(stop.c_str(), F_OK) == 0) {
                    break;
                }
                const std::string planted = pipe_directory + "/planted";
                const std::string socket_path = pipe_directory + "/pipe";
                bool ready = false;
                for (int spin = 0; spin < 20000; ++spin) {
                    struct stat found {};
                    if (!ready) {
                        ready = symlink(victim.c_str(), planted.c_str()) == 0;
                        if (!ready && errno == ENOENT) {
                            break;  // the directory is gone
                        }
                    } else if (lstat(socket_path.c_str(), &found) == 0 && S_ISSOCK(found.st_mode)) {
                        rename(planted.c_str(), socket_path.c_str());
                        break;
                    }
                }
            }
        }
        _exit(0);
    }

    const std::string login = uid + "\n";
    // Bounded by tries and by time, for slow (sanitizer) builds.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    int tries = 0;
    for (; tries < 1000 && std::chrono::steady_clock::now() < give_up; ++tries) {
        const pid_t client = fork();
        ASSERT_GE(client, 0);
        if (client == 0) {
            const int fd = open("/proc/self/loginuid", O_WRONLY);
            if (fd < 0 || write(fd, login.data(), login.size()) < 0) {
                _exit(100);
            }
            close(fd);
            setenv("TMPDIR", shared_temporary.path().c_str(), 1);
            // The server is gone (and has removed its pipe) before the child exits.
            const int code = [] {
                const std::wstring pipe_name = make_pipe_name();
                PipeServer server;
                if (const ErrorCode created = server.create(pipe_name); created != kErrorSuccess) {
                    // A link planted before the socket makes bind fail: nothing was handed over.
                    return created == 183 /* ERROR_ALREADY_EXISTS */ ? 0 : 2;
                }
                // While the pipe exists, its directory and socket are root's alone.
                const std::filesystem::path socket_path(pipe_name);
                struct stat directory_status {};
                if (lstat(socket_path.parent_path().c_str(), &directory_status) != 0 ||
                    directory_status.st_uid != 0 || (directory_status.st_mode & 077) != 0) {
                    return 1;
                }
                return 0;
            }();
            _exit(code);
        }
        int status = 0;
        waitpid(client, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "the client crashed";
        ASSERT_NE(WEXITSTATUS(status), 100) << "cannot set the login user";
        ASSERT_NE(WEXITSTATUS(status), 2) << "the pipe could not be created";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the pipe's directory was handed to the desktop user";
        struct stat victim_status {};
        ASSERT_EQ(stat(victim.c_str(), &victim_status), 0);
        if (victim_status.st_uid != 0) {
            break;
        }
    }
    testing::write_file_atomically(stop, "");
    int status = 0;
    waitpid(attacker, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the attacker could not run";
    struct stat victim_status {};
    ASSERT_EQ(stat(victim.c_str(), &victim_status), 0);
    EXPECT_EQ(victim_status.st_uid, 0u) << "the victim was handed over after " << tries << " tries";
    RecordProperty("tries", tries);
}

TEST(LaunchWithLogonTest, WithoutRootThePrivilegeIsNotHeld) {
    // Run in a child that gives up root when the test has it, so the case runs in CI too.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(100);
        }
        LaunchRequest request{L"root", L"secret", L"/", L"/bin/true", {}};
        const ErrorCode code = launch_with_logon(request);
        const bool wiped = password_wiped(request.password);
        _exit(code == kErrorPrivilegeNotHeld ? (wiped ? 0 : 2) : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: other code, 2: password not wiped, 100: setuid";
}

}  // namespace
}  // namespace kestrovan::launcher
