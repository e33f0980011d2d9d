// What the caller's process state must not pass on, and what the launcher's own processes must
// not leave behind, on Linux with a real second account: scheduling state, core dumps, the
// pipe's directory after a signal or a crash, limits.conf through the shipped PAM service, and
// arguments that are not UTF-8. Needs root (CI runs as root).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_line.h"
#include "launcher.h"
#include "pipe.h"
#include "shell_launch.h"
#include "temporary_account_posix.h"
#include "test_support.h"

namespace kestrovan::launcher {
namespace {

using namespace std::chrono_literals;

int wait_status(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int exit_status(pid_t child) {
    const int status = wait_status(child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// /proc/self/cgroup with its lines joined by ";", as the identity probe records it.
std::string own_cgroups() {
    std::ifstream file("/proc/self/cgroup");
    std::string joined;
    for (std::string line; std::getline(file, line);) {
        joined += (joined.empty() ? "" : ";") + line;
    }
    return joined;
}

class LauncherHardeningTest : public TemporaryAccountTest {
  protected:
    ProbeRecord wait_for_probe(const std::filesystem::path& record) {
        const std::optional<std::string> recorded = testing::wait_for_file(record, 20s);
        EXPECT_TRUE(recorded) << "the program was not started";
        return parse_probe_record(recorded.value_or(""));
    }

    LaunchRequest identity_request(const std::filesystem::path& record) const {
        return LaunchRequest{wide_name(),
                             password,
                             scratch.path().wstring(),
                             identity_probe().wstring(),
                             {record.wstring()}};
    }
};

// A root caller at nice -10, in the real-time I/O class, with oom_score_adj 500 and, where the
// system grants it, the real-time policy SCHED_FIFO: the program starts as a login would, with
// none of it, in direct mode (for the desktop user) and under an account.
TEST_F(LauncherHardeningTest, CallersSchedulingStateReachesNoProgram) {
    for (const bool logon : {false, true}) {
        SCOPED_TRACE(logon ? "under an account" : "direct mode");
        const std::filesystem::path record = scratch.path() / (logon ? "logon" : "direct");
        const LaunchRequest request = identity_request(record);
        const std::string login = uid + "\n";
        const pid_t caller = fork();
        ASSERT_GE(caller, 0);
        if (caller == 0) {
            // IOPRIO_WHO_PROCESS; class 1 (real time), level 4.
            if (setpriority(PRIO_PROCESS, 0, -10) != 0 ||
                syscall(SYS_ioprio_set, 1, 0, (1 << 13) | 4) != 0) {
                _exit(100);
            }
            const int adjustment = open("/proc/self/oom_score_adj", O_WRONLY);
            if (adjustment < 0 || write(adjustment, "500", 3) != 3) {
                _exit(101);
            }
            close(adjustment);
            sched_param fifo{};
            fifo.sched_priority = 1;
            const bool realtime = sched_setscheduler(0, SCHED_FIFO, &fifo) == 0;
            ErrorCode code = 0;
            if (logon) {
                LaunchRequest copy = request;
                code = launch_with_logon(copy);
            } else {
                const int fd = open("/proc/self/loginuid", O_WRONLY);
                if (fd < 0 || write(fd, login.data(), login.size()) < 0) {
                    _exit(102);
                }
                close(fd);
                code = static_cast<ErrorCode>(shell_execute_from_desktop(
                    identity_probe().wstring(), join_arguments({record.wstring()})));
            }
            _exit(code != kErrorSuccess ? 1 : realtime ? 0 : 2);
        }
        const int status = exit_status(caller);
        ASSERT_TRUE(status == 0 || status == 2)
            << "1: not started, 100-102: the caller's state could not be set";
        if (status == 2) {
            RecordProperty("sched_fifo", "not granted here; nice, I/O class and oom checked");
        }
        const ProbeRecord probe = wait_for_probe(record);
        EXPECT_EQ(probe.facts.at("nice"), "0");
        EXPECT_EQ(probe.facts.at("policy"), std::to_string(SCHED_OTHER));
        EXPECT_EQ(probe.facts.at("ioprio"), "0") << "class none, as a fresh login has";
        EXPECT_EQ(probe.facts.at("oom"), "0");
        // The launcher enters no namespace and no cgroup: the program shares the caller's,
        // but for pam_systemd moving a logon's session into the account's slice where
        // systemd-logind runs (reachable on the system bus).
        for (const char* space : {"mnt", "pid", "net"}) {
            EXPECT_EQ(probe.facts.at(std::string("ns-") + space),
                      std::filesystem::read_symlink(std::string("/proc/self/ns/") + space))
                << space;
        }
        if (!logon || !std::filesystem::exists("/run/dbus/system_bus_socket")) {
            EXPECT_EQ(probe.facts.at("cgroup"), own_cgroups());
        }
    }
}

// A caller that is not root starts the program as itself: its environment, limits and
// scheduling state are its own to pass on. The program still gets only the standard streams
// on /dev/null and umask 022.
TEST_F(LauncherHardeningTest, DirectModeOfAnAccountStartsTheProgramAsThatAccount) {
    const std::filesystem::path record = scratch.path() / "identity";
    const testing::ProgramResult result = testing::run_program(
        "/usr/bin/setpriv",
        {L"--reuid=" + std::to_wstring(account_uid), L"--regid=" + std::to_wstring(account_gid),
         L"--init-groups", testing::launcher_program().wstring(), identity_probe().wstring(),
         record.wstring()},
        {}, scratch.path(), {{"KESTROVAN_CALLER_SETTING", "kept"}});
    EXPECT_EQ(result.exit_code, 0u) << result.output;
    const ProbeRecord probe = wait_for_probe(record);
    EXPECT_EQ(probe.facts.at("uid"), uid);
    EXPECT_EQ(probe.facts.at("fds"), "0 1 2");
    EXPECT_EQ(probe.facts.at("umask"), "022");
    ASSERT_TRUE(probe.environment.count("KESTROVAN_CALLER_SETTING"));
    EXPECT_EQ(probe.environment.at("KESTROVAN_CALLER_SETTING"), "kept");
}

// The shipped service with a limit for the account in limits.d: the program gets it, as under
// su or login, not the system's defaults.
TEST_F(LauncherHardeningTest, LimitsConfOfTheAccountReachTheProgram) {
    const std::filesystem::path service = "/etc/pam.d/kestrovan-launcher";
    const std::filesystem::path shipped = KESTROVAN_LAUNCHER_PAM_SERVICE;
    const std::filesystem::path limits_directory = "/etc/security/limits.d";
    if (!std::filesystem::is_directory(limits_directory)) {
        GTEST_SKIP() << "no /etc/security/limits.d (pam_limits is not installed)";
    }
    const auto content_of = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    bool installed_here = false;
    if (!std::filesystem::exists(service)) {
        std::filesystem::copy_file(shipped, service);
        installed_here = true;
    } else if (content_of(service) != content_of(shipped)) {
        GTEST_SKIP() << service << " is installed and is not the shipped service";
    }
    const std::filesystem::path limits = limits_directory / (name + ".conf");
    testing::write_file_atomically(limits, name + " soft nofile 64\n" + name + " hard nofile 64\n");
    struct Removal {
        std::filesystem::path limits;
        std::filesystem::path service;
        ~Removal() {
            std::error_code ignored;
            std::filesystem::remove(limits, ignored);
            if (!service.empty()) {
                std::filesystem::remove(service, ignored);
            }
        }
    } removal{limits, installed_here ? service : std::filesystem::path()};

    const std::filesystem::path record = scratch.path() / "identity";
    LaunchRequest request = identity_request(record);
    ASSERT_EQ(launch_with_logon(request), kErrorSuccess);
    EXPECT_EQ(wait_for_probe(record).facts.at("limit-nofile"), "64 64");
}

// Answers the client's broker start by recording the pipe's name, and never connects: the
// client waits for a broker that does not come.
class BrokerThatNeverComes : public LaunchApi {
  public:
    explicit BrokerThatNeverComes(std::filesystem::path record) : record_(std::move(record)) {}
    ShellResult shell_execute_from_desktop(const std::wstring&, const std::wstring&) override {
        return kShellFail;
    }
    ErrorCode launch_with_logon(LaunchRequest&) override { return kErrorGenFailure; }
    ShellResult start_broker(const std::wstring&, const std::wstring& parameters) override {
        const std::vector<std::wstring> arguments = split_command_line(parameters);
        testing::write_file_atomically(record_, testing::utf8(arguments.at(1)));
        return kShellOk;
    }
    bool broker_can_log_on() override { return true; }

  private:
    std::filesystem::path record_;
};

// A root client in its wait for the broker; returns its process id and its pipe's directory.
std::pair<pid_t, std::filesystem::path> client_waiting_for_its_broker(
    const std::filesystem::path& scratch, const std::string& tag) {
    const std::filesystem::path record = scratch / ("pipe-" + tag);
    const pid_t client = fork();
    if (client == 0) {
        for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
            signal(signal_number, SIG_DFL);
        }
        BrokerThatNeverComes api(record);
        std::vector<std::byte> request = testing::encode_request({L"x", L"y", L"/", L"/z", L"0"});
        ClientOptions options;
        options.connect_timeout_ms = 60000;
        _exit(static_cast<int>(serve_launch_request(request, api, options) & 0xFF));
    }
    const std::optional<std::string> pipe = testing::wait_for_file(record, 20s);
    return {client, pipe ? std::filesystem::path(*pipe).parent_path() : std::filesystem::path()};
}

TEST(PipeCleanUpTest, ClientEndedBySignalRemovesItsPipeDirectory) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: a root client makes its pipe in /run";
    }
    testing::ScratchDirectory scratch;
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        const auto [client, directory] =
            client_waiting_for_its_broker(scratch.path(), std::to_string(signal_number));
        ASSERT_FALSE(directory.empty()) << "the client made no pipe";
        ASSERT_TRUE(std::filesystem::exists(directory / "pipe"));
        kill(client, signal_number);
        const int status = wait_status(client);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
            << "the client must still end by the signal";
        EXPECT_FALSE(std::filesystem::exists(directory)) << "the pipe's directory was left";
    }
}

// A client killed with SIGKILL cannot clean up; the next client removes its directory, and
// nothing else: not a running client's, not one of another account, not one whose name is not
// a pipe's, not a fresh one without a socket (a client that has not taken its lock yet).
TEST(PipeCleanUpTest, NextClientRemovesOnlyDirectoriesOfGoneClients) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: a root client makes its pipe in /run";
    }
    testing::ScratchDirectory scratch;
    const auto [killed, killed_directory] = client_waiting_for_its_broker(scratch.path(), "killed");
    ASSERT_FALSE(killed_directory.empty());
    kill(killed, SIGKILL);
    wait_status(killed);
    ASSERT_TRUE(std::filesystem::exists(killed_directory / "pipe"));

    const auto [running, running_directory] =
        client_waiting_for_its_broker(scratch.path(), "running");
    ASSERT_FALSE(running_directory.empty());
    const auto fresh_directory = [] {
        return std::filesystem::path(make_pipe_name()).parent_path();
    };
    const std::filesystem::path foreign = fresh_directory();
    const std::filesystem::path not_a_pipe = "/run/Kestrovan-Deelevate-{not-a-guid}";
    const std::filesystem::path no_socket_yet = fresh_directory();
    for (const std::filesystem::path& directory : {foreign, not_a_pipe, no_socket_yet}) {
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0) << directory;
    }
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    struct Removal {
        std::vector<std::filesystem::path> directories;
        ~Removal() {
            for (const auto& directory : directories) {
                std::error_code ignored;
                std::filesystem::remove_all(directory, ignored);
            }
        }
    } removal{{killed_directory, foreign, not_a_pipe, no_socket_yet}};

    {
        PipeServer next;
        ASSERT_EQ(next.create(make_pipe_name()), kErrorSuccess);
    }
    EXPECT_FALSE(std::filesystem::exists(killed_directory)) << "a gone client's pipe was left";
    for (const std::filesystem::path& directory :
         {running_directory, foreign, not_a_pipe, no_socket_yet}) {
        EXPECT_TRUE(std::filesystem::exists(directory)) << directory << " was removed";
    }
    EXPECT_TRUE(std::filesystem::exists(running_directory / "pipe"));
    kill(running, SIGTERM);
    wait_status(running);
}

