/*
 * Checks how a time of day becomes text and where the format for it comes from. Table tests hand
 * DateTime and TimeFormat values to formatTimeText, and pairs of strftime-style patterns to
 * timeFormatFromPattern. A fixture then compiles real locales into a temporary folder and reads
 * them back through timeFormatFromLocale, with the environment pointing at that folder. The clock
 * and the format in force are shared by the whole process; the last test replaces both and resets
 * them before it ends.
 */
#include "platform/timetext.h"
#include "support/env.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

using namespace platform;

// The remaining fields keep DateTime's defaults, as the expected texts hold nothing but the time
// of day.
DateTime at(int h, int m, int s, int ms = 0) {
    DateTime t;
    t.hour = h;
    t.minute = m;
    t.second = s;
    t.millisecond = ms;
    return t;
}

// The designators keep TimeFormat's defaults, so a row with other designators has to set or clear
// them on the result.
TimeFormat h24(bool leadingZero, const char16_t* separator = u":") {
    TimeFormat f;
    f.leadingZero = leadingZero;
    f.separator = QString::fromUtf16(separator);
    return f;
}

// The separator keeps TimeFormat's default, which the 12-hour rows expect to print as a colon.
TimeFormat h12(bool leadingZero, bool first, const char16_t* am = u"AM",
               const char16_t* pm = u"PM") {
    TimeFormat f;
    f.twelveHour = true;
    f.leadingZero = leadingZero;
    f.designatorFirst = first;
    f.amDesignator = QString::fromUtf16(am);
    f.pmDesignator = QString::fromUtf16(pm);
    return f;
}

TEST(TimeText, FormatsAsTheSettingsSay) {
    struct Case {
        TimeFormat format;
        DateTime time;
        const char16_t* text;
    };
    // The 12-hour rows sit on both sides of noon and midnight: hour 0 gives 12 AM, 11 gives 11 AM,
    // 12 gives 12 PM and 13 gives 1 PM. A plain hour % 12 would print 0 for the first and third.
    const Case cases[] = {
        {h24(false), at(8, 5, 3), u"8:05:03"},
        {h24(false), at(18, 1, 55), u"18:01:55"},
        {h24(false), at(0, 0, 0), u"0:00:00"},
        {h24(true), at(8, 5, 3), u"08:05:03"},
        {h24(true), at(18, 1, 55), u"18:01:55"},
        {h24(true), at(0, 0, 0), u"00:00:00"},
        {h24(false), at(8, 5, 3, 999), u"8:05:03"}, // never rounded up
        {h24(false, u"."), at(8, 5, 3), u"8.05.03"},
        {h24(true, u"."), at(23, 59, 59), u"23.59.59"},
        {h12(false, false), at(18, 1, 55), u"6:01:55 PM"},
        {h12(false, false), at(8, 5, 3), u"8:05:03 AM"},
        {h12(false, false), at(0, 0, 0), u"12:00:00 AM"},
        {h12(false, false), at(12, 0, 0), u"12:00:00 PM"},
        {h12(false, false), at(11, 59, 59), u"11:59:59 AM"},
        {h12(false, false), at(13, 0, 0), u"1:00:00 PM"},
        {h12(false, false), at(23, 59, 59), u"11:59:59 PM"},
        {h12(true, false), at(8, 5, 3), u"08:05:03 AM"},
        {h12(true, false), at(0, 30, 0), u"12:30:00 AM"},
        {h12(false, true), at(8, 5, 3), u"AM 8:05:03"},
        {h12(true, true, u"上午", u"下午"), at(18, 1, 55), u"下午 06:01:55"},
        {h12(false, false, u"", u""), at(18, 1, 55), u"6:01:55"}, // no blank
        {h12(false, true, u"", u""), at(8, 5, 3), u"8:05:03"},
    };
    for (const Case& c : cases) {
        // The loop shares one source line among its rows, so the expected text is streamed to tell
        // which row failed.
        EXPECT_EQ(formatTimeText(c.time, c.format), QString::fromUtf16(c.text))
            << QString::fromUtf16(c.text).toStdString();
    }
}

