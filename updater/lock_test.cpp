/*
 * Runs the lock against real system objects, each under a random key and scratch directory so that
 * parallel runs do not collide. Contention is produced inside one process by a second thread that
 * takes the lock and signals through a promise, so a test thread tries for it only once it is
 * truly held. The expected results separate Busy, a wait that ran out, from Failed, a call that
 * could not wait at all.
 */
#include "updater/lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "updater/testing/test_support.h"

namespace kestrovan::updater {
namespace {

using Clock = std::chrono::steady_clock;

// An installation key and its state directory, for as long as it lives.
class Installation {
  public:
    // Both members are initialized before this body runs, so state() can already join the scratch
    // path and the key.
    Installation() { std::filesystem::create_directories(state()); }
    const std::wstring& key() const { return key_; }
    std::wstring state() const { return (scratch_.path() / key_).wstring(); }

  private:
    testing::ScratchDirectory scratch_;
    std::wstring key_ = testing::randomHex64();
};

TEST(InstallationLockTest, NameCarriesTheKey) {
    const std::wstring key(64, L'c');
    EXPECT_EQ(installationLockName(key), L"Local\\KestrovanUpdater-Installation-" + key);
    // The prefix has 36 characters and the key 64, which makes 100.
    EXPECT_EQ(installationLockName(key).size(), 100u);
    // An upper-case digit or a key of 63 characters gives an empty name, not a corrected one.
    EXPECT_EQ(installationLockName(L"C" + key.substr(1)), L"");
    EXPECT_EQ(installationLockName(key.substr(1)), L"");
}

TEST(InstallationLockTest, RefusesWithoutWaiting) {
    const Installation installation;
    // The constructor reports nothing for a bad key; the failure shows at the first acquire.
    InstallationLock invalid(L"not a key", installation.state());
    EXPECT_EQ(invalid.acquire(0), LockResult::Failed);

    InstallationLock lock(installation.key(), installation.state());
    // A negative timeout is refused without closing the lock, so the next acquire still succeeds.
    EXPECT_EQ(lock.acquire(-1), LockResult::Failed);
    EXPECT_EQ(lock.acquire(0), LockResult::Acquired);
    EXPECT_EQ(lock.acquire(0), LockResult::Failed);  // already owned
    lock.release();
    EXPECT_FALSE(lock.owned());
    EXPECT_EQ(lock.acquire(0), LockResult::Failed);  // closed
}

// Runs `body` on another thread while that thread holds the lock of
// `installation`.
template <typename Body>
void whileHeldElsewhere(const Installation& installation, Body body) {
    // The holder must be another thread because a Windows mutex lets its owning thread acquire it
    // again. `held` keeps the body from starting too early, and `done` keeps the lock owned until
    // the body returns.
    std::promise<void> held, done;
    std::thread holder([&] {
        InstallationLock lock(installation.key(), installation.state());
        // EXPECT, not ASSERT: leaving the lambda here would skip set_value and the caller would
        // wait on `held` forever.
        EXPECT_EQ(lock.acquire(1000), LockResult::Acquired);
        held.set_value();
        done.get_future().wait();
        lock.release();
    });
    held.get_future().wait();
    body();
    done.set_value();
    holder.join();
}

TEST(InstallationLockTest, SecondHolderOfTheSameKeyIsBusyAfterItsTimeout) {
    const Installation installation;
    whileHeldElsewhere(installation, [&] {
        InstallationLock same(installation.key(), installation.state());
        const auto start = Clock::now();
        EXPECT_EQ(same.acquire(300), LockResult::Busy);
        // The bound is 50 ms below the timeout, to allow for coarse timers.
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));

        const Installation another;
        InstallationLock other(another.key(), another.state());
        EXPECT_EQ(other.acquire(0), LockResult::Acquired);
    });
    InstallationLock after(installation.key(), installation.state());
    EXPECT_EQ(after.acquire(0), LockResult::Acquired);
}

TEST(InstallationLockTest, WaitsForTheHolderToRelease) {
    const Installation installation;
    std::promise<void> held;
    std::thread holder([&] {
        InstallationLock lock(installation.key(), installation.state());
        ASSERT_EQ(lock.acquire(0), LockResult::Acquired);
        held.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        lock.release();
    });
    held.get_future().wait();
    // 1 << 40 ms is above the 4294967294 cap on Windows. Its low 32 bits are zero, so a plain cast
    // to DWORD would turn the wait into an immediate Busy.
    InstallationLock waiting(installation.key(), installation.state());
    // A huge timeout is lowered, never infinite; the release comes long before.
    EXPECT_EQ(waiting.acquire(std::int64_t{1} << 40), LockResult::Acquired);
    holder.join();
}

}  // namespace
}  // namespace kestrovan::updater