// The broker holds the password: it must not dump core, whatever core limit the client gave
// it. It runs here as the account; this test plays its client and sends the request's length,
// so that the broker waits for the text (the password) while its process is inspected: the
// files in /proc/<pid> of a dumpable process belong to its user, those of a non-dumpable one
// to root.
TEST_F(LauncherHardeningTest, BrokerIsNotDumpableAndHasNoCoreLimit) {
    const std::filesystem::path socket_path = scratch.path() / "p";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(chmod(socket_path.c_str(), 0777), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    const std::string launcher = testing::launcher_program().string();
    const pid_t broker = fork();
    ASSERT_GE(broker, 0);
    if (broker == 0) {
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = std::min<rlim_t>(123456, core.rlim_max);
        if (setrlimit(RLIMIT_CORE, &core) != 0 || setgroups(0, nullptr) != 0 ||
            setgid(account_gid) != 0 || setuid(account_uid) != 0) {
            _exit(100);
        }
        execl(launcher.c_str(), launcher.c_str(), "--launch-as-user-broker", socket_path.c_str(),
              static_cast<char*>(nullptr));
        _exit(101);
    }
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 20000), 1) << "the broker did not connect";
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    const unsigned char length[4] = {100, 0, 0, 0};
    ASSERT_EQ(send(connection, length, sizeof length, MSG_NOSIGNAL), 4);

    const std::string proc = "/proc/" + std::to_string(broker);
    uid_t owner = account_uid;
    std::string core;
    for (auto give_up = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(20ms)) {
        char image[4096] = {};
        if (readlink((proc + "/exe").c_str(), image, sizeof image - 1) <= 0 ||
            std::filesystem::path(image) != std::filesystem::canonical(launcher)) {
            continue;  // not yet the launcher
        }
        struct stat status {};
        if (stat((proc + "/status").c_str(), &status) == 0) {
            owner = status.st_uid;
        }
        core = soft_core_limit(broker);
        if (owner == 0 && core == "0") {
            break;
        }
    }
    kill(broker, SIGKILL);
    wait_status(broker);
    close(connection);
    close(listener);
    EXPECT_EQ(owner, 0u) << "the broker is dumpable";
    EXPECT_EQ(core, "0") << "the broker's soft core limit";
}

