#include "sun.h"

#include <cmath>
#include <libnova/precession.h>
#include <libnova/rise_set.h>
#include <libnova/solar.h>

namespace vantrelod {

namespace {

constexpr double kUnixEpochJd = 2440587.5;
constexpr int64_t kDayMs = kMsPerDay;

int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The library's solar position is of the J2000 equinox, and its own rise
// and set compare that with the sidereal time of date: by 2026 precession
// puts them 1.5 minutes early. Of date, they agree with the almanacs.
void sunOfDate(double jd, ln_equ_posn* position) {
    ln_equ_posn j2000{};
    ln_get_solar_equ_coords(jd, &j2000);
    ln_get_equ_prec(&j2000, jd, position);
}

} // namespace

SunAt sunAt(const Location& place, UtcOffsetAt offsetAt) {
    return [place, offsetAt = std::move(offsetAt)](int64_t day) {
        SunDay out;
        ln_lnlat_posn observer{place.longitude, place.latitude};
        // The library gives the first rise and set in the 24 hours from
        // the instant asked: ask at the date's local midnight.
        const int64_t local = day * (kDayMs / 1000);
        const int64_t midnight = local - offsetAt(local - offsetAt(local));
        ln_rst_time rst{};
        if (ln_get_body_rst_horizon(kUnixEpochJd + static_cast<double>(midnight) / 86'400.0,
                                    &observer, sunOfDate, LN_SOLAR_STANDART_HORIZON, &rst) != 0) {
            return out; // up or down all the while
        }
        for (auto [jd, slot] : {std::pair{rst.rise, &out.riseMs}, {rst.set, &out.setMs}}) {
            // To the second: the schedule plays whole seconds.
            const int64_t utcMs = int64_t{std::llround((jd - kUnixEpochJd) * 86'400.0)} * 1000;
            const int64_t localMs = utcMs + int64_t{offsetAt(floorDiv(utcMs, 1000))} * 1000;
            // A date of 23 hours ends before the 24 are up.
            if (floorDiv(localMs, kDayMs) == day) {
                *slot = static_cast<int>(localMs - day * kDayMs);
            }
        }
        return out;
    };
}

Resolver resolverFor(const Config& config, UtcOffsetAt offsetAt) {
    if (!config.location) {
        return Resolver({}, config.box);
    }
    return Resolver(sunAt(*config.location, std::move(offsetAt)), config.box);
}

} // namespace vantrelod
