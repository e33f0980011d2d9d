// KestrovanDelta run as root against trees and directories that an
// unprivileged account can write, with that account swapping directories for
// links while the program runs: the reads stay inside the trees given, the
// clean-up removes only what the program made, and the output is created only
// where it was asked for. The test process (root) creates the account with
// useradd and runs the attacker in a forked child that switches to it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "delta/generate.h"
#include "delta/package.h"
#include "delta/test_support/run_program.h"
#include "delta/test_support/scratch.h"

namespace kestrovan::delta {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr const char* kAttackerAccount = "kestrovan-delta-attacker";

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Finds or creates the local account (no home, no login shell).
bool attacker_account(Account& account, std::string& reason) {
    if (::geteuid() != 0) {
        reason = "only root can create the account and switch to it";
        return false;
    }
    const passwd* entry = ::getpwnam(kAttackerAccount);
    if (entry == nullptr) {
        const std::string command = std::string("useradd --system --no-create-home --shell ") +
                                    "/usr/sbin/nologin " + kAttackerAccount + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 ||
            (entry = ::getpwnam(kAttackerAccount)) == nullptr) {
            reason = "cannot create the account (useradd failed)";
            return false;
        }
    }
    account.uid = entry->pw_uid;
    account.gid = entry->pw_gid;
    return true;
}

// `root` and everything below it (links not followed) handed to `account`.
void hand_over(const fs::path& root, const Account& account) {
    ASSERT_EQ(::lchown(root.c_str(), account.uid, account.gid), 0) << root;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), account.uid, account.gid), 0) << entry.path();
    }
}

// The attacker: a child that becomes `account` and runs `attack`, which
// returns on its own within its bounds; stopped (killed) at the latest when
// the object goes.
class Attacker {
  public:
    Attacker(const Account& account, const std::function<void()>& attack) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 ||
                ::setuid(account.uid) != 0 || ::setuid(0) == 0) {
                ::_exit(126);
            }
            attack();
            ::_exit(0);
        }
    }
    ~Attacker() { stop(); }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

// Watches paths for events; waits (at most a minute each) for the next one
// of a watch, in the order they happened.
class Watcher {
  public:
    Watcher() : fd_(::inotify_init1(IN_CLOEXEC)) {}
    ~Watcher() { ::close(fd_); }
    int watch(const fs::path& path, std::uint32_t mask) {
        return ::inotify_add_watch(fd_, path.c_str(), mask);
    }
    // False on time-out.
    bool wait_for(int watch) {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            if (pending_ == 0) {
                pollfd ready{fd_, POLLIN, 0};
                if (::poll(&ready, 1, 60000) != 1) {
                    return false;
                }
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                if (n <= 0) {
                    return false;
                }
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    events_.push_back(event->wd);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
                pending_ = events_.size();
            }
            const int seen = events_.front();
            events_.erase(events_.begin());
            pending_ = events_.size();
            if (seen == watch) {
                return true;
            }
        }
    }

  private:
    int fd_;
    std::vector<int> events_;
    std::size_t pending_ = 0;
};

// Waits (at most a minute) for one event of `mask` on `path`; false on time-out.
bool wait_for_event(const fs::path& path, std::uint32_t mask) {
    Watcher watcher;
    const int watch = watcher.watch(path, mask);
    return watch >= 0 && watcher.wait_for(watch);
}

// Text that compresses well but slowly at a high level.
std::string slow_text(std::size_t size) {
    static const char* const kWords[] = {"alpha ", "bravo ",   "charlie ", "delta ",
                                         "echo ",  "foxtrot ", "golf ",    "hotel\n"};
    const std::string noise = testing::noise(size / 4, 11);
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += kWords[static_cast<unsigned char>(noise[i % noise.size()]) % 8];
    }
    text.resize(size);
    return text;
}

// A tree and a directory only root can read, beside directories the
// attacker owns; the scratch directory itself is open to everyone.
class DeltaAttackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        if (!attacker_account(attacker_, reason)) {
            GTEST_SKIP() << reason;
        }
        fs::permissions(scratch_.path(), fs::perms(0755));
        fs::create_directories(scratch_ / "private");
        fs::permissions(scratch_ / "private", fs::perms(0700));
    }

    testing::ProgramResult run(const std::vector<std::string>& args) {
        return testing::run_program(KESTROVAN_DELTA_PROGRAM, args, scratch_.path());
    }

    ScratchDir scratch_;
    Account attacker_;
};

