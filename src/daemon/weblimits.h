// Who gets the web side's scarce things when strangers press for them: the
// request slots, the password checks and the logins' waits. Bookkeeping only,
// on a clock in milliseconds that only goes forward, so that it is tested
// alone; the server asks and does what it is told.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrelod::weblimits {

// What a client is counted under: an IPv4 address whole, an IPv6 one by its
// /64 (a host is given a whole /64 and picks from it at will).
std::string addressKey(const std::string& peer);

// A request connection that holds a slot.
struct Held {
    uint64_t id = 0;
    std::string address; // addressKey
    int64_t openedMs = 0;
    enum Stage { Silent, Reading, Complete } stage = Silent;
    bool trusted = false; // its request carries a valid session
};

struct SlotLimits {
    int total = 32;
    int perAddress = 8;
    // Of total, what complete requests without a session may hold: the rest
    // is kept for those with one.
    int strangers = 24;
    // A connection that sent nothing for this long gives way first; one
    // younger, only after those sending.
    int64_t graceMs = 2000;
};

// A new connection from address: taken (nullopt victim, admitted), taken in
// the place of a connection that has not sent its whole request yet (the
// victim, to be closed), or refused when every slot holds a whole request.
struct Admission {
    bool admitted = false;
    std::optional<uint64_t> victim;
};
Admission admitConnection(const std::vector<Held>& held, const std::string& address, int64_t nowMs,
                          const SlotLimits& limits = {});
// Whether a whole request without a session may be served, held: the others
// (the one asking not among them).
bool admitStranger(const std::vector<Held>& held, const SlotLimits& limits = {});

// A password check may wait its turn in a bounded queue: the ones from a
// client with a session first, then in order; a few from each address.
class CheckQueue {
public:
    struct Limits {
        size_t total = 16;
        size_t perAddress = 2;
        size_t trusted = 8; // beyond total, for clients with a session
        int64_t deadlineMs = 5000;
    };
    CheckQueue() = default;
    explicit CheckQueue(Limits limits) : m_limits(limits) {}

    // False when it may not wait (the queue or its address's share is full).
    bool push(uint64_t id, const std::string& address, bool trusted, int64_t nowMs);
    // The next to check, or nullopt.
    std::optional<uint64_t> pop();
    // Those whose deadline passed, taken out.
    std::vector<uint64_t> expired(int64_t nowMs);
    void remove(uint64_t id);
    // When the next deadline falls, or nullopt when none waits.
    std::optional<int64_t> nextDeadline() const;
    size_t size() const { return m_waiting.size(); }

private:
    struct Waiting {
        uint64_t id;
        std::string address;
        bool trusted;
        int64_t deadline;
    };
    Limits m_limits;
    std::deque<Waiting> m_waiting;
};

// Failed logins slow down what caused them, and only that: a user's name
// from one address backs off after each failure (1 s, doubling to 60 s; a
// success there starts it over); one name, from whatever addresses, is
// checked a bounded number of times a minute, except from addresses where it
// logged in before and from its own sessions; names that are no user are
// bounded per address.
class LoginThrottle {
public:
    struct Limits {
        int64_t firstWaitMs = 1000;
        int64_t longestWaitMs = 60'000;
        int checksPerName = 30;     // a minute, from addresses without a good login
        int unknownPerAddress = 20; // a minute, for names that are no user
        int64_t windowMs = 60'000;
        int64_t rememberGoodMs = 30LL * 24 * 3600 * 1000;
        size_t maxEntries = 4096; // of each table
        int slowedAfter = 3;      // failures in a row before it is told
    };
    LoginThrottle() = default;
    explicit LoginThrottle(Limits limits) : m_limits(limits) {}

    struct Wait {
        int64_t ms;
        std::string why; // "too many failed logins as 'ann' from 127.0.0.1"
    };
    // Before a check of name from address (user: whether the name is a user;
    // trusted: the client holds a valid session of that name): nullopt when
    // it may go on, then counted as begun.
    std::optional<Wait> begin(const std::string& name, const std::string& address, bool user,
                              bool trusted, int64_t nowMs);
    // The outcome of a begun check; the lines to log once, when a back-off
    // or a bound starts.
    std::vector<std::string> failed(const std::string& name, const std::string& address, bool user,
                                    int64_t nowMs);
    void succeeded(const std::string& name, const std::string& address, int64_t nowMs);
    // The failures in a row of name from address, for the log line.
    int failures(const std::string& name, const std::string& address) const;
    int64_t waitMs(const std::string& name, const std::string& address) const;

private:
    struct Pair {
        int failures = 0;
        int64_t last = 0; // the last failure
        int64_t waitMs = 0;
        bool told = false;
    };
    struct Window {
        std::deque<int64_t> times;
        bool told = false;
    };
    static std::string pairKey(const std::string& name, const std::string& address) {
        return name + '\n' + address;
    }
    void prune(Window& w, int64_t nowMs) const;
    void forgetOld(int64_t nowMs);

    Limits m_limits;
    std::map<std::string, Pair> m_pairs;     // name and address
    std::map<std::string, Window> m_names;   // checks of a name from anywhere
    std::map<std::string, Window> m_unknown; // by address: names that are no user
    std::map<std::string, int64_t> m_good;   // name and address: the last good login
};

} // namespace vantrelod::weblimits
