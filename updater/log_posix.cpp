#include <sys/time.h>
#include <time.h>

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

}  // namespace kestrovan::updater