TEST(TimeText, SettingsFromTheLocalesPatterns) {
    const TimeFormat fallback; // 24-hour, ":" and a leading zero
    // Falling back replaces the shape of the clock but keeps the locale's designators, so these
    // rows expect a default format with the Chinese pair in it.
    TimeFormat fallbackZh = fallback;
    fallbackZh.amDesignator = QStringLiteral("上午");
    fallbackZh.pmDesignator = QStringLiteral("下午");
    TimeFormat noDesignators = fallback;
    noDesignators.amDesignator.clear();
    noDesignators.pmDesignator.clear();
    // The pair differs in case alone, and its row expects the 24-hour fallback: such designators
    // count as looking alike.
    TimeFormat sameDesignators = fallback;
    sameDesignators.amDesignator = QStringLiteral("h");
    sameDesignators.pmDesignator = QStringLiteral("H");

    struct Case {
        const char* tFmt;
        // Matters where tFmt is %r: "%p %l:%M:%S" then gives the designator in front and no
        // leading zero. If it is empty as well, the format falls back.
        const char* tFmtAmPm;
        const char* am;
        const char* pm;
        TimeFormat expected;
    };
    const Case cases[] = {
        {"%H:%M:%S", "%I:%M:%S %p", "AM", "PM", h24(true)},
        {"%T", "", "AM", "PM", h24(true)},
        {"%k:%M:%S", "", "AM", "PM", h24(false)},
        {"%-H:%M:%S", "", "AM", "PM", h24(false)},
        {"%H.%M.%S", "", "", "",
         [] {
             // h24 brings the default designators along, while this row passes empty ones; without
             // clearing them the comparison would fail.
             TimeFormat f = h24(true, u".");
             f.amDesignator.clear();
             f.pmDesignator.clear();
             return f;
         }()},
        {"%r", "%I:%M:%S %p", "AM", "PM", h12(true, false)},
        {"%l:%M:%S %p", "", "am", "pm", h12(false, false, u"am", u"pm")},
        {"%-I:%M:%S %p", "", "AM", "PM", h12(false, false)},
        {"%p %I:%M:%S", "", "上午", "下午", h12(true, true, u"上午", u"下午")},
        {"%r", "%p %l:%M:%S", "AM", "PM", h12(false, true)},
        // Other shapes fall back, and so does a 12-hour clock whose morning
        // and evening look alike.
        {"%I:%M:%S", "", "", "", noDesignators},
        {"%I:%M:%S %p", "", "AM", "",
         [] {
             TimeFormat f;
             f.pmDesignator.clear();
             return f;
         }()},
        {"%l:%M:%S %p", "", "h", "H", sameDesignators},
        {"%H时%M分%S秒", "%p %I时%M分%S秒", "上午", "下午", fallbackZh},
        {"%r", "%p %I时%M分%S秒", "上午", "下午", fallbackZh},
        {"%H:%M", "", "AM", "PM", fallback},
        {"%R", "", "AM", "PM", fallback},
        {"%H:%M.%S", "", "AM", "PM", fallback},
        {"%H时%M分%S", "", "AM", "PM", fallback},
        {"%H:%M:%S %Z", "", "AM", "PM", fallback},
        {"%H:%M:%S %p", "", "AM", "PM", fallback},
        {"%Hh%Mm%Ss", "", "AM", "PM", fallback},
        {"%r", "", "AM", "PM", fallback},
        {"", "", "AM", "PM", fallback},
        {nullptr, nullptr, "AM", "PM", fallback},
    };
    for (const Case& c : cases) {
        // Both patterns are null in the last row, and streaming a null char pointer is undefined,
        // so the message puts "(null)" in its place.
        EXPECT_EQ(timeFormatFromPattern(c.tFmt, c.tFmtAmPm, c.am, c.pm), c.expected)
            << (c.tFmt != nullptr ? c.tFmt : "(null)") << " / "
            << (c.tFmtAmPm != nullptr ? c.tFmtAmPm : "(null)");
    }
}

// Real locales that differ from the C locale's clock, built for this run
// with localedef into a folder of our own (LOCPATH).
class LocaleFromTheEnvironment : public ::testing::Test {
protected:
    // Runs once for the suite, so the tests share one set of compiled locales.
    static void SetUpTestSuite() {
        // mkdtemp writes the folder's real name over the X's, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vantrelo-locales-XXXXXX";
        s_dir = mkdtemp(tmpl);
        for (const char* name : {"en_US", "bg_BG", "aa_DJ", "fi_FI"}) {
            // The output folder carries the same name that LC_ALL asks for later, such as
            // en_US.UTF-8, since the C library looks locales up by name below LOCPATH.
            const std::string command = "localedef -i " + std::string(name) + " -f UTF-8 " + s_dir +
                                        "/" + name + ".UTF-8 >/dev/null 2>&1";
            // localedef warns (exit 1) on some source files; the locale is made.
            (void)std::system(command.c_str());
        }
    }
    static void TearDownTestSuite() { (void)std::system(("rm -rf " + s_dir).c_str()); }

