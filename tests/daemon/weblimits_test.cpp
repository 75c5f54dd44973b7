// The web side's bookkeeping of slots, waiting checks and failed logins, on
// a clock of its own.
#include "daemon/weblimits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace vantrelod::weblimits;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// IPv4 addresses come back unchanged, while IPv6 ones are cut to their first four groups, so a
// client that moves about within its /64 keeps one count. The "::" in the fourth case fills in
// after the fourth group and gives the same key as the third case; a zone such as %eth0 is
// dropped.
TEST(WebLimits, AddressesAreCountedWholeOrByTheirSlash64) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"192.168.1.5", "192.168.1.5"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::9", "2001:db8:1:2::/64"},
        {"fe80::1%eth0", "fe80::/64"},
    };
    for (const auto& [peer, key] : cases) {
        EXPECT_EQ(addressKey(peer), key) << peer;
    }
}

TEST(WebLimits, ANewConnectionTakesTheSlotOfOneThatHasNotSentItsRequest) {
    // In order: 4 connections in all, 2 per address, 3 whole requests without a session, and 2000
    // as the age under which a silent connection still counts as just opened. The cases rest on
    // these numbers: with now at 10'000, one opened at 5 is long past that age, one opened at now
    // - 100 is not.
    const SlotLimits limits{4, 2, 3, 2000};
    const int64_t now = 10'000;
    auto h = [](uint64_t id, const char* address, int64_t opened, Held::Stage stage,
                bool trusted = false) {
        return Held{id, address, opened, stage, trusted};
    };
    struct Case {
        const char* what;
        std::vector<Held> held;
        const char* address;
        Admission expected;
    };
    // When a slot must be freed, the order is: silent past the grace age, then the oldest one
    // still sending, then the oldest silent one just opened. In the sixth case the reader opened
    // at now - 200 goes, not the reader from now - 100 nor the silent one from now - 10. Complete
    // requests are never dropped, so a table or an address full of them refuses the newcomer.
    const Case cases[] = {
        {"room", {h(1, "a", 0, Held::Silent)}, "b", {true, {}}},
        {"its address is full: its own oldest silent one goes",
         {h(1, "a", 0, Held::Reading), h(2, "a", 1, Held::Silent), h(3, "b", 0, Held::Silent)},
         "a",
         {true, 2}},
        {"its address is full of whole requests",
         {h(1, "a", 0, Held::Complete), h(2, "a", 0, Held::Complete)},
         "a",
         {false, {}}},
        {"all full: the one that sent nothing goes before one sending",
         {h(1, "a", 0, Held::Reading), h(2, "b", 5, Held::Silent), h(3, "c", 0, Held::Complete),
          h(4, "d", 0, Held::Reading)},
         "e",
         {true, 2}},
        {"all full of ones just opened: the oldest of them",
         {h(1, "a", now - 50, Held::Silent), h(2, "b", now - 100, Held::Silent),
          h(3, "c", 0, Held::Complete), h(4, "d", now - 10, Held::Silent)},
         "e",
         {true, 2}},
        {"all full: one just opened only after those sending",
         {h(1, "a", now - 100, Held::Reading), h(2, "b", now - 10, Held::Silent),
          h(3, "c", now - 200, Held::Reading), h(4, "d", 0, Held::Complete)},
         "e",
         {true, 3}},
        {"all full of whole requests",
         {h(1, "a", 0, Held::Complete), h(2, "b", 0, Held::Complete, true),
          h(3, "c", 0, Held::Complete), h(4, "d", 0, Held::Complete)},
         "e",
         {false, {}}},
    };
    for (const Case& c : cases) {
        const Admission a = admitConnection(c.held, c.address, now, limits);
        EXPECT_EQ(a.admitted, c.expected.admitted) << c.what;
        // An empty victim matters as much as an id: with room left, or on refusal, no held
        // connection may be dropped.
        EXPECT_EQ(a.victim, c.expected.victim) << c.what;
    }
    // Whole requests without a session leave room for those with one.
    const std::vector<Held> strangers{h(1, "a", 0, Held::Complete), h(2, "b", 0, Held::Complete),
                                      h(3, "c", 0, Held::Silent)};
    EXPECT_TRUE(admitStranger(strangers, limits));
    std::vector<Held> more = strangers;
    more.push_back(h(4, "d", 0, Held::Complete));
    EXPECT_FALSE(admitStranger(more, limits));
    // Marking the last one trusted brings the count back from 3 to 2. All 4 slots are taken by
    // then, so this question is apart from the total, which admitConnection judges.
    more.back().trusted = true;
    EXPECT_TRUE(admitStranger(more, limits));
}

