/*
 * Writes a time of day as text in the user's own layout and keeps the one format the process uses
 * for it. A locale pattern such as "%I:%M:%S %p" is taken apart into a TimeFormat, and a pattern
 * of another shape gives a plain 24-hour format instead. The format in force is read from the
 * environment on first use, unless one was set before that, and then stays until it is set or
 * reloaded. Formatting itself depends only on its arguments.
 */
#include "timetext.h"

#include <langinfo.h>
#include <locale.h>
#include <string>

namespace platform {

namespace {

QString twoDigits(int n) {
    return QStringLiteral("%1").arg(n, 2, 10, QChar(u'0'));
}

struct HourToken {
    const char16_t* text;
    bool twelveHour;
    bool leadingZero;
};

// No token is the beginning of another, so the first match is the only one and the order of the
// rows does not matter.
constexpr HourToken kHourTokens[] = {
    {u"%H", false, true}, {u"%I", true, true},    {u"%k", false, false},
    {u"%l", true, false}, {u"%-H", false, false}, {u"%-I", true, false},
};

// Reads "[%p ]<hour><sep>%M<sep>%S[ %p]"; anything else is another shape.
bool parsePattern(QString pattern, TimeFormat& out) {
    // Expanded first so that the shorthand goes through the same steps as a pattern spelled out in
    // full.
    pattern.replace(QStringLiteral("%T"), QStringLiteral("%H:%M:%S"));
    QStringView rest(pattern);

    bool designatorFirst = false;
    if (rest.startsWith(u"%p ")) {
        designatorFirst = true;
        rest = rest.mid(3);
    }

    const HourToken* hour = nullptr;
    for (const HourToken& token : kHourTokens) {
        if (rest.startsWith(QStringView(token.text))) {
            hour = &token;
            break;
        }
    }
    if (hour == nullptr) {
        return false;
    }
    rest = rest.mid(QStringView(hour->text).size());

    const qsizetype minutes = rest.indexOf(u"%M");
    // -1 means there is no minutes field; 0 means nothing stands between hour and minutes, as in
    // "%H%M%S". Neither gives a separator to use.
    if (minutes <= 0) {
        return false;
    }
    const QStringView separator = rest.left(minutes);
    // A percent sign here means another field stands between hour and minutes: "%H:%S:%M" would
    // give the separator ":%S:".
    if (separator.contains(u'%')) {
        return false;
    }
    rest = rest.mid(minutes + 2);
    // One separator serves both gaps in TimeFormat, so "%H:%M.%S" is refused.
    if (!rest.startsWith(separator)) {
        return false;
    }
    rest = rest.mid(separator.size());
    if (!rest.startsWith(u"%S")) {
        return false;
    }
    rest = rest.mid(2);

    bool designatorLast = false;
    // Looked for only when no designator led; a pattern with one at both ends keeps its " %p" in
    // rest and is refused below.
    if (!designatorFirst && rest == QStringView(u" %p")) {
        designatorLast = true;
        rest = {};
    }
    if (!rest.isEmpty()) {
        return false;
    }
    const bool hasDesignator = designatorFirst || designatorLast;
    // A 24-hour clock with a designator cannot be written in these settings.
    if (hasDesignator && !hour->twelveHour) {
        return false;
    }

    // Nothing is written to out before this point, so a refused pattern leaves the caller's format
    // as it was.
    out.twelveHour = hour->twelveHour;
    out.leadingZero = hour->leadingZero;
    out.separator = separator.toString();
    out.designatorFirst = designatorFirst;
    if (hour->twelveHour && !hasDesignator) {
        // A 12-hour pattern that shows no designator.
        out.amDesignator.clear();
        out.pmDesignator.clear();
    }
    return true;
}

struct State {
    TimeFormat format;
    bool loaded = false;
};

// Built on the first call, so the format can also be asked for during static initialisation.
State& state() {
    static State s;
    return s;
}

} // namespace

QString formatTimeText(const DateTime& t, const TimeFormat& format) {
    int hour = t.hour;
    QString designator;
    if (format.twelveHour) {
        // Chosen from the 24-hour value, before the reduction below loses the half of the day: 0
        // becomes 12 AM, 12 becomes 12 PM and 13 becomes 1 PM.
        designator = hour < 12 ? format.amDesignator : format.pmDesignator;
        hour %= 12;
        if (hour == 0) {
            hour = 12;
        }
    }
    QString text = format.leadingZero ? twoDigits(hour) : QString::number(hour);
    text += format.separator + twoDigits(t.minute) + format.separator + twoDigits(t.second);
    // Empty for a 24-hour format, and then no stray blank is added either.
    if (!designator.isEmpty()) {
        text = format.designatorFirst ? designator + u' ' + text : text + u' ' + designator;
    }
    return text;
}

TimeFormat timeFormatFromPattern(const char* tFmt, const char* tFmtAmPm, const char* am,
                                 const char* pm) {
    TimeFormat format;
    // A null argument counts as an empty text, here and for the patterns below.
    format.amDesignator = QString::fromUtf8(am != nullptr ? am : "");
    format.pmDesignator = QString::fromUtf8(pm != nullptr ? pm : "");

    QString pattern = QString::fromUtf8(tFmt != nullptr ? tFmt : "");
    // "%r" only refers to the locale's 12-hour pattern, which is held in a separate item. It is
    // followed just when it is the whole pattern; inside a longer one, parsePattern refuses it.
    if (pattern == QStringLiteral("%r")) {
        pattern = QString::fromUtf8(tFmtAmPm != nullptr ? tFmtAmPm : "");
    }
    // Parsed into a copy, so the fallback below keeps the default layout. It does carry the given
    // designators, which a 24-hour text does not show.
    TimeFormat parsed = format;
    // Without two different designators a 12-hour clock shows the morning's
    // and the evening's second alike: a time-point row would fire at either
    // and a period typed as shown would read as the morning.
    const bool ambiguous =
        parsed.amDesignator.isEmpty() || parsed.pmDesignator.isEmpty() ||
        parsed.amDesignator.compare(parsed.pmDesignator, Qt::CaseInsensitive) == 0;
    if (parsePattern(pattern, parsed) && !(parsed.twelveHour && ambiguous)) {
        return parsed;
    }
    return format; // 24-hour, ":" and a leading zero
}

TimeFormat timeFormatFromLocale() {
    // LC_TIME (and LC_NUMERIC) as the environment names them, without
    // touching the process's locale; if not installed, the process's own.
    const locale_t loc =
        newlocale(LC_TIME_MASK | LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    // Copied into a string at once: the pointer that nl_langinfo returns may be overwritten by a
    // later call and is not valid after its locale is freed.
    auto item = [loc](nl_item what) {
        return std::string(loc != static_cast<locale_t>(nullptr) ? nl_langinfo_l(what, loc)
                                                                 : nl_langinfo(what));
    };
    const std::string tFmt = item(T_FMT);
    const std::string tFmtAmPm = item(T_FMT_AMPM);
    const std::string am = item(AM_STR);
    const std::string pm = item(PM_STR);
    const std::string radix = item(RADIXCHAR);
    if (loc != static_cast<locale_t>(nullptr)) {
        freelocale(loc);
    }
    TimeFormat format =
        timeFormatFromPattern(tFmt.c_str(), tFmtAmPm.c_str(), am.c_str(), pm.c_str());
    // An empty item keeps the default ".".
    if (!radix.empty()) {
        format.decimalSeparator = QString::fromStdString(radix);
    }
    return format;
}

// The reference is to the shared format, so a later set or reload shows through it. A caller that
// needs the old values must copy them.
const TimeFormat& currentTimeFormat() {
    State& s = state();
    if (!s.loaded) {
        s.format = timeFormatFromLocale();
        s.loaded = true;
    }
    return s.format;
}

void setCurrentTimeFormat(const TimeFormat& format) {
    State& s = state();
    s.format = format;
    // Marked as loaded so that a format set before the first use is not replaced by the locale's.
    s.loaded = true;
}

void reloadTimeFormat() {
    setCurrentTimeFormat(timeFormatFromLocale());
}

QString currentTimeText() {
    return formatTimeText(now(), currentTimeFormat());
}

} // namespace platform
