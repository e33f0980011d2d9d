// Test helper (POSIX): records what the started program was given.
//   launcher_test_identity_probe <record file> [arguments...]
// writes one "key=value" line per fact: uid, euid, gid, egid, groups (sorted), fds (open
// descriptors), keyring (session keyring id, or the keyctl error), umask (octal), the soft and
// hard limits "limit-core" and "limit-nofile", nice, policy (sched_getscheduler), ioprio
// (ioprio_get's value), oom (oom_score_adj), cgroup (/proc/self/cgroup, lines joined with
// ";"), ns-mnt, ns-pid, ns-net (namespace links), one "arg=" line per further argument with its
// bytes in hexadecimal, and one "env=NAME=VALUE" line per environment variable.

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace {

std::string joined(std::vector<long> values) {
    std::sort(values.begin(), values.end());
    std::string text;
    for (long value : values) {
        text += (text.empty() ? "" : " ") + std::to_string(value);
    }
    return text;
}

std::vector<long> open_descriptors() {
    std::vector<long> fds;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return {-1};
    }
    const int own = dirfd(directory);
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) {
            fds.push_back(std::atol(entry->d_name));
        }
    }
    closedir(directory);
    return fds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    std::string record;
    auto line = [&record](const std::string& key, const std::string& value) {
        record += key + "=" + value + "\n";
    };
    line("uid", std::to_string(getuid()));
    line("euid", std::to_string(geteuid()));
    line("gid", std::to_string(getgid()));
    line("egid", std::to_string(getegid()));
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
    groups.resize(
        static_cast<std::size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    line("groups", joined(std::vector<long>(groups.begin(), groups.end())));
    line("fds", joined(open_descriptors()));
    // KEYCTL_GET_KEYRING_ID of KEY_SPEC_SESSION_KEYRING, without creating one.
    const long keyring = syscall(SYS_keyctl, 0, -3, 0);
    line("keyring", keyring >= 0 ? std::to_string(keyring) : "error " + std::to_string(errno));
    const mode_t mask = umask(0);
    umask(mask);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mask));
    line("umask", octal);
    for (const auto& [name, resource] :
         {std::pair{"limit-core", RLIMIT_CORE}, std::pair{"limit-nofile", RLIMIT_NOFILE}}) {
        rlimit limit{};
        getrlimit(resource, &limit);
        line(name, std::to_string(limit.rlim_cur) + " " + std::to_string(limit.rlim_max));
    }
    errno = 0;
    const int nice_value = getpriority(PRIO_PROCESS, 0);
    line("nice", errno == 0 ? std::to_string(nice_value) : "error");
    line("policy", std::to_string(sched_getscheduler(0)));
    // ioprio_get(IOPRIO_WHO_PROCESS, this process)
    line("ioprio", std::to_string(syscall(SYS_ioprio_get, 1, 0)));
    std::string adjustment = "error";
    if (FILE* file = std::fopen("/proc/self/oom_score_adj", "r")) {
        int value = 0;
        if (std::fscanf(file, "%d", &value) == 1) {
            adjustment = std::to_string(value);
        }
        std::fclose(file);
    }
    line("oom", adjustment);
    std::string groups_text;
    if (FILE* file = std::fopen("/proc/self/cgroup", "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
            std::string entry(buffer);
            if (!entry.empty() && entry.back() == '\n') {
                entry.pop_back();
            }
            groups_text += (groups_text.empty() ? "" : ";") + entry;
        }
        std::fclose(file);
    }
    line("cgroup", groups_text);
    for (const char* space : {"mnt", "pid", "net"}) {
        char target[256] = {};
        const std::string link = std::string("/proc/self/ns/") + space;
        const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
        line(std::string("ns-") + space, size > 0 ? std::string(target, size) : "error");
    }
    for (int i = 2; i < argc; ++i) {
        std::string hex;
        for (const char* p = argv[i]; *p != '\0'; ++p) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(*p));
            hex += digits;
        }
        line("arg", hex);
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        line("env", *entry);
    }
    kestrovan::launcher::testing::write_file_atomically(argv[1], record);
    return 0;
}