    // LC_ALL outranks LC_TIME, LC_NUMERIC and LANG, so the settings of whoever runs the test have
    // no say in the result.
    TimeFormat in(const char* locale) {
        testsupport::ScopedEnv path("LOCPATH", s_dir.c_str());
        testsupport::ScopedEnv all("LC_ALL", locale);
        return timeFormatFromLocale();
    }
    // Static because SetUpTestSuite runs before a fixture object exists.
    static std::string s_dir;
};
std::string LocaleFromTheEnvironment::s_dir;

TEST_F(LocaleFromTheEnvironment, ReadsEachLocalesClock) {
    const DateTime evening = at(18, 1, 55);
    const DateTime morning = at(8, 5, 3);
    EXPECT_EQ(in("C.UTF-8"), h24(true));
    EXPECT_EQ(formatTimeText(morning, in("C.UTF-8")), QStringLiteral("08:05:03"));

    const TimeFormat us = in("en_US.UTF-8"); // %r: 12 hours, leading zero, AM/PM after
    // The exit status of localedef is ignored above, so a locale that could not be built first
    // shows here; the assertion stops before the later checks fail for the same reason.
    ASSERT_TRUE(us.twelveHour) << "en_US.UTF-8 was not made: is the locales package installed?";
    EXPECT_EQ(formatTimeText(evening, us), QStringLiteral("06:01:55 PM"));
    EXPECT_EQ(us.decimalSeparator, QStringLiteral("."));

    const TimeFormat bg = in("bg_BG.UTF-8"); // %k: 24 hours, no leading zero
    EXPECT_FALSE(bg.twelveHour);
    EXPECT_EQ(formatTimeText(morning, bg), QStringLiteral("8:05:03"));
    EXPECT_EQ(formatTimeText(evening, bg), QStringLiteral("18:01:55"));
    EXPECT_EQ(bg.decimalSeparator, QStringLiteral(","));

    const TimeFormat dj = in("aa_DJ.UTF-8"); // %l: 12 hours, no leading zero
    EXPECT_TRUE(dj.twelveHour);
    EXPECT_FALSE(dj.leadingZero);
    EXPECT_FALSE(dj.pmDesignator.isEmpty());
    // The designator is taken from the format just read, so the test checks its place and not its
    // spelling.
    EXPECT_EQ(formatTimeText(evening, dj), QStringLiteral("6:01:55 ") + dj.pmDesignator);

    const TimeFormat fi = in("fi_FI.UTF-8"); // %H.%M.%S
    EXPECT_EQ(formatTimeText(evening, fi), QStringLiteral("18.01.55"));
    EXPECT_EQ(fi.decimalSeparator, QStringLiteral(","));
}

TEST_F(LocaleFromTheEnvironment, TheFormatInForceIsReloadedOnRequest) {
    {
        testsupport::ScopedEnv path("LOCPATH", s_dir.c_str());
        testsupport::ScopedEnv all("LC_ALL", "fi_FI.UTF-8");
        reloadTimeFormat();
    }
    // Checked after the environment guards have gone out of scope: the format taken in by the
    // reload stays in force until the next one.
    EXPECT_EQ(currentTimeFormat().separator, QStringLiteral("."));
    testsupport::ScopedEnv all("LC_ALL", "C.UTF-8");
    reloadTimeFormat();
    EXPECT_EQ(currentTimeFormat(), h24(true));
}

TEST(TimeText, CurrentTimeTextUsesTheClockAndTheFormatInForce) {
    ManualClock clock;
    // The 500 ms must not show: both texts below end in 55, not 56.
    clock.set(at(18, 1, 55, 500));
    setClock(&clock);
    setCurrentTimeFormat(h12(false, false));
    EXPECT_EQ(currentTimeText(), QStringLiteral("6:01:55 PM"));
    setCurrentTimeFormat(h24(false, u"."));
    EXPECT_EQ(currentTimeText(), QStringLiteral("18.01.55"));
    // The clock is a local variable whose address was handed over, so it has to be withdrawn
    // before the function returns.
    setClock(nullptr);
    reloadTimeFormat();
}

} // namespace
