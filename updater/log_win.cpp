#include <windows.h>

#include "updater/log.h"

namespace kestrovan::updater {

LocalTime currentLocalTime() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    TIME_ZONE_INFORMATION zone{};
    const DWORD mode = GetTimeZoneInformation(&zone);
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

void appendToLogFile(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              /*lpSecurityAttributes=*/nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              /*hTemplateFile=*/nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the
    // current end of the file, even with other writers.
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
              /*lpOverlapped=*/nullptr);
    CloseHandle(file);
}

}  // namespace kestrovan::updater
