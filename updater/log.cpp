#include "updater/log.h"

#include <cstdio>
#include <cwchar>

#include "updater/engine/durable_file.h"
#include "updater/engine/rooted_directory.h"
#include "updater/text.h"

namespace kestrovan::updater {
namespace {

std::wstring& logFilePath() {
    static std::wstring path;
    return path;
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
// changes: the target is walked without following links and must meet the
// trust rule, and "log.txt" is created exclusively or appended to only when
// it is a regular file of ours (never through a link, never a FIFO that would
// block the run with the lock held). A refused log drops the line.
void appendToLogFile(const std::wstring& path, const std::string& bytes) {
    try {
        std::filesystem::path name;
        std::error_code ec;
        const std::unique_ptr<RootedDirectory> directory =
            openParentDirectory(nativePath(path), name, ec);
        if (!ec)
            directory->appendToFile(name, bytes, ec);
    } catch (...) {
    }
}

void setLogFile(const std::wstring& path) {
    logFilePath() = path;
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
        const std::wstring& path = logFilePath();
        if (path.empty())
            return;
        const std::wstring line = formatLogLine(currentLocalTime(), level, message);
        // Invalid UTF-16 is replaced rather than refused, so the line still lands.
        const std::string bytes = wideToUtf8Replacing(line);
        if (bytes.empty())
            return;
        appendToLogFile(path, bytes);
    } catch (...) {
        // Logging never changes the outcome of the run.
    }
}

}  // namespace kestrovan::updater
