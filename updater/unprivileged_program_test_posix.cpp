// The KestrovanUpdater program run as the unprivileged account that owns the
// installation, so that permission bits and ownership bind it as they bind a
// real user: read-only installed files, the lock in the state directory, and
// a neighbour account that shares a directory of the installation (by mode,
// group or ACL) and plants links or forged state there; root's updater is run
// against what such accounts prepared. The test process (root) creates the
// accounts with useradd and starts the program through fork,
// setgroups/setgid/setuid and exec.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "updater/engine/journal.h"
#include "updater/engine/sha256.h"
#include "updater/lists.h"
#include "updater/testing/posix_acl.h"
#include "updater/testing/test_support.h"

extern char** environ;

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // relative path -> content

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Finds or creates the local account `name` (no home, no login shell).
bool localAccount(const char* name, Account& account, std::string& reason) {
    if (::geteuid() != 0) {
        reason = "only root can create the accounts and switch to them";
        return false;
    }
    const passwd* entry = ::getpwnam(name);
    if (entry == nullptr) {
        const std::string command = std::string("useradd --system --no-create-home --shell ") +
                                    "/usr/sbin/nologin " + name + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 || (entry = ::getpwnam(name)) == nullptr) {
            reason = std::string("cannot create the account ") + name + " (useradd failed)";
            return false;
        }
    }
    account.uid = entry->pw_uid;
    account.gid = entry->pw_gid;
    return true;
}

// In a forked child: becomes `account` (no supplementary groups) or exits 126.
void becomeAccount(const Account& account) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0 ||
        ::setuid(0) == 0) {
        ::_exit(126);
    }
}

// Runs the program as `account` to its end (at most ten minutes: a bound for a
// hang). Standard error goes to `errorFile`, created before the switch.
testing::RunResult runAs(const Account& account, const fs::path& program,
                         const std::vector<std::wstring>& arguments, const fs::path& errorFile) {
    std::vector<std::string> storage = testing::posixCommandStrings(program, arguments);
    std::vector<char*> argv;
    for (std::string& text : storage)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const int error = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (error < 0)
        throw std::runtime_error("cannot create " + errorFile.string());
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(error, STDERR_FILENO);
        becomeAccount(account);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    ::close(error);
    testing::RunResult run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.standardError = testing::readFile(errorFile);
    return run;
}

// Hands `root` and everything below it (links not followed) to `account`.
void handOver(const fs::path& root, const Account& account) {
    ASSERT_EQ(::lchown(root.c_str(), account.uid, account.gid), 0) << root;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(entry.path().c_str(), account.uid, account.gid), 0) << entry.path();
}

struct stat statusOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        info.st_mode = 0;
    return info;
}

// Every regular file below `root` (links not followed), by relative path.
Files readTree(const fs::path& root) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && !entry.is_symlink())
            files[fs::relative(entry.path(), root).generic_string()] =
                testing::readFile(entry.path());
    }
    return files;
}

