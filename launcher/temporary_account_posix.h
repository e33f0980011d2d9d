#pragma once

// Test helpers (POSIX) for cases that need a real second account: a temporary account with a
// password, and what launcher_test_identity_probe records. They need root (CI runs as root).

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "launch_request.h"
#include "test_support.h"

namespace kestrovan::launcher {

inline bool password_wiped(const std::wstring& password) {
    return std::all_of(password.begin(), password.end(), [](wchar_t c) { return c == 0; });
}

inline std::string command_output(const std::string& command) {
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

// What launcher_test_identity_probe recorded: its facts, and its environment and further
// arguments (bytes in hexadecimal) apart.
struct ProbeRecord {
    std::map<std::string, std::string> facts;
    std::map<std::string, std::string> environment;
    std::vector<std::string> arguments;
};

inline ProbeRecord parse_probe_record(const std::string& text) {
    ProbeRecord record;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t equals = line.find('=');
        const std::string key = line.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        if (key == "env") {
            const std::size_t inner = value.find('=');
            record.environment[value.substr(0, inner)] = value.substr(inner + 1);
        } else if (key == "arg") {
            record.arguments.push_back(value);
        } else {
            record.facts[key] = value;
        }
    }
    return record;
}

// `id -G` of an account, sorted, as the probe writes its groups.
inline std::string sorted_groups_of(const std::string& account) {
    std::istringstream ids(command_output("id -G " + account));
    std::vector<long> groups;
    for (long id = 0; ids >> id;) {
        groups.push_back(id);
    }
    std::sort(groups.begin(), groups.end());
    std::string text;
    for (long id : groups) {
        text += (text.empty() ? "" : " ") + std::to_string(id);
    }
    return text;
}

// The soft core limit of process `pid` as /proc/<pid>/limits shows it ("" when unreadable).
inline std::string soft_core_limit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    const std::string label = "Max core file size";
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind(label, 0) == 0) {
            std::istringstream fields(line.substr(label.size()));
            std::string soft;
            fields >> soft;
            return soft;
        }
    }
    return {};
}

inline std::string session_keyring() {
    return std::to_string(syscall(SYS_keyctl, 0 /* KEYCTL_GET_KEYRING_ID */, -3 /* session */, 1));
}

// Runs `program` as the test does, but in a login session of `login_uid` (/proc/self/loginuid,
// which only root may set, once): how a user's desktop or sudo session looks to the launcher.
// `shell_setup` runs in the shell before the program (e.g. "umask 000; "), and
// `redirections` apply to the program (e.g. " <&- >&- 2>&-" closes its standard streams).
inline testing::ProgramResult run_in_login_session(
    const std::string& login_uid, const std::vector<std::wstring>& command,
    const std::string& input, const std::filesystem::path& scratch,
    const std::vector<std::pair<std::string, std::string>>& environment = {},
    const std::wstring& shell_setup = L"", const std::wstring& redirections = L"") {
    std::vector<std::wstring> arguments{
        L"-c",
        L"echo \"$0\" > /proc/self/loginuid && " + shell_setup + L"exec \"$@\"" + redirections,
        std::wstring(login_uid.begin(), login_uid.end())};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return testing::run_program("/bin/sh", arguments, input, scratch, environment);
}

// A local account with a password, created for the test and removed with its home after it.
class TemporaryAccountTest : public ::testing::Test {
  protected:
    std::string name = "kvtest" + std::to_string(getpid());
    std::wstring password = L"K3str0van-\u00e4-pw " + std::to_wstring(getpid());
    std::string uid;
    uid_t account_uid = 0;
    gid_t account_gid = 0;
    std::string home;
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
        const passwd* account = getpwnam(name.c_str());
        ASSERT_NE(account, nullptr);
        account_uid = account->pw_uid;
        account_gid = account->pw_gid;
        home = command_output("getent passwd " + name + " | cut -d: -f6");
        // The account writes its record here.
        std::filesystem::permissions(scratch.path(), std::filesystem::perms::all);
    }

    void TearDown() override {
        if (created) {
            std::system(("userdel -r " + name + " 2>/dev/null").c_str());
        }
        if (!group.empty()) {
            std::system(("groupdel " + group + " 2>/dev/null").c_str());
        }
    }

    // A supplementary group for the account, so that the group list is not just the primary.
    void add_supplementary_group() {
        group = "kvgrp" + std::to_string(getpid());
        ASSERT_EQ(
            std::system(("groupadd " + group + " && usermod -aG " + group + " " + name).c_str()),
            0);
    }

    std::wstring wide_name() const { return std::wstring(name.begin(), name.end()); }

    std::filesystem::path identity_probe() const {
        return testing::helper_program("launcher_test_identity_probe");
    }

    // The account's ids and groups exactly, descriptors 0-2 only, a session keyring other
    // than the caller's, and the account's own login variables.
    void expect_started_clean(const ProbeRecord& probe) const {
        const std::string gid = command_output("id -g " + name);
        EXPECT_EQ(probe.facts.at("uid"), uid);
        EXPECT_EQ(probe.facts.at("euid"), uid);
        EXPECT_EQ(probe.facts.at("gid"), gid);
        EXPECT_EQ(probe.facts.at("egid"), gid);
        EXPECT_EQ(probe.facts.at("groups"), sorted_groups_of(name));
        EXPECT_EQ(probe.facts.at("fds"), "0 1 2");
        EXPECT_NE(probe.facts.at("keyring"), session_keyring());
        const std::map<std::string, std::string> login = {
            {"HOME", home}, {"USER", name}, {"LOGNAME", name}, {"SHELL", "/bin/sh"}};
        for (const auto& [variable, value] : login) {
            ASSERT_TRUE(probe.environment.count(variable)) << variable;
            EXPECT_EQ(probe.environment.at(variable), value) << variable;
        }
        EXPECT_TRUE(probe.environment.count("PATH"));
        for (const char* variable : {"KESTROVAN_CALLER_SECRET", "LD_PRELOAD", "TMPDIR"}) {
            EXPECT_FALSE(probe.environment.count(variable)) << variable << " reached the program";
        }
    }

    std::string group;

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

}  // namespace kestrovan::launcher