TEST(WebLimits, ChecksWaitInTurnWithSessionsFirstAFewPerAddressUntilTheirDeadline) {
    // Three waiting in all, two per address, one further place for a session, and a deadline 5000
    // after the push.
    CheckQueue q({3, 2, 1, 5000});
    EXPECT_TRUE(q.push(1, "a", false, 0));
    EXPECT_TRUE(q.push(2, "a", false, 100));
    EXPECT_FALSE(q.push(3, "a", false, 200)) << "its address's share";
    EXPECT_TRUE(q.push(4, "b", false, 300));
    EXPECT_FALSE(q.push(5, "c", false, 400)) << "full";
    EXPECT_TRUE(q.push(6, "a", true, 500)) << "a session does not wait behind strangers";
    // The session from "a" got in past both a full queue and its address's share, but it used up
    // the one extra place, so a second session is refused even from a new address.
    EXPECT_FALSE(q.push(7, "d", true, 500));
    EXPECT_EQ(q.nextDeadline(), 5000);
    EXPECT_EQ(q.pop(), 6u);
    EXPECT_EQ(q.pop(), 1u);
    // Check 2 was pushed at 100, so it expires exactly at 5100: the deadline itself counts as too
    // late. Check 4, due at 5300, stays until it is removed by id.
    EXPECT_THAT(q.expired(5100), ElementsAre(2u));
    q.remove(4);
    EXPECT_EQ(q.pop(), std::nullopt);
    EXPECT_EQ(q.nextDeadline(), std::nullopt);
}

// A check that may go now is begun and then fails or succeeds.
struct Try {
    LoginThrottle& t;
    bool tryOnce(const std::string& name, const std::string& address, bool right, int64_t now,
                 bool user = true, bool trusted = false) {
        // begin() gives back a wait when the try is refused and nothing when it may go. A refused
        // try must reach neither succeeded() nor failed(), so it adds no failure and no line to
        // told.
        if (t.begin(name, address, user, trusted, now)) {
            return false;
        }
        if (right) {
            t.succeeded(name, address, now);
        } else {
            for (const std::string& line : t.failed(name, address, user, now)) {
                told.push_back(line);
            }
        }
        return true;
    }
    std::vector<std::string> told;
};