// Direct mode passes a POSIX program its arguments as bytes: one that is not UTF-8 arrives
// unchanged, not with U+FFFD in place of the byte (two names would become one).
TEST_F(LauncherHardeningTest, ArgumentsThatAreNotUtf8ArriveUnchanged) {
    const std::filesystem::path record = scratch.path() / "identity";
    // "caf\xe9.txt" (Latin-1), "\xc3\xa4" (UTF-8), "\xed\xb2\x80" (an encoded surrogate).
    const testing::ProgramResult result = run_in_login_session(
        uid, {testing::launcher_program().wstring(), identity_probe().wstring(), record.wstring()},
        {}, scratch.path(), {},
        L"set -- \"$@\" \"$(printf 'caf\\351.txt')\" \"$(printf '\\303\\244')\" "
        L"\"$(printf '\\355\\262\\200')\"; ");
    EXPECT_EQ(result.exit_code, 0u) << result.output;
    EXPECT_EQ(wait_for_probe(record).arguments,
              (std::vector<std::string>{"636166e92e747874", "c3a4", "edb280"}));
}

// Arguments beyond execve's limit for one string: refused with the code Windows gives a
// command line beyond its limit, not a generic failure.
TEST_F(LauncherHardeningTest, ArgumentBeyondTheSystemsLimitIsRefusedClearly) {
    const std::filesystem::path record = scratch.path() / "identity";
    LaunchRequest request = identity_request(record);
    request.arguments.push_back(std::wstring(200000, L'a'));
    EXPECT_EQ(launch_with_logon(request), 206u);  // ERROR_FILENAME_EXCED_RANGE
    EXPECT_TRUE(password_wiped(request.password));
    EXPECT_FALSE(testing::wait_for_file(record, 1s));
}

}  // namespace
}  // namespace kestrovan::launcher