// A subdirectory of the target tree exchanged with a link (kept beside the
// tree) to a root-only directory that holds the same names, one of them a
// root-only file of the same size, timed by inotify: swapped to the link once
// the scan has opened the real directory, back when the second scan starts,
// and to the link again once that scan has opened it. The package never
// holds the root-only file.
TEST_F(DeltaAttackTest, GenerateNeverPackagesAFileBehindASwappedDirectory) {
    const std::string secret = "SECRET!!";
    // Many small files keep the scan busy in each directory while the
    // attacker moves; they are the same on both sides of the link.
    testing::FileMap base = {{"keep.txt", "same"}};
    testing::FileMap target = {{"keep.txt", "same"}, {"sub/file", "public!!"}};
    for (int i = 0; i < 2000; ++i) {
        const std::string name = "f" + std::to_string(i);
        base[name] = "x";
        target["sub/" + name] = "x";
        testing::write_file(scratch_ / "private/dir" / name, "x");
    }
    testing::write_tree(scratch_ / "base", base);
    testing::write_tree(scratch_ / "target", target);
    testing::write_file(scratch_ / "private/dir/file", secret);
    fs::permissions(scratch_ / "private/dir/file", fs::perms(0600));
    fs::create_directories(scratch_ / "owned");
    fs::create_directory_symlink(scratch_ / "private/dir", scratch_ / "owned/alias");
    hand_over(scratch_ / "target", attacker_);
    hand_over(scratch_ / "owned", attacker_);
    const Sha256Digest secret_sha256 = sha256_bytes(secret.data(), secret.size());

    const fs::path sub = scratch_ / "target/sub";
    const fs::path alias = scratch_ / "owned/alias";
    const fs::path base_root = scratch_ / "base";
    const auto exchange = [&] {
        ::syscall(SYS_renameat2, AT_FDCWD, sub.c_str(), AT_FDCWD, alias.c_str(),
                  /*RENAME_EXCHANGE=*/2);
    };
    bool leaked = false;
    for (int attempt = 0; attempt < 10 && !leaked; ++attempt) {
        if (fs::is_symlink(sub)) {
            exchange();
        }
        Attacker attacker(attacker_, [&] {
            Watcher watcher;
            // Both watches follow the real directories, whatever their names.
            const int real_sub = watcher.watch(sub, IN_OPEN);
            const int base_opened = watcher.watch(base_root, IN_OPEN);
            if (watcher.wait_for(real_sub)) {
                exchange();  // the first scan reads the files through the link
                if (watcher.wait_for(base_opened)) {
                    exchange();  // the second scan finds a directory again
                    if (watcher.wait_for(real_sub)) {
                        exchange();  // and reads through the link again
                    }
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const fs::path package = scratch_ / "p.kdelta";
        const testing::ProgramResult result =
            run({"generate", "--base", "base", "--target", "target", "--output", package.string()});
        attacker.stop();
        if (result.exit_code != 0) {
            ASSERT_FALSE(fs::exists(package)) << result.err;
            continue;
        }
        const DeltaPackage read = read_delta_package(package, ReleaseLimits{});
        for (const DeltaRecord& record : read.summary.records) {
            leaked = leaked || record.target_sha256 == secret_sha256;
        }
        fs::remove(package);
    }
    EXPECT_FALSE(leaked) << "a package held the root-only file";
}

// The directory holding the output swapped for a link to a root-only
// directory just after the output is created, then the run made to fail by
// one more target file: the clean-up removes the package it made and never
// the root-only file of the same name behind the link.
TEST_F(DeltaAttackTest, GenerateCleanUpRemovesOnlyTheFileItMade) {
    testing::write_tree(scratch_ / "base", {{"a.bin", "base"}});
    // Enough to compress that the run lasts well past the attacker's moves.
    testing::write_tree(scratch_ / "target", {{"a.bin", slow_text(4 << 20)}});
    testing::write_file(scratch_ / "private/dir/p.kdelta", "precious");
    fs::create_directories(scratch_ / "owned/out");
    hand_over(scratch_ / "owned", attacker_);
    hand_over(scratch_ / "target", attacker_);

    const fs::path owned = scratch_ / "owned";
    const fs::path target = scratch_ / "target";
    const fs::path victim = scratch_ / "private/dir";
    // A loaded machine may let the attacker move too late; such a round
    // proves nothing and is run again, a few times at most.
    bool attacked = false;
    for (int round = 0; round < 4 && !attacked; ++round) {
        fs::remove(owned / "out");
        fs::remove_all(owned / "moved");
        fs::remove(target / "extra.txt");
        fs::create_directories(owned / "out");
        hand_over(owned, attacker_);
        Attacker attacker(attacker_, [&] {
            Watcher watcher;
            const int created = watcher.watch(owned / "out", IN_CREATE);
            const int read = watcher.watch(target / "a.bin", IN_CLOSE_NOWRITE);
            if (!watcher.wait_for(created)) {
                return;
            }
            ::rename((owned / "out").c_str(), (owned / "moved").c_str());
            ::symlink(victim.c_str(), (owned / "out").c_str());
            // After the first scan of the target has read its file.
            if (watcher.wait_for(read)) {
                testing::write_file(target / "extra.txt", "one more");
            }
        });
        // The attacker's watches are in place before the run starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const testing::ProgramResult result =
            run({"generate", "--base", "base", "--target", "target", "--output",
                 "owned/out/p.kdelta", "--level", "19"});
        attacker.stop();
        attacked = result.exit_code != 0 && fs::is_symlink(owned / "out");
        ASSERT_TRUE(fs::exists(victim / "p.kdelta")) << "the root-only file was removed";
        EXPECT_EQ(testing::read_file(victim / "p.kdelta"), "precious") << result.err;
        if (attacked) {
            EXPECT_FALSE(fs::exists(owned / "moved/p.kdelta")) << "the package made was left";
        }
    }
    EXPECT_TRUE(attacked) << "the attacker never moved in time";
}

// The directory that is to hold the output, or the one above it, swapped for
// a link to a root-only directory (holding a directory of the parent's name)
// while the package is read and the base scanned: nothing is created behind
// the link. The parent was reached from "/" and held before the package was
// opened, so the output is made in it (now below the moved directory) or not
// at all, and the final verification reads it through the handle held.
TEST_F(DeltaAttackTest, ApplyCreatesTheOutputOnlyWhereAsked) {
    testing::write_tree(scratch_ / "base", {{"big.bin", testing::noise(16 << 20, 3)}});
    testing::write_tree(scratch_ / "target",
                        {{"big.bin", testing::noise(16 << 20, 3)}, {"new.txt", "added"}});
    GenerateOptions options;
    options.level = 1;
    std::string error;
    ASSERT_TRUE(generate_delta(scratch_ / "base", scratch_ / "target", scratch_ / "p.kdelta",
                               options, nullptr, error))
        << error;
    const fs::path owned = scratch_ / "owned";
    const fs::path victim = scratch_ / "private";
    fs::create_directories(victim / "sub");
    const fs::path watched = scratch_ / "p.kdelta";
    for (const char* output : {"owned/dir/out", "owned/dir/sub/out"}) {
        SCOPED_TRACE(output);
        const fs::path made = fs::path(output).lexically_relative("owned/dir");
        // Swapped once apply has opened the package, that is after the
        // ancestors of the output were checked; a round where the attacker
        // moved too late proves nothing and is run again, a few times at most.
        bool attacked = false;
        for (int round = 0; round < 4 && !attacked; ++round) {
            fs::remove(owned / "dir");
            fs::remove_all(owned / "moved");
            fs::remove_all(owned / "dir");
            fs::create_directories(owned / "dir" / "sub");
            hand_over(owned, attacker_);
            Attacker attacker(attacker_, [&] {
                if (wait_for_event(watched, IN_OPEN)) {
                    ::rename((owned / "dir").c_str(), (owned / "moved").c_str());
                    ::symlink(victim.c_str(), (owned / "dir").c_str());
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const testing::ProgramResult result =
                run({"apply", "--base", "base", "--input", "p.kdelta", "--output", output});
            attacker.stop();
            EXPECT_FALSE(fs::exists(victim / made))
                << "output created behind the link: " << result.err;
            attacked = fs::is_symlink(owned / "dir");
            if (attacked && result.exit_code == 0) {
                EXPECT_EQ(testing::read_file(owned / "moved" / made / "new.txt"), "added");
            }
        }
        EXPECT_TRUE(attacked) << "the attacker never moved in time";
    }
}

// The other side, as a user: an account's own trees below a directory that
// only root may read (mode 0711, as some systems make the directories above
// users' homes) are reached through it; generate and apply work for that
// account as they do where every directory may be read.
TEST_F(DeltaAttackTest, AccountReachesItsTreesThroughADirectoryItMayOnlyPassThrough) {
    const fs::path pass = scratch_ / "pass";
    const fs::path own = pass / "own";
    testing::write_tree(own / "base", {{"a.txt", "one"}, {"b.txt", "two"}});
    testing::write_tree(own / "target", {{"a.txt", "one, changed"}, {"c.txt", "three"}});
    hand_over(own, attacker_);
    fs::permissions(pass, fs::perms(0711));
    // The program run as the account, from inside the directory it owns.
    auto run_as_account = [&](const std::vector<std::string>& args) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv{const_cast<char*>(KESTROVAN_DELTA_PROGRAM)};
            for (const std::string& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            if (::setgroups(0, nullptr) != 0 || ::setgid(attacker_.gid) != 0 ||
                ::setuid(attacker_.uid) != 0 || ::chdir(own.c_str()) != 0) {
                ::_exit(126);
            }
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run_as_account({"generate", "--base", (own / "base").string(), "--target",
                              (own / "target").string(), "--output", (own / "p.kdelta").string()}),
              0);
    EXPECT_EQ(run_as_account({"apply", "--base", (own / "base").string(), "--input",
                              (own / "p.kdelta").string(), "--output", (own / "out").string()}),
              0);
    EXPECT_EQ(testing::read_file(own / "out" / "a.txt"), "one, changed");
    EXPECT_EQ(testing::read_file(own / "out" / "c.txt"), "three");
    EXPECT_FALSE(fs::exists(own / "out" / "b.txt"));
}

}  // namespace
}  // namespace kestrovan::delta