TEST(WebLimits, AFailureSlowsOnlyThatNameFromThatAddress) {
    LoginThrottle t;
    // Try keeps a reference, so what it does shows in later direct calls on t.
    Try s{t, {}};
    ASSERT_TRUE(s.tryOnce("ann", "127.0.0.1", false, 0));
    const auto wait = t.begin("ann", "127.0.0.1", true, false, 400);
    ASSERT_TRUE(wait);
    // The first failure at 0 sets a wait of 1000, of which 600 is left at 400.
    EXPECT_EQ(wait->ms, 600);
    EXPECT_EQ(wait->why, "too many failed logins as 'ann' from 127.0.0.1");
    EXPECT_TRUE(s.tryOnce("bob", "127.0.0.1", true, 500)) << "another user on that address";
    EXPECT_TRUE(s.tryOnce("ann", "127.0.0.2", false, 500)) << "that user elsewhere";
    // Bob's good login there leaves the wait of guesses at ann as it was;
    // each failure doubles it.
    EXPECT_TRUE(s.tryOnce("ann", "127.0.0.1", false, 1000));
    EXPECT_TRUE(s.tryOnce("bob", "127.0.0.1", true, 1500));
    EXPECT_FALSE(s.tryOnce("ann", "127.0.0.1", false, 2900));
    // The second failure, at 1000, set a wait of 2000, so 2900 is refused and 3000 is the first
    // moment allowed.
    EXPECT_TRUE(s.tryOnce("ann", "127.0.0.1", false, 3000));
    EXPECT_EQ(t.failures("ann", "127.0.0.1"), 3);
    EXPECT_EQ(t.waitMs("ann", "127.0.0.1"), 4000);
    // Up to a minute; a success there starts over.
    for (int i = 0; i < 10; ++i) {
        // Called without begin(), which would refuse these. From 4000 the wait doubles to 8000,
        // 16'000 and 32'000, and then stops at 60'000 where 64'000 would be next.
        t.failed("ann", "127.0.0.1", true, 3000);
    }
    EXPECT_EQ(t.waitMs("ann", "127.0.0.1"), 60'000);
    EXPECT_TRUE(s.tryOnce("ann", "127.0.0.1", true, 63'000));
    EXPECT_EQ(t.failures("ann", "127.0.0.1"), 0);
    EXPECT_TRUE(s.tryOnce("ann", "127.0.0.1", false, 63'000));
    EXPECT_EQ(t.waitMs("ann", "127.0.0.1"), 1000);
}

TEST(WebLimits, OneNameIsTriedABoundedNumberOfTimesAMinuteFromAnywhere) {
    LoginThrottle t;
    Try s{t, {}};
    // Ann logged in from .1 once; then guesses from 64 addresses, twice each.
    ASSERT_TRUE(s.tryOnce("ann", "127.0.0.1", true, 0));
    int taken = 0;
    for (int round = 0; round < 2; ++round) {
        for (int a = 2; a < 66; ++a) {
            // The rounds lie 2000 apart, longer than the 1000 a single failure costs, so it is the
            // bound on the name that refuses here and not the wait per address. The guesses from a
            // = 2 to 30 go through; the rest do not.
            taken +=
                s.tryOnce("ann", "127.0.1." + std::to_string(a), false, 1000 + round * 2000 + a)
                    ? 1
                    : 0;
        }
    }
    EXPECT_EQ(taken, 29) << "30 a minute, ann's own login one of them";
    EXPECT_TRUE(s.tryOnce("bob", "127.0.1.9", true, 5000)) << "another user goes on";
    // Ann from where she logged in before, and a client with a session, pass.
    EXPECT_TRUE(s.tryOnce("ann", "127.0.0.1", true, 5000));
    EXPECT_TRUE(s.tryOnce("ann", "127.0.2.1", true, 5000, true, true));
    const auto wait = t.begin("ann", "127.0.2.2", true, false, 5000);
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->why, "too many logins as 'ann' in the last minute");
    EXPECT_EQ(wait->ms, 55'000) << "until the minute's first try (ann's own) is a minute old";
    // At 60'000 the try at 0 has left the minute and 29 guesses remain, which makes room for one.
    // The two logins let through at 5000 must not take places of their own, or this would still be
    // refused.
    EXPECT_FALSE(t.begin("ann", "127.0.2.2", true, false, 60'000));

    // Told once when the bound starts, and once for each address that was
    // slowed; not for every failure.
    const auto held = std::count_if(s.told.begin(), s.told.end(), [](const std::string& l) {
        return l.find("held to 30 tries a minute") != std::string::npos;
    });
    EXPECT_EQ(held, 1);
    EXPECT_THAT(s.told.front(), HasSubstr("web logins as 'ann' held to 30"));
}

TEST(WebLimits, NamesThatAreNoUserAreBoundedPerAddress) {
    LoginThrottle t;
    Try s{t, {}};
    int taken = 0;
    for (int i = 0; i < 40; ++i) {
        // A new name each time keeps the wait per name and address out of play, so the address's
        // count of unknown names decides: tries at 0 to 190 go, the other 20 are refused.
        taken += s.tryOnce("guess" + std::to_string(i), "127.0.0.5", false, i * 10, false) ? 1 : 0;
    }
    EXPECT_EQ(taken, 20);
    EXPECT_THAT(s.told, ElementsAre("web logins from 127.0.0.5 held: 20 failed in the last minute "
                                    "for names that are no user"));
    EXPECT_TRUE(t.begin("guess99", "127.0.0.5", false, false, 1000));
    EXPECT_TRUE(s.tryOnce("ann", "127.0.0.5", true, 1000)) << "a user on that address";
    EXPECT_TRUE(s.tryOnce("guess99", "127.0.0.6", false, 1000, false)) << "another address";
    // By 61'000 even the failure at 190 is more than a minute old.
    EXPECT_TRUE(s.tryOnce("guess98", "127.0.0.5", false, 61'000, false)) << "a minute later";
}

TEST(WebLimits, AUserSlowedFromAnAddressIsToldOnceForIt) {
    LoginThrottle t;
    std::vector<std::string> told;
    // Failures 100'000 apart outlast even the longest wait and still count as in a row, as time
    // alone does not end the run. The third one brings the line; the five after it add none.
    for (int i = 0; i < 8; ++i) {
        for (const std::string& l : t.failed("ann", "10.0.0.7", true, i * 100'000)) {
            told.push_back(l);
        }
    }
    EXPECT_THAT(told, ElementsAre(HasSubstr("web logins as 'ann' from 10.0.0.7 slowed after 3 "
                                            "failures in a row")));
    EXPECT_THAT(t.failed("zed", "10.0.0.7", false, 0), IsEmpty());
}

} // namespace
