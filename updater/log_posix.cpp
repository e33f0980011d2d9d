#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "updater/log.h"
#include "updater/text.h"

namespace kestrovan::updater {

// GetLocalTime and GetTimeZoneInformation map to localtime_r, whose tm_gmtoff
// is the offset east of UTC in seconds with daylight saving time included.
LocalTime currentLocalTime() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    struct tm local {};
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    LocalTime time;
    time.year = static_cast<unsigned>(local.tm_year + 1900);
    time.month = static_cast<unsigned>(local.tm_mon + 1);
    time.day = static_cast<unsigned>(local.tm_mday);
    time.hour = static_cast<unsigned>(local.tm_hour);
    time.minute = static_cast<unsigned>(local.tm_min);
    time.second = static_cast<unsigned>(local.tm_sec);
    time.milliseconds = static_cast<unsigned>(now.tv_usec / 1000);
    time.utcOffsetMinutes = local.tm_gmtoff / 60;
    return time;
}

// O_APPEND is the POSIX form of FILE_APPEND_DATA: each write lands at the end
// of the file. Files on POSIX can always be renamed or removed while open, so
// nothing stands in for the sharing flags.
void appendToLogFile(const std::wstring& path, const std::string& bytes) {
    std::string native;
    try {
        native = wideToUtf8(path);
    } catch (...) {
        return;
    }
    const int fd = open(native.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t written = write(fd, bytes.data(), bytes.size());
    close(fd);
}

}  // namespace kestrovan::updater
