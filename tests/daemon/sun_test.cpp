// Sunrise and sunset as the schedule takes them: against published almanac
// times, and against the NOAA sunrise equation written out here, for every
// date of 2026 at places of both hemispheres, the tropics and the Arctic.
// The zones come from the system's tzdata, set in-process. Then such a
// schedule saved from the page and shown to it.
#include "daemon/config.h"
#include "daemon/schedulefile.h"
#include "daemon/sun.h"
#include "daemon/webjson.h"

#include "platform/clock.h"

#include "support/zone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vantrelod {
namespace {

constexpr double kPi = 3.14159265358979323846;

using testsupport::InZone;

struct Place {
    const char* name;
    const char* zone;
    Location where;
};

const Place kBerlin{"Berlin", "Europe/Berlin", {52.5200, 13.4050}};
const Place kNewYork{"New York", "America/New_York", {40.7128, -74.0060}};
const Place kLordHowe{"Lord Howe Island", "Australia/Lord_Howe", {-31.5553, 159.0821}};
const Place kSantiago{"Santiago", "America/Santiago", {-33.4489, -70.6693}};
const Place kTromso{"Tromsø", "Europe/Oslo", {69.6492, 18.9553}};
const Place kQuito{"Quito", "America/Guayaquil", {-0.1807, -78.4678}};

int64_t dayOf(const std::string& date) {
    return *isoDay(date);
}

// Minutes after local midnight of "HH:MM".
int minutesOf(const char* text) {
    int h = 0, m = 0;
    std::sscanf(text, "%d:%d", &h, &m);
    return h * 60 + m;
}

// --- Published times, to the minute (a common almanac's tables; "-": the
// sun does not rise or set that date). ---

struct Published {
    const Place* place;
    const char* date;
    const char* rise;
    const char* set;
};

class SunPublished : public testing::TestWithParam<Published> {};

TEST_P(SunPublished, WithinAMinute) {
    const Published& p = GetParam();
    InZone zone(p.place->zone);
    const SunDay sun = sunAt(p.place->where, platform::utcOffset)(dayOf(p.date));
    for (const auto& [text, got, what] :
         {std::tuple{p.rise, sun.riseMs, "sunrise"}, std::tuple{p.set, sun.setMs, "sunset"}}) {
        SCOPED_TRACE(std::string(p.place->name) + " " + p.date + " " + what);
        if (std::string(text) == "-") {
            EXPECT_FALSE(got) << *got / 60'000.0;
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_NEAR(*got / 60'000.0, minutesOf(text), 1.5) << "minutes after midnight, rounded";
    }
}

INSTANTIATE_TEST_SUITE_P(Almanac, SunPublished,
                         testing::Values(
                             // The solstices; the sunrise equation below walks every other date,
                             // the nights the clocks change among them.
                             Published{&kBerlin, "2026-06-21", "04:43", "21:33"},
                             Published{&kBerlin, "2026-12-21", "08:15", "15:54"},
                             Published{&kNewYork, "2026-06-21", "05:25", "20:31"},
                             Published{&kNewYork, "2026-12-21", "07:17", "16:32"},
                             Published{&kQuito, "2026-06-21", "06:12", "18:19"},
                             Published{&kTromso, "2026-06-21", "-", "-"},
                             Published{&kTromso, "2026-12-21", "-", "-"}),
                         [](const testing::TestParamInfo<Published>& info) {
                             std::string name =
                                 std::string(info.param.place->zone) + "_" + info.param.date;
                             for (char& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// --- The NOAA sunrise equation, iterated at the event itself. ---

double rad(double d) {
    return d * kPi / 180.0;
}
double deg(double r) {
    return r * 180.0 / kPi;
}

// The sun's declination (degrees) and the equation of time (minutes) at a
// Julian day.
void solar(double jd, double* declination, double* equationOfTime) {
    const double t = (jd - 2451545.0) / 36525.0;
    const double l0 = std::fmod(280.46646 + t * (36000.76983 + t * 0.0003032), 360.0);
    const double m = 357.52911 + t * (35999.05029 - 0.0001537 * t);
    const double e = 0.016708634 - t * (0.000042037 + 0.0000001267 * t);
    const double c = std::sin(rad(m)) * (1.914602 - t * (0.004817 + 0.000014 * t)) +
                     std::sin(rad(2 * m)) * (0.019993 - 0.000101 * t) +
                     std::sin(rad(3 * m)) * 0.000289;
    const double omega = 125.04 - 1934.136 * t;
    const double lambda = l0 + c - 0.00569 - 0.00478 * std::sin(rad(omega));
    const double eps0 =
        23.0 + (26.0 + (21.448 - t * (46.815 + t * (0.00059 - t * 0.001813))) / 60.0) / 60.0;
    const double eps = eps0 + 0.00256 * std::cos(rad(omega));
    *declination = deg(std::asin(std::sin(rad(eps)) * std::sin(rad(lambda))));
    const double y = std::tan(rad(eps / 2)) * std::tan(rad(eps / 2));
    *equationOfTime =
        4 * deg(y * std::sin(2 * rad(l0)) - 2 * e * std::sin(rad(m)) +
                4 * e * y * std::sin(rad(m)) * std::cos(2 * rad(l0)) -
                0.5 * y * y * std::sin(4 * rad(l0)) - 1.25 * e * e * std::sin(2 * rad(m)));
}

// The UTC minute of a UTC date's sunrise (rising) or sunset, from 0h UTC;
// nullopt when the sun stays up or down.
std::optional<double> noaaEvent(const Location& at, int64_t utcDay, bool rising) {
    double minute = 720.0 - 4 * at.longitude; // near the event's date, first guess noon
    std::optional<double> out;
    for (int i = 0; i < 4; ++i) {
        double declination = 0, eot = 0;
        solar(2440587.5 + static_cast<double>(utcDay) + minute / 1440.0, &declination, &eot);
        const double cosH =
            std::cos(rad(90.833)) / (std::cos(rad(at.latitude)) * std::cos(rad(declination))) -
            std::tan(rad(at.latitude)) * std::tan(rad(declination));
        if (cosH < -1 || cosH > 1) {
            return std::nullopt;
        }
        const double h = deg(std::acos(cosH));
        minute = 720.0 - 4 * at.longitude - eot + (rising ? -4 * h : 4 * h);
        out = minute;
    }
    return out;
}

// The event on a local date: of the UTC dates around it, the one whose
// local time falls on it.
std::optional<double> noaaLocal(const Location& at, int64_t day, bool rising) {
    for (int64_t u = day - 1; u <= day + 1; ++u) {
        const std::optional<double> m = noaaEvent(at, u, rising);
        if (!m) {
            continue;
        }
        const double utcSecond = static_cast<double>(u) * 86'400 + *m * 60;
        const double local =
            utcSecond + platform::utcOffset(static_cast<int64_t>(std::floor(utcSecond)));
        if (std::floor(local / 86'400) == static_cast<double>(day)) {
            return (local - static_cast<double>(day) * 86'400) / 60.0;
        }
    }
    return std::nullopt;
}

class SunYear : public testing::TestWithParam<const Place*> {};

TEST_P(SunYear, EveryDateAgreesWithTheSunriseEquation) {
    const Place& place = *GetParam();
    InZone zone(place.zone);
    const SunAt sun = sunAt(place.where, platform::utcOffset);
    const int64_t first = dayOf("2026-01-01");
    int compared = 0;
    int disagreed = 0;
    std::string dates; // where they disagree
    for (int64_t day = first; day < dayOf("2027-01-01"); ++day) {
        const SunDay got = sun(day);
        for (const auto& [ms, rising] : {std::pair{got.riseMs, true}, {got.setMs, false}}) {
            const std::optional<double> want = noaaLocal(place.where, day, rising);
            SCOPED_TRACE(dayText(day) + (rising ? " sunrise" : " sunset"));
            if (!want || !ms) {
                // Polar day and night: the two may differ only on a date or
                // two at each end, where the sun grazes the horizon.
                if (want.has_value() != ms.has_value()) {
                    ++disagreed;
                    dates += " " + dayText(day);
                }
                continue;
            }
            // Where the sun only grazes the horizon, a hundredth of a
            // degree moves the event by minutes: compared on dates with
            // 3 to 21 hours between rise and set.
            const std::optional<double> rise = noaaLocal(place.where, day, true);
            const std::optional<double> set = noaaLocal(place.where, day, false);
            if (!rise || !set || *set - *rise < 180 || *set - *rise > 1260) {
                continue;
            }
            EXPECT_NEAR(*ms / 60'000.0, *want, 1.0);
            ++compared;
        }
    }
    EXPECT_LE(disagreed, std::fabs(place.where.latitude) > 66 ? 8 : 0) << dates;
    EXPECT_GT(compared, 400); // the polar stretches aside, most dates compared
}

INSTANTIATE_TEST_SUITE_P(Places, SunYear,
                         testing::Values(&kBerlin, &kNewYork, &kLordHowe, &kSantiago, &kTromso,
                                         &kQuito),
                         [](const testing::TestParamInfo<const Place*>& info) {
                             std::string name = info.param->zone;
                             for (char& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// --- Saved from the page and shown to it: nothing of it lost. ---

class SavedSun : public testing::Test {
protected:
    SavedSun() {
        char tmpl[] = "/tmp/vantrelod-sun-XXXXXX";
        m_dir = mkdtemp(tmpl);
    }
    ~SavedSun() override { std::filesystem::remove_all(m_dir); }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    std::string m_dir;
};

const char* const kSunFile = R"(box = "house"
[location]
latitude = 52.52
longitude = 13.405
[[channel]]
number = 2
name = "Porch"
weekdays = ["Fri", "Sat"]
periods = [["sunset-00:30", "23:30"], ["06:00", "sunrise"]]
except_dates = ["2026-12-24", "2027-01-01"]
random_minutes = 15
)";

void expectSameSchedule(const Channel& got, const Channel& want) {
    EXPECT_EQ(got.scheduled, want.scheduled);
    if (!want.scheduled) {
        return;
    }
    EXPECT_EQ(got.weekdays, want.weekdays);
    EXPECT_EQ(got.exceptDays, want.exceptDays);
    EXPECT_EQ(got.randomMinutes, want.randomMinutes);
    ASSERT_EQ(got.periods.size(), want.periods.size());
    for (size_t i = 0; i < got.periods.size(); ++i) {
        const Period& a = got.periods[i];
        const Period& b = want.periods[i];
        EXPECT_EQ(std::tie(a.startAnchor, a.startMs, a.endAnchor, a.endMs),
                  std::tie(b.startAnchor, b.startMs, b.endAnchor, b.endMs));
    }
}

TEST_F(SavedSun, ASavedScheduleKeepsSunTimesDaysOffAndTheWindow) {
    Config config;
    std::string error;
    ASSERT_TRUE(loadConfig(write("vantrelod.toml", kSunFile), &config, &error)) << error;
    const Config fromFile = config;
    const std::string text = scheduleToml(config.channels);
    EXPECT_THAT(text, testing::HasSubstr("[\"sunset-00:30\", \"23:30\"]"));
    EXPECT_THAT(text, testing::HasSubstr("except_dates = [\"2026-12-24\", \"2027-01-01\"]"));
    EXPECT_THAT(text, testing::HasSubstr("random_minutes = 15"));
    const std::string path = savedSchedulePath(m_dir + "/state", "house");
    ASSERT_TRUE(saveScheduleAtomically(path, text, &error)) << error;
    ASSERT_TRUE(applySavedSchedule(&config, path, &error)) << error << "\n" << text;
    expectSameSchedule(config.channels[1], fromFile.channels[1]);

    // Without a place the saved sun times are refused at their line.
    Config placeless;
    ASSERT_TRUE(loadConfig(write("placeless.toml", "box = \"house\"\n"), &placeless, &error))
        << error;
    EXPECT_FALSE(applySavedSchedule(&placeless, path, &error));
    EXPECT_THAT(error, testing::HasSubstr(path + ":9: sunrise and sunset need the box's place"));
    EXPECT_FALSE(placeless.channels[1].scheduled) << "as it was";
}

TEST_F(SavedSun, ThePageIsShownTheSunTimesAndGivesThemBack) {
    Config config;
    std::string error;
    ASSERT_TRUE(loadConfig(write("vantrelod.toml", kSunFile), &config, &error)) << error;
    const std::string shown = scheduleJson(config.channels, "file", config.path, "");
    EXPECT_THAT(shown, testing::HasSubstr("[\"sunset-00:30:00\",\"23:30:00\"],[\"06:00:00\","
                                          "\"sunrise\"]"));
    // The page sends back what it was shown: the same schedule, the days
    // off and the window kept (the page does not edit them).
    std::vector<FieldFault> faults;
    const auto back = parseSchedule(QByteArray::fromStdString(shown), config.channels, &faults);
    ASSERT_TRUE(back) << faultsJson(faults);
    for (int i = 0; i < kChannels; ++i) {
        SCOPED_TRACE(i + 1);
        expectSameSchedule((*back)[i], config.channels[i]);
    }
    EXPECT_THAT(scheduleToml(*back), testing::HasSubstr("random_minutes = 15"));
}

} // namespace
} // namespace vantrelod
