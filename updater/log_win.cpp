#include <windows.h>

#include "updater/log.h"

namespace kestrovan::updater {

LocalTime currentLocalTime() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    TIME_ZONE_INFORMATION zone{};
    const DWORD mode = GetTimeZoneInformation(&zone);
    long bias = zone.Bias;
    if (mode == TIME_ZONE_ID_STANDARD)
        bias += zone.StandardBias;
    if (mode == TIME_ZONE_ID_DAYLIGHT)
        bias += zone.DaylightBias;
    LocalTime time;
    time.year = now.wYear;
    time.month = now.wMonth;
    time.day = now.wDay;
    time.hour = now.wHour;
    time.minute = now.wMinute;
    time.second = now.wSecond;
    time.milliseconds = now.wMilliseconds;
    // The bias is minutes to add to local time to get UTC: west of UTC is positive.
    time.utcOffsetMinutes = -bias;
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