std::string sha256Hex(const std::string& bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    const auto digest = hash.finish();
    return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

constexpr const char* kOwnerAccount = "kestrovan-tester";
constexpr const char* kNeighbourAccount = "kestrovan-neighbour";

class UnprivilegedUpdaterTest : public ::testing::Test {
  protected:
    UnprivilegedUpdaterTest() : layout_(scratch_.path()) {}

    void SetUp() override {
        std::string reason;
        if (!localAccount(kOwnerAccount, owner_, reason))
            GTEST_SKIP() << reason;
        // The scratch tree must be reachable by the accounts.
        fs::permissions(scratch_.path(), fs::perms(0755));
    }

    // Lays out the installation `installed`, the staged release `release`
    // (the restarted program added) and the request; `modes` sets the modes
    // of installed and staged files. Everything is then handed to the owner,
    // unless `handOverToOwner` is false (a per-machine installation: root's).
    void prepare(const Files& installed, Files release, const std::map<std::string, int>& modes,
                 bool handOverToOwner = true) {
        installed_ = installed;
        // A fresh target and update state for every update.
        fs::remove_all(layout_.target);
        fs::remove_all(layout_.workspace);
        fs::remove(layout_.stateDirectory / "installed-manifest.json");
        testing::writeFile(layout_.workspace / "pending.json", "{}");
        release["Kestrovan.exe"] = testing::readFile(KESTROVAN_RESTART_RECORDER);
        release_ = release;
        for (const auto& [path, content] : installed)
            testing::writeFile(layout_.target / path, content);
        fs::remove_all(layout_.source);
        for (const auto& [path, content] : release)
            testing::writeFile(layout_.source / path, content);
        fs::permissions(layout_.source / "Kestrovan.exe", fs::perms(0755));
        for (const auto& [path, mode] : modes) {
            for (const fs::path& root : {layout_.target, layout_.source}) {
                if (fs::exists(root / path))
                    fs::permissions(root / path, fs::perms(mode));
            }
        }
        SourceInventory inventory;
        for (const auto& [path, content] : release)
            inventory.push_back({fs::path(path).wstring(), content.size(), sha256Hex(content)});
        const std::string text = writeSourceInventory(inventory);
        arguments_ = testing::withOption(layout_.arguments(), L"--source-inventory",
                                         std::wstring(text.begin(), text.end()));
        if (handOverToOwner) {
            handOver(scratch_.path() / "state", owner_);
            handOver(layout_.target, owner_);
        }
    }

    testing::RunResult runUpdater() {
        return runAs(owner_, KESTROVAN_UPDATER_PROGRAM, arguments_, scratch_.path() / "stderr.txt");
    }

    // The updater run as root, the account that per-machine installations
    // are updated with.
    testing::RunResult runUpdaterAsRoot() {
        return testing::runProgram(KESTROVAN_UPDATER_PROGRAM, arguments_);
    }

    // A journal that says the staged release is installed in the target, as
    // an account that could write the transaction directory would forge it.
    std::string forgedCommittedJournal() const {
        TransactionJournal journal;
        journal.generation = 1;
        journal.phase = TransactionPhase::Committed;
        journal.target = layout_.target;
        const std::string exe = release_.at("Kestrovan.exe");
        journal.entries.push_back(
            {"Kestrovan.exe", EntryKind::InstallFile, exe.size(), sha256Hex(exe)});
        return serializeJournal(journal);
    }

    Files expectedTarget() const {
        Files target = installed_;
        for (const auto& [path, content] : release_)
            target[path] = content;
        target["restart-record.txt"] = layout_.target.string();
        return target;
    }

    testing::ScratchDirectory scratch_;
    testing::UpdateLayout layout_;
    Account owner_;
    Files installed_, release_;
    std::vector<std::wstring> arguments_;
};

// The runtime directory a login session gives the account (as the session
// manager makes it: owned by the account, mode 0700), removed again when this
// test made it.
class RuntimeDirectory {
  public:
    explicit RuntimeDirectory(const Account& account)
        : path_("/run/user/" + std::to_string(account.uid)) {
        std::error_code error;
        fs::create_directories("/run/user", error);
        made_ = ::mkdir(path_.c_str(), 0700) == 0;
        if (made_)
            (void)::chown(path_.c_str(), account.uid, account.gid);
    }
    ~RuntimeDirectory() {
        std::error_code error;
        if (made_)
            fs::remove_all(path_, error);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
    bool made_ = false;
};

TEST_F(UnprivilegedUpdaterTest, OwnerInstallsOverReadOnlyFilesAndLocksInTheStateDirectory) {
    const RuntimeDirectory runtime(owner_);
    prepare({{"Kestrovan.exe", "old"},
             {"lib/readonly.dll", "old read-only"},
             {"lib/kept.dll", "kept read-only"},
             {"data/sub/deep.bin", "old deep"},
             {"user.cfg", "mine"}},
            {{"lib/readonly.dll", "new read-only"},
             {"lib/kept.dll", "kept read-only"},
             {"data/sub/deep.bin", "new deep"},
             {"data/new/added.bin", "added"}},
            {{"lib/readonly.dll", 0444}, {"lib/kept.dll", 0444}});

    const testing::RunResult run = runUpdater();
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(run.standardError, "");
    ASSERT_TRUE(testing::waitForFile(layout_.target / "restart-record.txt"))
        << "the application was not restarted";
    EXPECT_EQ(readTree(layout_.target), expectedTarget());
    EXPECT_FALSE(fs::exists(layout_.workspace / "transaction"));
    for (const char* path : {"lib/readonly.dll", "lib/kept.dll"}) {
        const struct stat info = statusOf(layout_.target / path);
        EXPECT_EQ(info.st_mode & 07777, 0444u) << path;
        EXPECT_EQ(info.st_uid, owner_.uid) << path;
    }
    EXPECT_EQ(statusOf(layout_.target / "data/new").st_uid, owner_.uid);

    // The lock lay in the installation's own state directory, the account's.
    const fs::path lockFile = layout_.stateDirectory / ("Local-KestrovanUpdater-Installation-" +
                                                        fs::path(layout_.key).string() + ".lock");
    const struct stat lockInfo = statusOf(lockFile);
    ASSERT_TRUE(S_ISREG(lockInfo.st_mode)) << lockFile;
    EXPECT_EQ(lockInfo.st_uid, owner_.uid);
    EXPECT_EQ(lockInfo.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(runtime.path() / ("kestrovan-" + std::to_string(owner_.uid))));
}

// A directory of the installation that the owner shares with a neighbour
// account (group-writable, not sticky). The neighbour plants links where the
// updater will create, pointing at the owner's private files outside the
// installation: a link in place of a new directory of the release, or, in a
// bounded loop for as long as the updater runs, a link at the predictable
// temporary name of a replaced file (which the updater removes just before it
// creates the temporary: the neighbour races that gap). Whatever the race
// gives, those files keep their content and mode; the updater refuses to work
// in a directory another account can write, and installs once the directory
// is the owner's alone.
TEST_F(UnprivilegedUpdaterTest, NeighbourLinksInASharedDirectoryRedirectNoWrite) {
    Account neighbour;
    std::string reason;
    if (!localAccount(kNeighbourAccount, neighbour, reason))
        GTEST_SKIP() << reason;
    struct Attack {
        const char* name;
        const char* link;    // below the shared directory
        const char* victim;  // below the owner's private directory
        bool repeated;       // planted and removed again and again while the updater runs
        int rounds;          // updates attacked (a race is lost most of the time)
    };
    const Attack attacks[] = {
        {"new directory", "plugins", "", false, 1},
        {"temporary name", "data.bin.kestrovan-update-new", "secret.key", true, 20},
    };
    for (const Attack& attack : attacks)
        for (int round = 0; round < attack.rounds; ++round) {
            SCOPED_TRACE(std::string(attack.name) + ", round " + std::to_string(round));
            const fs::path victim = scratch_.path() / "owner-private";
            fs::remove_all(victim);
            testing::writeFile(victim / "secret.key", "the owner's key");
            testing::writeFile(victim / "plugin.dll", "the owner's own plugin");
            handOver(victim, owner_);
            fs::permissions(victim, fs::perms(0700));
            fs::permissions(victim / "secret.key", fs::perms(0600));
            const Files victimBefore = readTree(victim);

            prepare({{"Kestrovan.exe", "old"}, {"shared/data.bin", "old shared data"}},
                    {{"shared/data.bin", std::string(300000, 'n')},
                     {"shared/plugins/plugin.dll", "the release's plugin"}},
                    {});
            const fs::path shared = layout_.target / "shared";
            ASSERT_EQ(::chown(shared.c_str(), owner_.uid, neighbour.gid), 0);
            fs::permissions(shared, fs::perms(0770));
            const fs::path link = shared / attack.link;
            const fs::path linkTarget = victim / attack.victim;

            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            const pid_t attacker = ::fork();
            if (attacker == 0) {
                ::close(ready[0]);
                becomeAccount(neighbour);
                if (::symlink(linkTarget.c_str(), link.c_str()) != 0)
                    ::_exit(2);
                (void)::write(ready[1], "x", 1);
                ::close(ready[1]);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
                // The updater checks the path for links before it creates: the
                // link comes and goes, to land in the gap after the check.
                while (attack.repeated && std::chrono::steady_clock::now() < deadline) {
                    (void)::unlink(link.c_str());
                    (void)::symlink(linkTarget.c_str(), link.c_str());
                }
                ::_exit(0);
            }
            ASSERT_GT(attacker, 0);
            // The first link is in place before the updater starts.
            ::close(ready[1]);
            char byte = 0;
            const bool planted = ::read(ready[0], &byte, 1) == 1;
            ::close(ready[0]);

            const testing::RunResult run = runUpdater();
            std::cout << "[ attack   ] " << attack.name << ": exit code " << run.exitCode << "\n";
            ::kill(attacker, SIGKILL);
            ::waitpid(attacker, nullptr, 0);
            ASSERT_TRUE(planted) << "the neighbour could not plant its link";

            EXPECT_EQ(readTree(victim), victimBefore) << "a write was redirected";
            EXPECT_EQ(statusOf(victim / "secret.key").st_mode & 07777, 0600u);
            EXPECT_EQ(statusOf(victim / "secret.key").st_uid, owner_.uid);

            // The neighbour's own link is not the installation's.
            if (fs::is_symlink(link))
                fs::remove(link);
            if (run.exitCode != 0) {
                // Refused cleanly: the failure is reported, the target is the
                // baseline, or the journal holds the rollback that the next run
                // finishes (the neighbour kept the restore's temporary name).
                const bool restored =
                    run.standardError.find("The original installation was restored.") !=
                    std::string::npos;
                EXPECT_TRUE(restored ||
                            run.standardError.find("rollback is incomplete") != std::string::npos)
                    << run.standardError;
                EXPECT_TRUE(fs::exists(layout_.workspace / "pending.json"));
                fs::remove(layout_.target / "log.txt");
                if (restored && !attack.repeated) {
                    EXPECT_EQ(readTree(layout_.target), installed_);
                }
            }
            // The shared directory is refused, not worked in.
            EXPECT_NE(run.exitCode, 0);
            EXPECT_NE(run.standardError.find(shared.string() + ": writable by another account"),
                      std::string::npos)
                << run.standardError;
            // A neighbour who can write the directory can also swap the updater's
            // own temporary for a link between its create and its move, and so
            // leave a link in the installation (as it could by replacing any file
            // there itself): the next run refuses that link, so only the one-shot
            // attack is followed by a run that must install.
            if (attack.repeated)
                continue;
            // Once the directory is the owner's alone, the update installs: a
            // run that finds a rollback in the journal finishes it and reports
            // the failure once more; the run after it installs.
            ASSERT_EQ(::chown(shared.c_str(), owner_.uid, owner_.gid), 0);
            fs::permissions(shared, fs::perms(0755));
            testing::RunResult again = run;
            for (int retry = 0; retry < 2 && again.exitCode != 0; ++retry) {
                again = runUpdater();
                if (again.exitCode != 0) {
                    EXPECT_NE(again.standardError.find("The original installation was restored."),
                              std::string::npos)
                        << again.standardError;
                    fs::remove(layout_.target / "log.txt");
                }
            }
            EXPECT_EQ(again.exitCode, 0) << again.standardError;
            ASSERT_TRUE(testing::waitForFile(layout_.target / "restart-record.txt"));
            EXPECT_EQ(readTree(layout_.target), expectedTarget());
        }
}

// Runs `action` in a child that has become `account`; returns its exit code.
int runAsAccount(const Account& account, const std::function<int()>& action) {
    const pid_t child = ::fork();
    if (child == 0) {
        becomeAccount(account);
        ::_exit(action());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The updater run as root over a workspace that the account can write (its
// state directory made by the application running unelevated): the account
// renames pending.json to completed.json, the application's sign of a
// finished update, with the previous release still in the target. The root
// updater does not take the markers' word: it reports a failure, changes
// nothing and restarts nothing.
TEST_F(UnprivilegedUpdaterTest, MarkersRenamedByTheAccountAnnounceNoInstallationToRoot) {
    prepare({{"Kestrovan.exe", "old"}, {"lib/a.dll", "old a"}}, {{"lib/a.dll", "new a"}}, {});
    const fs::path pending = layout_.workspace / "pending.json";
    const fs::path completed = layout_.workspace / "completed.json";
    ASSERT_EQ(
        runAsAccount(owner_,
                     [&] { return ::rename(pending.c_str(), completed.c_str()) == 0 ? 0 : 1; }),
        0);

    const testing::RunResult run = testing::runProgram(KESTROVAN_UPDATER_PROGRAM, arguments_);
    // 5: the installation is not confirmed; 3 where the workspace's owner is
    // refused before that. Never 0, 6 or 7, which say "installed".
    EXPECT_TRUE(run.exitCode == 5 || run.exitCode == 3) << run.exitCode << run.standardError;
    fs::remove(layout_.target / "log.txt");
    EXPECT_EQ(readTree(layout_.target), installed_);
    EXPECT_TRUE(fs::exists(completed));
    EXPECT_FALSE(fs::exists(layout_.stateDirectory / "installed-manifest.json"));
    EXPECT_FALSE(fs::exists(layout_.target / "restart-record.txt"));
}

// The account's own directory tree at the temporary name of a file that the
// release replaces: the account's updater removes it with its own walk and
// installs, where every run used to fail and every rollback stop there.
TEST_F(UnprivilegedUpdaterTest, DirectoryAtATemporaryNameIsRemovedByTheUpdater) {
    prepare({{"Kestrovan.exe", "old"}, {"lib/a.dll", "old a"}}, {{"lib/a.dll", "new a"}}, {});
    const fs::path planted = layout_.target / "lib/a.dll.kestrovan-update-new";
    ASSERT_EQ(runAsAccount(
                  owner_,
                  [&] {
                      const fs::path inner = planted / "inner";
                      if (::mkdir(planted.c_str(), 0755) != 0 || ::mkdir(inner.c_str(), 0755) != 0)
                          return 1;
                      const int fd =
                          ::open((inner / "x.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                      return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
                  }),
              0);

    const testing::RunResult run = runUpdater();
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    ASSERT_TRUE(testing::waitForFile(layout_.target / "restart-record.txt"));
    EXPECT_EQ(readTree(layout_.target), expectedTarget());
    EXPECT_FALSE(fs::exists(planted));
}

// Sets owner, group and mode of `path` itself.
void setOwnership(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The trust rule, directory role by directory role: a root updater refuses,
// before it locks, logs or touches anything (exit 3, the path and the reason
// named), every directory of the request that another account could write or
// replace; it accepts root's own, a root-owned sticky directory above them,
// and (run as the owner) the owner's own with its private group.
TEST_F(UnprivilegedUpdaterTest, TrustRuleCasesForEveryDirectoryRole) {
    const Files installed = {{"Kestrovan.exe", "old"}, {"data.bin", "old data"}};
    const Files release = {{"data.bin", "new data"}};
    struct Role {
        const char* name;
        fs::path path;
    };
    const Role roles[] = {
        {"above the state directory", layout_.stateDirectory.parent_path()},
        {"state directory", layout_.stateDirectory},
        {"updates directory", layout_.workspace.parent_path()},
        {"workspace", layout_.workspace},
        {"transaction directory", layout_.workspace / "transaction"},
        {"stages directory", layout_.source},
        {"target", layout_.target},
    };
    enum class Acl { None, NamedUserWrites, DefaultGrantsWrite };
    struct Form {
        const char* name;
        bool ownedByOwner;  // else root's
        bool ownersGroup;   // else root's group
        mode_t mode;
        const char* reason;
        Acl acl = Acl::None;  // granting the owner write, on root's directory
    };
    const Form forms[] = {
        {"owned by another account", true, true, 0755, "owned by another account"},
        {"writable by another account's group", false, true, 0775, "writable by another account"},
        {"writable by every account", false, false, 0777, "writable by another account"},
        {"sticky but not root's", true, true, 01777, "owned by another account"},
        {"writable by another account through a named ACL entry", false, false, 0755,
         "writable by another account through its ACL", Acl::NamedUserWrites},
        {"default ACL granting another account write", false, false, 0755,
         "its default ACL lets another account write what is created in it",
         Acl::DefaultGrantsWrite},
    };
    for (const Role& role : roles) {
        for (const Form& form : forms) {
            // Walked through only: what is created there is not the updater's.
            if (form.acl == Acl::DefaultGrantsWrite && role.path == roles[0].path)
                continue;
            SCOPED_TRACE(std::string(role.name) + ", " + form.name);
            prepare(installed, release, {}, /*handOverToOwner=*/false);
            fs::create_directories(layout_.workspace / "transaction");
            setOwnership(role.path, form.ownedByOwner ? owner_.uid : 0,
                         form.ownersGroup ? owner_.gid : 0, form.mode);
            if (form.acl != Acl::None) {
                const int error = testing::setAcl(role.path, form.acl == Acl::DefaultGrantsWrite,
                                                  05, {{false, owner_.uid, 07}}, 07);
                ASSERT_EQ(error, 0) << "setting an ACL: " << std::strerror(error);
            }
            const testing::RunResult run = runUpdaterAsRoot();
            EXPECT_EQ(run.exitCode, 3) << run.standardError;
            EXPECT_NE(run.standardError.find(role.path.string() + ": " + form.reason),
                      std::string::npos)
                << run.standardError;
            EXPECT_TRUE(readTree(layout_.target) == installed) << "the target was changed";
            EXPECT_FALSE(fs::exists(layout_.target / "log.txt"));
            EXPECT_TRUE(fs::is_empty(layout_.workspace / "transaction"));
            testing::clearAcls(role.path);
            setOwnership(role.path, 0, 0, 0755);
        }
    }

    // Accepted: root's own directories, and a root-owned sticky one above.
    for (const mode_t above : {mode_t{0755}, mode_t{01777}}) {
        SCOPED_TRACE("root's, above the state directory " + std::to_string(above));
        prepare(installed, release, {}, /*handOverToOwner=*/false);
        setOwnership(layout_.stateDirectory.parent_path(), 0, 0, above);
        const testing::RunResult run = runUpdaterAsRoot();
        EXPECT_EQ(run.exitCode, 0) << run.standardError;
        ASSERT_TRUE(testing::waitForFile(layout_.target / "restart-record.txt"));
        EXPECT_TRUE(readTree(layout_.target) == expectedTarget()) << "not installed";
    }
    setOwnership(layout_.stateDirectory.parent_path(), 0, 0, 0755);

    // Accepted, run as the owner: its own directories, the workspace writable
    // by its private group (no other member).
    prepare(installed, release, {});
    setOwnership(layout_.workspace, owner_.uid, owner_.gid, 0775);
    const testing::RunResult run = runUpdater();
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    ASSERT_TRUE(testing::waitForFile(layout_.target / "restart-record.txt"));
    EXPECT_EQ(readTree(layout_.target), expectedTarget());
}

// A per-user installation (the application, its state directory and the
// target are the user's) updated by root: whatever the user planted there
// (a forged Committed journal, so that the run skips the installation and
// starts the user's program; a log.txt that links to a file of root's; a
// FIFO as log.txt) gets the user nothing done as root: the request is
// refused before anything is opened in those directories.
TEST_F(UnprivilegedUpdaterTest, RootUpdaterDoesNothingInAnotherAccountsInstallation) {
    const fs::path rootsFile = scratch_.path() / "roots-file.txt";
    testing::writeFile(rootsFile, "root's own");
    const Files installed = {{"Kestrovan.exe", testing::readFile(KESTROVAN_RESTART_RECORDER)}};
    struct Plant {
        const char* name;
        std::function<void()> plant;
    };
    const Plant plants[] = {
        {"forged Committed journal",
         [&] {
             testing::writeFile(journalSlotPath(layout_.workspace / "transaction", 1),
                                forgedCommittedJournal());
         }},
        {"log.txt linked to a file of root's",
         [&] { fs::create_symlink(rootsFile, layout_.target / "log.txt"); }},
        {"FIFO as log.txt",
         [&] { ASSERT_EQ(::mkfifo((layout_.target / "log.txt").c_str(), 0644), 0); }},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        prepare(installed, {}, {{"Kestrovan.exe", 0755}}, /*handOverToOwner=*/false);
        fs::remove(layout_.target / "log.txt");
        plant.plant();
        handOver(scratch_.path() / "state", owner_);
        handOver(layout_.target, owner_);
        // A request the engine refuses, so that the run has a failure to log.
        if (std::string(plant.name) != "forged Committed journal") {
            arguments_ = testing::withOption(
                arguments_, L"--source-inventory",
                L"I1\n4b657374726f76616e2e657865:1:" + std::wstring(64, L'0') + L"\n");
        }
        const testing::RunResult run = runUpdaterAsRoot();
        EXPECT_EQ(run.exitCode, 3) << run.standardError;
        EXPECT_NE(run.standardError.find(": owned by another account"), std::string::npos)
            << run.standardError;
        EXPECT_FALSE(fs::exists(layout_.target / "restart-record.txt"))
            << "the user's program was started as root";
        EXPECT_EQ(testing::readFile(rootsFile), "root's own");
        EXPECT_TRUE(readTree(layout_.target) == installed) << "the target was changed";
    }
}

// A program to restart named by an absolute path outside the target, in a
// directory another account owns: never started as root.
TEST_F(UnprivilegedUpdaterTest, RestartProgramInAnotherAccountsDirectoryIsRefused) {
    prepare({{"Kestrovan.exe", "old"}}, {}, {}, /*handOverToOwner=*/false);
    const fs::path elsewhere = scratch_.path() / "users-programs";
    fs::create_directories(elsewhere);
    fs::copy_file(KESTROVAN_RESTART_RECORDER, elsewhere / "program");
    handOver(elsewhere, owner_);
    arguments_ = testing::withOption(arguments_, L"--restart", (elsewhere / "program").wstring());
    const testing::RunResult run = runUpdaterAsRoot();
    EXPECT_EQ(run.exitCode, 3) << run.standardError;
    EXPECT_NE(run.standardError.find(elsewhere.string() + ": owned by another account"),
              std::string::npos)
        << run.standardError;
    EXPECT_FALSE(fs::exists(layout_.target / "restart-record.txt"));
    EXPECT_EQ(readTree(layout_.target), (Files{{"Kestrovan.exe", "old"}}));
}

// Copies made by root carry permission bits only: a set-user-ID pending
// marker does not become a root-owned set-user-ID installed manifest, and a
// set-user-ID file of the installation does not come back set-user-ID from
// a rollback or lie set-user-ID in a backup.
TEST_F(UnprivilegedUpdaterTest, CopiesMadeByRootNeverCarrySetIdBits) {
    prepare({{"Kestrovan.exe", "old"}, {"tool", "old tool"}}, {{"tool", "new tool"}},
            {{"tool", 06755}}, /*handOverToOwner=*/false);
    fs::permissions(layout_.workspace / "pending.json", fs::perms(04755));
    const testing::RunResult run = runUpdaterAsRoot();
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    const struct stat manifest = statusOf(layout_.stateDirectory / "installed-manifest.json");
    EXPECT_EQ(manifest.st_mode & 07777, 0755u);
    EXPECT_EQ(statusOf(layout_.target / "tool").st_mode & 07777, 0755u);
    // The restarted program is done with the target before it is laid out again.
    ASSERT_TRUE(testing::waitForFile(layout_.target / "restart-record.txt"));

    // A rollback: the set-user-ID original is backed up and replaced, then a
    // later file fails (root cannot remove a mount point lying at its
    // temporary name) and so does the rollback; the next run finishes the
    // rollback from the backups.
    prepare({{"Kestrovan.exe", "old"}, {"tool", "old tool"}, {"zz.bin", "old zz"}},
            {{"tool", "new tool"}, {"zz.bin", "new zz"}}, {{"tool", 06755}},
            /*handOverToOwner=*/false);
    const fs::path blocker = layout_.target / "zz.bin.kestrovan-update-new";
    fs::create_directory(blocker);
    if (::mount("none", blocker.c_str(), "tmpfs", 0, "mode=0755") != 0)
        GTEST_SKIP() << "no mount here to make a file fail: " << std::strerror(errno);
    const testing::RunResult failed = runUpdaterAsRoot();
    ::umount(blocker.c_str());
    EXPECT_NE(failed.standardError.find("rollback is incomplete"), std::string::npos)
        << failed.standardError;
    const fs::path backup = layout_.workspace / "transaction/backup/tool";
    ASSERT_TRUE(fs::exists(backup)) << failed.standardError;
    EXPECT_EQ(statusOf(backup).st_mode & 07777, 0755u);

    const testing::RunResult finished = runUpdaterAsRoot();
    EXPECT_NE(finished.standardError.find("The original installation was restored."),
              std::string::npos)
        << finished.standardError;
    EXPECT_EQ(testing::readFile(layout_.target / "tool"), "old tool");
    EXPECT_EQ(statusOf(layout_.target / "tool").st_mode & 07777, 0755u);
}

// What root installs from a stage never lets another account write it,
// whatever the stage's modes: a world-writable release file becomes a file
// only root can write (reading and execution kept), and the 0777 program
// just installed is restarted.
TEST_F(UnprivilegedUpdaterTest, InstalledFilesGrantNoWriteToOtherAccounts) {
    prepare({{"Kestrovan.exe", "old"}, {"lib/a.dll", "old a"}},
            {{"lib/a.dll", "new a"}, {"lib/b.dll", "new b"}},
            {{"lib/a.dll", 0666}, {"lib/b.dll", 0775}, {"Kestrovan.exe", 0777}},
            /*handOverToOwner=*/false);
    const testing::RunResult run = runUpdaterAsRoot();
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    ASSERT_TRUE(testing::waitForFile(layout_.target / "restart-record.txt"));
    EXPECT_EQ(readTree(layout_.target), expectedTarget());
    EXPECT_EQ(statusOf(layout_.target / "lib/a.dll").st_mode & 07777, 0644u);
    EXPECT_EQ(statusOf(layout_.target / "lib/b.dll").st_mode & 07777, 0755u);
    EXPECT_EQ(statusOf(layout_.target / "Kestrovan.exe").st_mode & 07777, 0755u);
}

// An administrator gives a helper account write on the state root through
// a default ACL; the application makes its directories with mkdir(0777), as
// programs do, so each receives that ACL. The helper moves two of root's
// stage directories into the workspace as transaction/ and
// transaction/backup/ (root's own directories: owners and modes show
// nothing) and forges a Committed journal there, so that root's next run
// would start the program as root without installing. Root's updater
// refuses the layout and names the ACL: nothing written, nothing started.
TEST_F(UnprivilegedUpdaterTest, DefaultAclOnTheStateRootGivesAnotherAccountNothing) {
    Account helper;
    std::string reason;
    if (!localAccount(kNeighbourAccount, helper, reason))
        GTEST_SKIP() << reason;
    const fs::path stateRoot = layout_.stateDirectory.parent_path();
    fs::remove_all(layout_.stateDirectory);
    const int error =
        testing::setAcl(stateRoot, /*defaultAcl=*/true, 05, {{false, helper.uid, 07}}, 07);
    if (error == ENOTSUP || error == EOPNOTSUPP)
        GTEST_SKIP() << "the scratch file system has no ACLs";
    ASSERT_EQ(error, 0) << std::strerror(error);
    const Files installed = {{"Kestrovan.exe", testing::readFile(KESTROVAN_RESTART_RECORDER)}};
    prepare(installed, {{"plugins/sub/x.dll", "x"}}, {{"Kestrovan.exe", 0755}},
            /*handOverToOwner=*/false);
    const fs::path transaction = layout_.workspace / "transaction";
    const std::string forged = forgedCommittedJournal();
    const fs::path slot = journalSlotPath(transaction, 1);
    ASSERT_EQ(runAsAccount(helper,
                           [&] {
                               if (::rename((layout_.source / "plugins").c_str(),
                                            transaction.c_str()) != 0 ||
                                   ::rename((transaction / "sub").c_str(),
                                            (transaction / "backup").c_str()) != 0) {
                                   return 1;
                               }
                               const int fd =
                                   ::open(slot.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                               if (fd < 0)
                                   return 2;
                               const bool written = ::write(fd, forged.data(), forged.size()) ==
                                                    static_cast<ssize_t>(forged.size());
                               return ::close(fd) == 0 && written ? 0 : 3;
                           }),
              0);
    ASSERT_EQ(statusOf(transaction).st_uid, 0u);

    const testing::RunResult run = runUpdaterAsRoot();
    EXPECT_EQ(run.exitCode, 3) << run.standardError;
    EXPECT_NE(run.standardError.find(": writable by another account through its ACL"),
              std::string::npos)
        << run.standardError;
    EXPECT_FALSE(fs::exists(layout_.target / "restart-record.txt"))
        << "the program was started as root";
    EXPECT_EQ(readTree(layout_.target), installed);
    testing::clearAcls(stateRoot);
}

// A second group entry with the owner's group number (groupadd -o) makes its
// members members of that group as far as the kernel is concerned: the
// owner's group is then no private group, and a workspace it may write is
// refused.
TEST_F(UnprivilegedUpdaterTest, GroupNumberCarriedByASecondGroupIsNoPrivateGroup) {
    const Files installed = {{"Kestrovan.exe", "old"}, {"data.bin", "old data"}};
    prepare(installed, {{"data.bin", "new data"}}, {});
    setOwnership(layout_.workspace, owner_.uid, owner_.gid, 0775);
    const std::string group = "kestrovan-samegid";
    // groupdel refuses a group whose number is an account's primary group:
    // the entry is taken out of the databases by name instead.
    struct Removal {
        std::string group;
        ~Removal() {
            const std::string command = "sed -i '/^" + group + ":/d' /etc/group /etc/gshadow";
            (void)std::system(command.c_str());
        }
    } removal{group};
    const std::string command =
        "groupadd -o -g " + std::to_string(owner_.gid) + " " + group + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        GTEST_SKIP() << "groupadd -o failed";

    const testing::RunResult run = runUpdater();
    EXPECT_EQ(run.exitCode, 3) << run.standardError;
    EXPECT_NE(run.standardError.find(layout_.workspace.string() + ": writable by another account"),
              std::string::npos)
        << run.standardError;
    EXPECT_EQ(readTree(layout_.target), installed);
}

// A program to restart named through a linked directory (/bin on a merged-/usr
// system) is checked and started at its real place.
TEST_F(UnprivilegedUpdaterTest, RestartProgramUnderALinkedDirectoryIsStarted) {
    const fs::path program = "/bin/true";
    std::error_code ec;
    if (!fs::is_symlink("/bin", ec) || !fs::is_regular_file(fs::symlink_status(program, ec)))
        GTEST_SKIP() << "needs /bin as a link to a directory holding a regular file true";
    prepare({{"Kestrovan.exe", "old"}}, {}, {}, /*handOverToOwner=*/false);
    arguments_ = testing::withOption(arguments_, L"--restart", program.wstring());
    const testing::RunResult run = runUpdaterAsRoot();
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(run.standardError, "");
}

// Whatever the umask the updater is started with, the new directories of the
// installation are 0755 (the engine's private files: transaction_test).
TEST_F(UnprivilegedUpdaterTest, ModesDoNotFollowTheUmask) {
    prepare({{"Kestrovan.exe", "old"}, {"data.bin", "old data"}},
            {{"data.bin", "new data"}, {"new/dir/added.bin", "added"}}, {},
            /*handOverToOwner=*/false);
    const mode_t previous = ::umask(0);
    const testing::RunResult run = runUpdaterAsRoot();
    ::umask(previous);
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(statusOf(layout_.target / "new").st_mode & 07777, 0755u);
    EXPECT_EQ(statusOf(layout_.target / "new/dir").st_mode & 07777, 0755u);
}

// Root and a user updater never both write one installation: a user's
// updater run on a per-machine installation (root's, not writable by others)
// passes the trust rule but cannot even make the lock file in root's state
// directory, and changes nothing, while root's updater refuses a per-user
// one (TrustRuleCasesForEveryDirectoryRole).
TEST_F(UnprivilegedUpdaterTest, UserUpdaterChangesNothingInAPerMachineInstallation) {
    const Files installed = {{"Kestrovan.exe", "old"}, {"data.bin", "old data"}};
    prepare(installed, {{"data.bin", "new data"}}, {}, /*handOverToOwner=*/false);
    const testing::RunResult run = runUpdater();
    EXPECT_NE(run.exitCode, 0) << run.standardError;
    EXPECT_TRUE(readTree(layout_.target) == installed) << "the target was changed";
    EXPECT_FALSE(fs::exists(layout_.workspace / "transaction"));
    EXPECT_FALSE(fs::exists(layout_.target / "log.txt"));
    EXPECT_TRUE(fs::exists(layout_.workspace / "pending.json"));
}
// The names in `directory` (not recursive); empty when it does not exist.
std::set<std::string> namesIn(const fs::path& directory) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec))
        names.insert(entry.path().filename().string());
    return names;
}

// A per-user update by an account with a home made by useradd -m and no
// runtime directory (as under su, sudo, cron or in a container): it installs
// and leaves nothing in the home, /run or /tmp; the lock lies in the state
// directory.
TEST_F(UnprivilegedUpdaterTest, PerUserUpdateWithoutARuntimeDirectoryLeavesNothingOutside) {
    const char* name = "kestrovan-homeuser";
    if (::getpwnam(name) == nullptr) {
        const std::string command =
            std::string("useradd -m --shell /usr/sbin/nologin ") + name + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            GTEST_SKIP() << "useradd -m failed";
    }
    const passwd* entry = ::getpwnam(name);
    ASSERT_NE(entry, nullptr);
    owner_ = {entry->pw_uid, entry->pw_gid};
    const fs::path home = entry->pw_dir;
    const fs::path runtime = "/run/user/" + std::to_string(owner_.uid);
    if (fs::exists(runtime))
        GTEST_SKIP() << runtime << " exists: the account has a session";
    const std::set<std::string> homeBefore = namesIn(home);
    const std::set<std::string> runBefore = namesIn("/run");
    const std::set<std::string> tmpBefore = namesIn("/tmp");

    prepare({{"Kestrovan.exe", "old"}, {"data.bin", "old data"}}, {{"data.bin", "new data"}}, {});
    const testing::RunResult run = runUpdater();
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    ASSERT_TRUE(testing::waitForFile(layout_.target / "restart-record.txt"));
    EXPECT_EQ(readTree(layout_.target), expectedTarget());
    EXPECT_EQ(namesIn(home), homeBefore);
    EXPECT_FALSE(fs::exists(runtime));
    // Where a lock used to go when no runtime directory was there.
    const std::string lockDirectory = "kestrovan-" + std::to_string(owner_.uid);
    EXPECT_TRUE(runBefore.count(lockDirectory) != 0 ||
                !fs::exists("/run" / fs::path(lockDirectory)));
    EXPECT_TRUE(tmpBefore.count(lockDirectory) != 0 ||
                !fs::exists("/tmp" / fs::path(lockDirectory)));
    EXPECT_TRUE(fs::exists(layout_.stateDirectory / ("Local-KestrovanUpdater-Installation-" +
                                                     fs::path(layout_.key).string() + ".lock")));
}

}  // namespace
}  // namespace kestrovan::updater
