/*
 * Turns clock text as a user might type it into a time of day and checks what is accepted and what
 * is refused. A table drives tryParseTimeMs with explicit settings and expects milliseconds since
 * midnight or no value. The other tests go through StrToTime, which takes no settings, so the last
 * of them swaps the process-wide time format and puts it back. Expected values on both levels are
 * built with ms().
 */
#include "platform/convert.h"
#include "platform/timeparse.h"
#include "platform/timetext.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

using namespace platform;

// Milliseconds since midnight: 13:15:02 and 7 ms give ((13 * 60 + 15) * 60 + 2) * 1000 + 7 =
// 47702007. Nothing is range-checked, so pass real clock values.
constexpr int ms(int h, int m, int s, int milli = 0) {
    return ((h * 60 + m) * 60 + s) * 1000 + milli;
}

TEST(TimeParse, ReadsTheTimeFormsAndRefusesTheRest) {
    const TimeParseSettings plain;
    TimeParseSettings chinese;
    chinese.amDesignator = QStringLiteral("上午");
    chinese.pmDesignator = QStringLiteral("下午");
    TimeParseSettings dotted;
    dotted.separator = QStringLiteral(".");
    dotted.decimalSeparator = QStringLiteral(",");
    const struct {
        const char* text;
        // A reference, so the settings objects have to outlive the table.
        const TimeParseSettings& settings;
        // Empty means the text must be refused. Midnight is the value 0, so the two cannot be
        // confused.
        std::optional<int> expected;
    } cases[] = {
        {"17:00:10", plain, ms(17, 0, 10)},
        {"17:00:10.5", plain, ms(17, 0, 10, 5)}, // the number counts milliseconds
        {"17:00:10.999", plain, ms(17, 0, 10, 999)},
        {"17:00:10.1000", plain, std::nullopt},
        {"7", plain, ms(7, 0, 0)},
        {"7:5", plain, ms(7, 5, 0)},
        {" 7 : 5 ", plain, ms(7, 5, 0)},
        {"  17 : 00 : 10 . 5  ", plain, ms(17, 0, 10, 5)},
        {"12:30 PM", plain, ms(12, 30, 0)},
        {"12:30 AM", plain, ms(0, 30, 0)},
        {"12:30am", plain, ms(0, 30, 0)},
        {"1:15:00 pm", plain, ms(13, 15, 0)},
        {"PM 1:15", plain, ms(13, 15, 0)},
        {"am12:00", plain, ms(0, 0, 0)},
        {"下午 1:15", chinese, ms(13, 15, 0)},
        {"1:15 PM", chinese, ms(13, 15, 0)}, // "AM"/"PM" whatever the settings
        {"13:00 PM", plain, std::nullopt},
        {"0:30 AM", plain, std::nullopt},
        {"PM 1:15 PM", plain, std::nullopt}, // a trailing marker only without a leading one
        {"23:59:59.999", plain, ms(23, 59, 59, 999)},
        {"00:00:00", plain, 0},
        {"24:00:00", plain, std::nullopt},
        {"12:60", plain, std::nullopt},
        {"12:00:60", plain, std::nullopt},
        {"17:00:10a", plain, std::nullopt},
        {"17:00:10 x", plain, std::nullopt},
        {"abc", plain, std::nullopt},
        {"", plain, std::nullopt},
        {"   ", plain, std::nullopt},
        {"17:", plain, std::nullopt}, // a separator needs its number
        {"17:00:", plain, std::nullopt},
        {"17:00:10.", plain, std::nullopt},
        {":30", plain, std::nullopt},
        {"-1:00", plain, std::nullopt},
        {"1000", plain, std::nullopt},
        {"0007:05", plain, ms(7, 5, 0)},
        {"17.00.10,5", dotted, ms(17, 0, 10, 5)},
        {"17:00:10.5", dotted, ms(17, 0, 10, 5)}, // ":" and "." are always read
        {"在此输入时间", plain, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tryParseTimeMs(QString::fromUtf8(c.text), c.settings), c.expected)
            << "'" << c.text << "'";
    }
}

TEST(TimeParse, StrToTimeGivesADayFractionOrTheConversionError) {
    EXPECT_DOUBLE_EQ(StrToTime(QStringLiteral("12:00:00")), 0.5);
    // Compared exactly, without a tolerance: the result has to be the very double that dayFraction
    // gives for 61210000 ms.
    EXPECT_EQ(StrToTime(QStringLiteral("17:00:10")), dayFraction(ms(17, 0, 10)));
    try {
        // The last character is the letter o, and the message has to quote the text as given.
        StrToTime(QStringLiteral("17:00:1o"));
        FAIL() << "no error";
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'17:00:1o' is not a valid time");
    }
}

TEST(TimeParse, TakesTheUsersSeparatorsAndDesignators) {
    const TimeFormat saved = currentTimeFormat();
    TimeFormat format;
    format.separator = QStringLiteral(".");
    format.decimalSeparator = QStringLiteral(",");
    format.amDesignator = QStringLiteral("vm");
    format.pmDesignator = QStringLiteral("nm");
    setCurrentTimeFormat(format);
    // The pm designator turns hour 1 into 13, and ",7" counts 7 milliseconds.
    EXPECT_EQ(StrToTime(QStringLiteral("1.15.02,7 nm")), dayFraction(ms(13, 15, 2, 7)));
    // The check above is an EXPECT, so a mismatch still reaches this line and later tests get the
    // saved format back.
    setCurrentTimeFormat(saved);
}

} // namespace
