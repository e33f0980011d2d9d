#include "updater/log.h"

#include <cstdio>
#include <cwchar>
#include <memory>

#include "updater/engine/durable_file.h"
#include "updater/engine/rooted_directory.h"
#include "updater/text.h"

namespace kestrovan::updater {
namespace {

// The log file and its directory, held from when the file is set (or, when
// it could not be opened then, from the first line that reaches it) until
// another file is set.
struct LogFile {
    std::wstring path;
    std::unique_ptr<RootedDirectory> directory;
    std::filesystem::path name;

    // The directory, opened once by the link-free walk; null while it cannot be.
    RootedDirectory* open() {
        if (!directory && !path.empty()) {
            std::error_code ec;
            directory = openParentDirectory(nativePath(path), name, ec);
            if (ec)
                directory.reset();
        }
        return directory.get();
    }
};

LogFile& logFile() {
    static LogFile file;
    return file;
}

std::wstring escapeLineBreaks(const std::wstring& message) {
    std::wstring escaped;
    escaped.reserve(message.size());
    for (wchar_t c : message) {
        if (c == L'\r') {
            escaped += L"\\r";
        } else if (c == L'\n') {
            escaped += L"\\n";
        } else {
            escaped.push_back(c);
        }
    }
    return escaped;
}

}  // namespace

// Through the target's rooted directory, like every file the updater
// changes: the target is walked once without following links and must meet
// the trust rule, and "log.txt" is created exclusively or appended to only
// when it is a regular file of ours (never through a link, never a FIFO that
// would block the run with the lock held). A refused log drops the line.
void setLogFile(const std::wstring& path) {
    LogFile& file = logFile();
    file.directory.reset();
    file.path = path;
    try {
        file.open();
    } catch (...) {
        file.directory.reset();  // a path that cannot be converted: no log
    }
}

long utcOffsetFromBias(long bias, long standardBias, long daylightBias, TimeZonePeriod period) {
    // The bias is what to add to local time to get UTC: west of UTC is positive.
    if (period == TimeZonePeriod::Standard)
        bias += standardBias;
    if (period == TimeZonePeriod::Daylight)
        bias += daylightBias;
    return -bias;
}

std::wstring formatLogLine(const LocalTime& time, const std::wstring& level,
                           const std::wstring& message) {
    const long offset = time.utcOffsetMinutes;
    const long magnitude = offset < 0 ? -offset : offset;
    wchar_t prefix[160];
    const int length =
        std::swprintf(prefix, sizeof prefix / sizeof prefix[0],
                      L"[%04u-%02u-%02u %02u:%02u:%02u.%03u %lc%02ld:%02ld] [%ls] [Updater] ",
                      time.year, time.month, time.day, time.hour, time.minute, time.second,
                      time.milliseconds, static_cast<wint_t>(offset < 0 ? L'-' : L'+'),
                      magnitude / 60, magnitude % 60, level.c_str());
    if (length < 0)
        return {};
    return std::wstring(prefix, static_cast<size_t>(length)) + escapeLineBreaks(message) + L"\r\n";
}

void writeLog(const std::wstring& level, const std::wstring& message) {
    try {
        LogFile& file = logFile();
        if (file.path.empty())
            return;
        const std::wstring line = formatLogLine(currentLocalTime(), level, message);
        // Invalid UTF-16 is replaced rather than refused, so the line still lands.
        const std::string bytes = wideToUtf8Replacing(line);
        if (bytes.empty())
            return;
        if (RootedDirectory* directory = file.open()) {
            std::error_code ec;
            directory->appendToFile(file.name, bytes, ec);
        }
    } catch (...) {
        // Logging never changes the outcome of the run.
    }
}

}  // namespace kestrovan::updater
