#include "updater/process_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <set>

#include "updater/testing/test_support.h"

namespace kestrovan::updater {
namespace {

// A scripted process API that records which handles are still open.
class FakeProcessApi : public ProcessWaitApi {
  public:
    bool openSucceeds = true;
    std::uint32_t openError = 0;
    bool querySucceeds = true;
    std::uint64_t creationTime = 42;
    std::uint32_t waitResult = kWaitSignalled;
    std::uint32_t requestedAccess = 0;
    std::uint32_t requestedTimeout = 0;
    bool olderThanCaller = false;
    std::set<ProcessHandle> open;

    ProcessHandle openProcess(std::uint32_t, std::uint32_t access, std::uint32_t& error) override {
        requestedAccess = access;
        error = openSucceeds ? 0 : openError;
        if (!openSucceeds)
            return nullptr;
        ProcessHandle handle = &handleStorage_;
        open.insert(handle);
        return handle;
    }
    bool getProcessCreationTime(ProcessHandle, std::uint64_t& time, std::uint32_t& error) override {
        time = creationTime;
        error = querySucceeds ? 0 : 5;
        return querySucceeds;
    }
    std::uint32_t waitForProcess(ProcessHandle, std::uint32_t timeout,
                                 std::uint32_t& error) override {
        requestedTimeout = timeout;
        error = waitResult == kWaitFailed ? 6 : 0;
        return waitResult;
    }
    void closeProcessHandle(ProcessHandle handle) override { open.erase(handle); }
    bool startedBeforeCaller(ProcessHandle) override { return olderThanCaller; }

  private:
    int handleStorage_ = 0;
};

TEST(ProcessWaitLogicTest, MapsEveryOutcomeAndClosesTheHandle) {
    struct Case {
        const char* name;
        void (*setup)(FakeProcessApi&);
        ProcessWaitResult expected;
    };
    const Case cases[] = {
        {"exited", [](FakeProcessApi&) {}, ProcessWaitResult::Exited},
        {"no such process",
         [](FakeProcessApi& api) { api.openSucceeds = false, api.openError = 87; },
         ProcessWaitResult::NotRunning},
        {"access denied is not proof of exit",
         [](FakeProcessApi& api) { api.openSucceeds = false, api.openError = 5; },
         ProcessWaitResult::OpenFailed},
        {"query fails", [](FakeProcessApi& api) { api.querySucceeds = false; },
         ProcessWaitResult::QueryFailed},
        {"identifier reused", [](FakeProcessApi& api) { api.creationTime = 43; },
         ProcessWaitResult::DifferentProcess},
        // Older than the updater and still running: the time may have moved with
        // a stepped wall clock (an hour here); the application may be running.
        {"time differs for a process older than the updater",
         [](FakeProcessApi& api) {
             api.creationTime = 42 + 3600 * 10000000ull;
             api.olderThanCaller = true;
         },
         ProcessWaitResult::QueryFailed},
        {"same time for a process older than the updater",
         [](FakeProcessApi& api) { api.olderThanCaller = true; }, ProcessWaitResult::Exited},
        {"still running", [](FakeProcessApi& api) { api.waitResult = kWaitTimedOut; },
         ProcessWaitResult::TimedOut},
        {"wait fails", [](FakeProcessApi& api) { api.waitResult = kWaitFailed; },
         ProcessWaitResult::WaitFailed},
        {"abandoned is not signalled", [](FakeProcessApi& api) { api.waitResult = 0x80; },
         ProcessWaitResult::WaitFailed},
    };
    for (const Case& c : cases) {
        FakeProcessApi api;
        c.setup(api);
        EXPECT_EQ(waitForApplicationExit(api, 1234, 42, 60000), c.expected) << c.name;
        EXPECT_TRUE(api.open.empty()) << c.name << ": handle left open";
        EXPECT_EQ(api.requestedAccess, 0x101000u) << c.name;
    }
    FakeProcessApi api;
    waitForApplicationExit(api, 1, 42, 60000);
    EXPECT_EQ(api.requestedTimeout, 60000u);
}

class SystemProcessWaitTest : public ::testing::Test {
  protected:
    static std::filesystem::path sleeper() { return testing::hostPath(KESTROVAN_TEST_SLEEPER); }

