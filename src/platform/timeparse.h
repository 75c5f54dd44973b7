// Time-of-day text to a time, as the period edits are read.
#pragma once

#include <QString>
#include <optional>

namespace platform {

struct TimeParseSettings {
    QString separator = QStringLiteral(":");
    QString decimalSeparator = QStringLiteral(".");
    QString amDesignator = QStringLiteral("AM");
    QString pmDesignator = QStringLiteral("PM");
};

// Milliseconds since midnight of a text such as "17:00:10", " 7 : 5 ",
// "12:30 PM" or "17:00:10.5" (5 ms: the number after the decimal separator
// counts milliseconds); nullopt when the text is no time. Blanks may stand
// before every part and at the end; a marker (the settings' or "AM"/"PM", in
// any case) may lead or trail; ":" and "." are always accepted too.
std::optional<int> tryParseTimeMs(const QString& text, const TimeParseSettings& settings);

// A time as a fraction of a day.
double dayFraction(int msOfDay);

// The user's time separator, decimal separator and designators, as the
// clock's time text reads them.
TimeParseSettings localeTimeParseSettings();

// tryParseTimeMs with the user's settings, as a fraction of a day; raises
// EConvertError "'<text>' is not a valid time" on a text that is no time.
double StrToTime(const QString& text);

} // namespace platform
