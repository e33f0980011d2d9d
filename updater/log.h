// The updater's log: one plain-text file in the installation target, one line
// per message that the user was shown. Every line is appended with its own
// open, write and close, so lines survive a crash and other programs may read,
// rename or delete the file at any time.
#pragma once

#include <string>

namespace kestrovan::updater {

// Sets the log file and opens its directory, which is held from then on
// until another file is set. Until it is set (or after it is set to empty)
// every writeLog call does nothing.
void setLogFile(const std::wstring& path);

// Appends "[date time offset] [level] [Updater] message\r\n" in UTF-8. Line
// breaks in the message are written as the two characters \r and \n. Never
// throws and never reports failure: a line that cannot be written is dropped.
void writeLog(const std::wstring& level, const std::wstring& message);

// Local wall-clock time with its offset from UTC.
struct LocalTime {
    unsigned year = 0, month = 0, day = 0;
    unsigned hour = 0, minute = 0, second = 0, milliseconds = 0;
    long utcOffsetMinutes = 0;  // positive east of UTC
};

// How GetTimeZoneInformation reports the current period.
enum class TimeZonePeriod { Unknown, Standard, Daylight };

// The offset east of UTC in minutes from Windows time-zone information: the
// negated bias, with the standard or daylight bias added for that period.
long utcOffsetFromBias(long bias, long standardBias, long daylightBias, TimeZonePeriod period);

// The complete line, CR LF included, as wide text.
std::wstring formatLogLine(const LocalTime& time, const std::wstring& level,
                           const std::wstring& message);

// Platform layer.
LocalTime currentLocalTime();

}  // namespace kestrovan::updater