    static std::uint64_t creationTimeOf(std::uint32_t pid) {
        SystemProcessWaitApi api;
        std::uint32_t error = 0;
        ProcessHandle handle = api.openProcess(pid, kSynchronizeAndQueryLimited, error);
        EXPECT_NE(handle, nullptr) << "error " << error;
        std::uint64_t time = 0;
        if (handle != nullptr) {
            EXPECT_TRUE(api.getProcessCreationTime(handle, time, error)) << "error " << error;
            api.closeProcessHandle(handle);
        }
        return time;
    }
};

TEST_F(SystemProcessWaitTest, CreationTimeIsFileTimeOfTheStart) {
    testing::ChildProcess child(sleeper(), {L"5000"});
    const std::uint64_t created = creationTimeOf(child.pid());
    const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
    const std::uint64_t now =
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(sinceUnixEpoch).count()) *
            10 +
        116444736000000000ull;
    // Started moments ago: within a minute of the wall clock (a loaded machine
    // can take seconds between the start and this line; a wrong epoch or unit
    // is off by years).
    EXPECT_LE(created, now + 60 * 10000000ull);
    EXPECT_GE(created, now - 60 * 10000000ull);
    EXPECT_EQ(creationTimeOf(child.pid()), created) << "the same process must read the same time";
}

TEST_F(SystemProcessWaitTest, WaitsForTheProcessToExit) {
    testing::ChildProcess child(sleeper(), {L"300"});
    const std::uint64_t created = creationTimeOf(child.pid());
    EXPECT_EQ(waitForApplicationExit(child.pid(), created, 30000), ProcessWaitResult::Exited);
}

TEST_F(SystemProcessWaitTest, TimesOutWhileTheProcessRuns) {
    testing::ChildProcess child(sleeper(), {L"30000"});
    const std::uint64_t created = creationTimeOf(child.pid());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitForApplicationExit(child.pid(), created, 300), ProcessWaitResult::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    child.kill();
}

TEST_F(SystemProcessWaitTest, ReusedIdentifierIsAnotherProcessAtOnce) {
    // Linux tells a younger process from an older one by start ticks (10 ms):
    // one started in the same tick as this test counts as possibly older, and
    // its differing time as "cannot verify". The child starts ticks later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testing::ChildProcess child(sleeper(), {L"30000"});
    const std::uint64_t created = creationTimeOf(child.pid());
    const auto start = std::chrono::steady_clock::now();
    // A wrong answer would wait out the whole two minutes; "at once" is far
    // below that even when a loaded machine stalls this process for seconds.
    EXPECT_EQ(waitForApplicationExit(child.pid(), created - 10000000, 120000),
              ProcessWaitResult::DifferentProcess);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    child.kill();
}

// The process that started this one (as the application starts the updater)
// read with its creation time off by an hour, as a step of the wall clock
// between the two readings leaves it on Linux: never "gone". Windows stamps
// the time once at creation, so there a differing time is proof.
TEST_F(SystemProcessWaitTest, OlderProcessWithAnotherTimeCannotBeVerified) {
    const std::uint32_t parent = testing::clockDerivedParentProcessId();
    if (parent == 0)
        GTEST_SKIP() << "creation times are stamped by the kernel, no clock step moves them";
    const std::uint64_t created = creationTimeOf(parent);
    ASSERT_NE(created, 0u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitForApplicationExit(parent, created - 3600 * 10000000ull, 120000),
              ProcessWaitResult::QueryFailed);
    EXPECT_EQ(waitForApplicationExit(parent, created + 3600 * 10000000ull, 120000),
              ProcessWaitResult::QueryFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(SystemProcessWaitTest, IdentifierWithoutProcessIsNotRunning) {
    EXPECT_EQ(waitForApplicationExit(0, 1, 30000), ProcessWaitResult::NotRunning);
    std::uint32_t pid = 0;
    std::uint64_t created = 0;
    {
        testing::ChildProcess child(sleeper(), {L"0"});
        pid = child.pid();
        created = creationTimeOf(pid);
        ASSERT_TRUE(child.wait(30000).has_value());
    }
    // The child has ended and our handles to it are closed. Windows keeps an
    // ended process object while anyone holds a handle to it (Wine a little
    // longer), and may hand its identifier to a new process. Whatever the
    // identifier leads to now, the result says "gone" at once.
    SystemProcessWaitApi api;
    std::uint32_t error = 0;
    ProcessHandle still = api.openProcess(pid, kSynchronizeAndQueryLimited, error);
    const bool identifierStillOpens = still != nullptr;
    if (still != nullptr)
        api.closeProcessHandle(still);
    const auto start = std::chrono::steady_clock::now();
    const ProcessWaitResult result = waitForApplicationExit(pid, created, 120000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    if (identifierStillOpens) {
        EXPECT_TRUE(result == ProcessWaitResult::Exited ||
                    result == ProcessWaitResult::DifferentProcess)
            << static_cast<int>(result);
    } else {
        EXPECT_EQ(result, ProcessWaitResult::NotRunning);
    }
}

}  // namespace
}  // namespace kestrovan::updater
