/*
 * Builds the local time stamp for log lines from two separate system queries, one for the clock
 * and one for the zone, and leaves the sign and daylight arithmetic to utcOffsetFromBias.
 */
#include <windows.h>

#include "updater/log.h"

namespace kestrovan::updater {

LocalTime currentLocalTime() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    TIME_ZONE_INFORMATION zone{};
    const DWORD mode = GetTimeZoneInformation(&zone);
    // Any other result, a failed call included, becomes Unknown, so neither the standard nor the
    // daylight bias is added.
    const TimeZonePeriod period = mode == TIME_ZONE_ID_STANDARD   ? TimeZonePeriod::Standard
                                  : mode == TIME_ZONE_ID_DAYLIGHT ? TimeZonePeriod::Daylight
                                                                  : TimeZonePeriod::Unknown;
    LocalTime time;
    time.year = now.wYear;
    time.month = now.wMonth;
    time.day = now.wDay;
    time.hour = now.wHour;
    time.minute = now.wMinute;
    time.second = now.wSecond;
    time.milliseconds = now.wMilliseconds;
    time.utcOffsetMinutes =
        utcOffsetFromBias(zone.Bias, zone.StandardBias, zone.DaylightBias, period);
    return time;
}

}  // namespace kestrovan::updater
