// The time of day written as the user's long time format.
#pragma once

#include "clock.h"
#include <QString>

namespace platform {

struct TimeFormat {
    bool twelveHour = false;
    bool leadingZero = true; // on the hour; minutes and seconds always have two digits
    QString separator = QStringLiteral(":");
    QString amDesignator = QStringLiteral("AM");
    QString pmDesignator = QStringLiteral("PM");
    bool designatorFirst = false; // "AM 8:05:03" rather than "8:05:03 AM"
    // Not shown by the clock; read with the rest for the time texts typed.
    QString decimalSeparator = QStringLiteral(".");
    bool operator==(const TimeFormat&) const = default;
};

QString formatTimeText(const DateTime& t, const TimeFormat& format);

// Derives the format from LC_TIME (nl_langinfo); falls back to 24-hour,
// ":" and a leading zero when the locale's format is of another shape.
TimeFormat timeFormatFromLocale();
// Builds the format from T_FMT, T_FMT_AMPM, AM_STR and PM_STR values.
TimeFormat timeFormatFromPattern(const char* tFmt, const char* tFmtAmPm, const char* am,
                                 const char* pm);

// The format in force: read at start-up and on a locale change; tests set it.
const TimeFormat& currentTimeFormat();
void setCurrentTimeFormat(const TimeFormat& format);
void reloadTimeFormat();

// The current local time of day as text, in the format in force.
QString currentTimeText();

} // namespace platform
