/*
 * Tests the log in two layers: formatLogLine and utcOffsetFromBias with fixed values, then
 * setLogFile and writeLog against files in a scratch directory. The log file is state shared by
 * the whole process, so each test sets its own and the fixture clears it afterwards. Because
 * writeLog reports no failure, a dropped line is recognized only by what the file system holds
 * after the call.
 */
#include "updater/log.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <regex>

#include "updater/testing/test_support.h"

namespace kestrovan::updater {
namespace {

using testing::ScratchDirectory;

class LogTest : public ::testing::Test {
  protected:
    // Runs before scratch_ is destroyed, so the log no longer holds that directory open, and the
    // next test starts without a log file.
    void TearDown() override { setLogFile(L""); }
    ScratchDirectory scratch_;
};

TEST_F(LogTest, LineFormatAndOffsets) {
    // The small values check zero padding: 41 ms prints as .041 and 60 minutes as +01:00.
    LocalTime time{2026, 3, 7, 9, 5, 2, 41, 60};
    EXPECT_EQ(formatLogLine(time, L"ERROR", L"Bad"),
              L"[2026-03-07 09:05:02.041 +01:00] [ERROR] [Updater] Bad\r\n");
    // The sign is split off before dividing: -570 has magnitude 570, which gives 9 hours and 30
    // minutes, printed as -09:30.
    const std::pair<long, const wchar_t*> offsets[] = {
        {0, L"+00:00"}, {-300, L"-05:00"}, {330, L"+05:30"}, {-570, L"-09:30"}, {840, L"+14:00"}};
    for (const auto& [minutes, text] : offsets) {
        time.utcOffsetMinutes = minutes;
        EXPECT_NE(formatLogLine(time, L"WARNING", L"x").find(std::wstring(text) + L"] [WARNING]"),
                  std::wstring::npos)
            << minutes;
    }
}

TEST_F(LogTest, OffsetFromWindowsTimeZoneInformation) {
    // bias, standard bias, daylight bias, period -> minutes east of UTC
    EXPECT_EQ(utcOffsetFromBias(0, 0, -60, TimeZonePeriod::Standard), 0);       // London, winter
    // 0 plus the daylight bias of -60 is -60, negated to 60.
    EXPECT_EQ(utcOffsetFromBias(0, 0, -60, TimeZonePeriod::Daylight), 60);      // London, summer
    EXPECT_EQ(utcOffsetFromBias(300, 0, -60, TimeZonePeriod::Standard), -300);  // New York
    EXPECT_EQ(utcOffsetFromBias(-330, 0, 0, TimeZonePeriod::Unknown), 330);     // India
    // The standard bias of 15 makes a wrong addition visible: the result would be -315.
    EXPECT_EQ(utcOffsetFromBias(300, 15, -60, TimeZonePeriod::Unknown),
              -300);  // neither: bias alone
}

TEST_F(LogTest, LineBreaksAreEscaped) {
    const LocalTime time{2026, 12, 31, 23, 59, 59, 999, 0};
    // Breaks inside the message become visible escapes, so the only real CR LF is the one that
    // ends the line.
    EXPECT_EQ(formatLogLine(time, L"ERROR", L"one\r\ntwo\nthree\r"),
              L"[2026-12-31 23:59:59.999 +00:00] [ERROR] [Updater] one\\r\\ntwo\\nthree\\r\r\n");
}

TEST_F(LogTest, NothingIsWrittenBeforeTheFileIsSet) {
    setLogFile(L"");
    writeLog(L"ERROR", L"dropped");
    EXPECT_TRUE(std::filesystem::is_empty(scratch_.path()));
}

TEST_F(LogTest, AppendsUtf8LinesWithoutTruncating) {
    const auto file = scratch_.path() / "log.txt";
    testing::writeFile(file, "earlier line\r\n");
    setLogFile(file.wstring());
    // Covers a two-byte and a four-byte UTF-8 sequence; where wchar_t has 16 bits, the emoji
    // arrives as a surrogate pair and must still become one character.
    writeLog(L"ERROR", L"caf\u00e9 \U0001F600");
    writeLog(L"WARNING", L"second");
    const std::string content = testing::readFile(file);
    const std::regex pattern(
        "earlier line\r\n"
        "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} [+-]\\d{2}:\\d{2}\\] \\[ERROR\\] "
        "\\[Updater\\] caf\xc3\xa9 \xf0\x9f\x98\x80\r\n"
        "\\[[^\\]]*\\] \\[WARNING\\] \\[Updater\\] second\r\n");
    // regex_match must cover the whole content, so a byte order mark, a lost earlier line or extra
    // bytes would fail.
    EXPECT_TRUE(std::regex_match(content, pattern)) << content;
}

TEST_F(LogTest, MissingFileIsCreatedAndUnwritableLocationIsIgnored) {
    const auto file = scratch_.path() / "log.txt";
    setLogFile(file.wstring());
    writeLog(L"ERROR", L"first");
    EXPECT_TRUE(std::filesystem::exists(file));
    setLogFile((scratch_.path() / "missing-directory" / "log.txt").wstring());
    writeLog(L"ERROR", L"dropped");  // must neither throw nor create the directory
    EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "missing-directory"));
}

