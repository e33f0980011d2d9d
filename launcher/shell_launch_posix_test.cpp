// Starting a program under another account on Linux: needs root (CI runs as root) to create
// a temporary account and to switch to it.

#include "shell_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <pwd.h>

#include "launcher.h"
#include "pipe.h"
#include "test_support.h"

namespace kestrovan::launcher {
namespace {

using namespace std::chrono_literals;

bool password_wiped(const std::wstring& password) {
    return std::all_of(password.begin(), password.end(), [](wchar_t c) { return c == 0; });
}

std::string command_output(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        pclose(pipe);
    }
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

// A local account with a password, created for the test and removed with its home after it.
class TemporaryAccountTest : public ::testing::Test {
  protected:
    std::string name = "kvtest" + std::to_string(getpid());
    std::wstring password = L"K3str0van-\u00e4-pw " + std::to_wstring(getpid());
    std::string uid;
    bool created = false;
    testing::ScratchDirectory scratch;

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to create an account and switch to it";
        }
        if (access("/etc/pam.d/login", R_OK) != 0 && access("/etc/pam.d/other", R_OK) != 0) {
            GTEST_SKIP() << "PAM has neither a \"login\" nor an \"other\" service";
        }
        if (std::system(("useradd -m -s /bin/sh " + name + " 2>/dev/null").c_str()) != 0) {
            GTEST_SKIP() << "useradd is not available";
        }
        created = true;
        const std::string entry = name + ":" + testing::utf8(password);
        ASSERT_EQ(std::system(("printf '%s\\n' '" + entry + "' | chpasswd").c_str()), 0);
        uid = command_output("id -u " + name);
        ASSERT_FALSE(uid.empty());
        // The account writes its record here.
        std::filesystem::permissions(scratch.path(), std::filesystem::perms::all);
    }

    void TearDown() override {
        if (created) {
            std::system(("userdel -r " + name + " 2>/dev/null").c_str());
        }
    }

    LaunchRequest probe_request(const std::wstring& with_password,
                                const std::filesystem::path& record) const {
        LaunchRequest request;
        request.user_name = std::wstring(name.begin(), name.end());
        request.password = with_password;
        request.current_directory = scratch.path().wstring();
        request.application = testing::helper_program("launcher_test_probe").wstring();
        request.arguments = {record.wstring(), L"two words"};
        return request;
    }
};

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
