/*
 * Turns a text into milliseconds of the day, and those into a fraction of a day. One scanner moves
 * left to right over an optional AM or PM marker, the hour, optional minutes, seconds and
 * milliseconds, and then a marker if none came first. A missing number, leftover text or a value
 * out of range gives an empty result, which StrToTime turns into an EConvertError.
 */
#include "timeparse.h"

#include "convert.h"
#include "timetext.h"

namespace platform {

namespace {

class Scanner {
public:
    explicit Scanner(const QString& text) : m_text(text) {}

    void skipBlanks() {
        while (m_pos < m_text.size() && m_text[m_pos] == u' ') {
            ++m_pos;
        }
    }
    bool atEnd() const { return m_pos >= m_text.size(); }

    // Digits are taken while the value read so far is below 1000.
    std::optional<int> number() {
        skipBlanks();
        int value = 0;
        qsizetype digits = 0;
        // The limit also keeps value from overflowing: "12345" stops at 1234 and leaves the "5"
        // unread, while leading zeros are all taken.
        while (m_pos < m_text.size() && value < 1000 && m_text[m_pos] >= u'0' &&
               m_text[m_pos] <= u'9') {
            value = value * 10 + (m_text[m_pos].unicode() - u'0');
            ++m_pos;
            ++digits;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        return value;
    }

    // One of the given texts, compared without regard to case.
    bool take(std::initializer_list<QStringView> options) {
        skipBlanks();
        for (QStringView option : options) {
            // Every text starts with an empty string, so an empty designator would match without
            // consuming anything and hide the options after it.
            if (!option.isEmpty() &&
                QStringView(m_text).mid(m_pos).startsWith(option, Qt::CaseInsensitive)) {
                m_pos += option.size();
                return true;
            }
        }
        return false;
    }

private:
    // Held by reference: the text must outlive the scanner.
    const QString& m_text;
    qsizetype m_pos = 0;
};

enum class Marker { None, Am, Pm };

Marker takeMarker(Scanner& s, const TimeParseSettings& settings) {
    if (s.take({settings.amDesignator, u"AM"})) {
        return Marker::Am;
    }
    if (s.take({settings.pmDesignator, u"PM"})) {
        return Marker::Pm;
    }
    return Marker::None;
}

} // namespace

std::optional<int> tryParseTimeMs(const QString& text, const TimeParseSettings& settings) {
    Scanner s(text);
    Marker marker = takeMarker(s, settings);

    const std::optional<int> hourRead = s.number();
    if (!hourRead) {
        return std::nullopt;
    }
    int hour = *hourRead;
    int minute = 0, second = 0, ms = 0;
    const auto separator = [&] { return s.take({settings.separator, u":"}); };
    if (separator()) {
        const auto m = s.number();
        if (!m) {
            return std::nullopt;
        }
        minute = *m;
        if (separator()) {
            const auto sec = s.number();
            if (!sec) {
                return std::nullopt;
            }
            second = *sec;
            // The digits count milliseconds and are not scaled: ".5" is 5 ms and ".500" is 500 ms.
            if (s.take({settings.decimalSeparator, u"."})) {
                const auto fraction = s.number();
                if (!fraction) {
                    return std::nullopt;
                }
                ms = *fraction;
            }
        }
    }
    // A second marker is not taken here, so it stays unread and fails the end check below.
    if (marker == Marker::None) {
        marker = takeMarker(s, settings);
    }
    s.skipBlanks();
    if (!s.atEnd()) {
        return std::nullopt;
    }
    if (marker != Marker::None) {
        if (hour < 1 || hour > 12) {
            return std::nullopt;
        }
        // 12 becomes 0 before the PM shift, so 12 AM is hour 0, 12 PM is 12 and 1 PM is 13.
        hour %= 12;
        if (marker == Marker::Pm) {
            hour += 12;
        }
    }
    if (hour > 23 || minute > 59 || second > 59 || ms > 999) {
        return std::nullopt;
    }
    // "1:30 PM" gives 48,600,000, which dayFraction turns into 0.5625; the largest result is
    // 86,399,999, so the fraction stays below 1.
    return ((hour * 60 + minute) * 60 + second) * 1000 + ms;
}

double dayFraction(int msOfDay) {
    return msOfDay / 86400000.0;
}

TimeParseSettings localeTimeParseSettings() {
    const TimeFormat& format = currentTimeFormat();
    return {format.separator, format.decimalSeparator, format.amDesignator, format.pmDesignator};
}

double StrToTime(const QString& text) {
    const std::optional<int> ms = tryParseTimeMs(text, localeTimeParseSettings());
    if (!ms) {
        throw EConvertError(QStringLiteral("'%1' is not a valid time").arg(text).toStdString());
    }
    return dayFraction(*ms);
}

} // namespace platform