#ifndef _WIN32
// Whatever holds the name "log.txt" that is not a regular file of the
// updater's own with one link is left alone: the line is dropped, nothing is
// written through a link or a second hard link, and a FIFO does not block the
// run. Created fresh, the log has its own mode whatever the umask.
TEST_F(LogTest, RefusedLogFilesAreLeftAloneAndNeverBlock) {
    namespace fs = std::filesystem;
    const fs::path file = scratch_.path() / "log.txt";
    const fs::path victim = scratch_.path() / "victim.txt";
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"symbolic link", [&] { fs::create_symlink(victim, file); }},
        {"dangling symbolic link",
         [&] {
             // The loop has just written the victim; removing it leaves the link without a target,
             // which an ordinary create would bring into being.
             fs::remove(victim);
             fs::create_symlink(victim, file);
         }},
        {"hard link", [&] { fs::create_hard_link(victim, file); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
        {"another account's file",
         [&] {
             testing::writeFile(file, "theirs");
             // Only root can give a file away. Any other user plants a file that everyone may
             // write, which must be refused as well.
             if (::geteuid() == 0)
                 ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
             else
                 fs::permissions(file, fs::perms(0666));  // theirs to write, then
         }},
    };
    // Set once for all cases: the directory stays held while each writeLog opens the name anew, so
    // every planted object is met by a fresh open.
    setLogFile(file.wstring());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old object goes first, otherwise the next link or FIFO could not be created under
        // the same name.
        fs::remove(file);
        testing::writeFile(victim, "victim");
        c.plant();
        writeLog(L"ERROR", L"dropped");
        // A missing victim is fine, as with the dangling link, but one that exists must be
        // unchanged.
        EXPECT_FALSE(fs::exists(victim) && testing::readFile(victim) != "victim");
        // The type is tested first because reading the FIFO would block.
        EXPECT_FALSE(fs::is_regular_file(file) &&
                     testing::readFile(file).find("dropped") != std::string::npos);
    }
    fs::remove(file);
    // With a umask of 0 the file shows exactly the mode it was created with. The umask belongs to
    // the whole process, so it is restored right after the write.
    const mode_t previous = ::umask(0);
    writeLog(L"ERROR", L"created");
    ::umask(previous);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms(0644));
}
#endif

TEST_F(LogTest, UnpairedSurrogateIsReplacedNotRefused) {
    const auto file = scratch_.path() / "log.txt";
    setLogFile(file.wstring());
    std::wstring message = L"a";
    // A high surrogate with no low one after it, which has no UTF-8 form; U+FFFD takes its place.
    message.push_back(static_cast<wchar_t>(0xD800));
    message += L"b";
    writeLog(L"ERROR", message);
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // \xbd escape.
    EXPECT_NE(testing::readFile(file).find("a\xef\xbf\xbd"
                                           "b\r\n"),
              std::string::npos);
}

TEST_F(LogTest, OffsetFollowsTheSystemTimeZone) {
    // POSIX zone strings count west as positive, the reverse of utcOffsetMinutes: EST5 is -300 and
    // IST-5:30 is 330. None names a daylight period, so the results hold all year.
    const std::pair<const char*, long> zones[] = {{"UTC0", 0}, {"EST5", -300}, {"IST-5:30", 330}};
    for (const auto& [zone, minutes] : zones) {
        if (!testing::setProcessTimeZone(zone)) {
            GTEST_SKIP()
                << "the time zone of a running Windows process cannot be changed from inside it";
        }
        EXPECT_EQ(currentLocalTime().utcOffsetMinutes, minutes) << zone;
    }
    testing::setProcessTimeZone("");
}

}  // namespace
}  // namespace kestrovan::updater
