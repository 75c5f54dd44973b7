#include "weblimits.h"

#include "commands.h"

#include <algorithm>
#include <arpa/inet.h>
#include <tuple>

namespace vantrelod::weblimits {

std::string addressKey(const std::string& peer) {
    const std::string bare = peer.substr(0, peer.find('%'));
    in6_addr v6{};
    if (bare.find(':') == std::string::npos || inet_pton(AF_INET6, bare.c_str(), &v6) != 1) {
        return bare;
    }
    std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

namespace {

// Who gives way first: one that has sent nothing for a while, then one
// sending its request, then one just opened (its request may be on its way),
// the oldest first.
std::optional<uint64_t> victimAmong(const std::vector<Held>& held, const std::string* address,
                                    int64_t nowMs, const SlotLimits& limits) {
    const Held* best = nullptr;
    auto rank = [&](const Held& h) {
        const int order = h.stage == Held::Reading               ? 1
                          : nowMs - h.openedMs >= limits.graceMs ? 0
                                                                 : 2;
        return std::make_pair(order, h.openedMs);
    };
    for (const Held& h : held) {
        if (h.stage == Held::Complete || (address != nullptr && h.address != *address)) {
            continue;
        }
        if (best == nullptr || rank(h) < rank(*best)) {
            best = &h;
        }
    }
    return best != nullptr ? std::optional<uint64_t>(best->id) : std::nullopt;
}

} // namespace

Admission admitConnection(const std::vector<Held>& held, const std::string& address, int64_t nowMs,
                          const SlotLimits& limits) {
    const auto own = std::count_if(held.begin(), held.end(),
                                   [&](const Held& h) { return h.address == address; });
    const std::optional<uint64_t> victim =
        own >= limits.perAddress                        ? victimAmong(held, &address, nowMs, limits)
        : static_cast<int>(held.size()) >= limits.total ? victimAmong(held, nullptr, nowMs, limits)
                                                        : std::nullopt;
    if (own < limits.perAddress && static_cast<int>(held.size()) < limits.total) {
        return {true, std::nullopt};
    }
    return {victim.has_value(), victim};
}

bool admitStranger(const std::vector<Held>& held, const SlotLimits& limits) {
    const auto strangers = std::count_if(held.begin(), held.end(), [](const Held& h) {
        return h.stage == Held::Complete && !h.trusted;
    });
    return strangers < limits.strangers;
}

bool CheckQueue::push(uint64_t id, const std::string& address, bool trusted, int64_t nowMs) {
    size_t fromAddress = 0;
    size_t ofKind = 0;
    for (const Waiting& w : m_waiting) {
        fromAddress += w.address == address ? 1 : 0;
        ofKind += w.trusted == trusted ? 1 : 0;
    }
    if (ofKind >= (trusted ? m_limits.trusted : m_limits.total) ||
        (!trusted && fromAddress >= m_limits.perAddress)) {
        return false;
    }
    m_waiting.push_back({id, address, trusted, nowMs + m_limits.deadlineMs});
    return true;
}

std::optional<uint64_t> CheckQueue::pop() {
    if (m_waiting.empty()) {
        return std::nullopt;
    }
    auto it = std::find_if(m_waiting.begin(), m_waiting.end(),
                           [](const Waiting& w) { return w.trusted; });
    if (it == m_waiting.end()) {
        it = m_waiting.begin();
    }
    const uint64_t id = it->id;
    m_waiting.erase(it);
    return id;
}

std::vector<uint64_t> CheckQueue::expired(int64_t nowMs) {
    std::vector<uint64_t> out;
    for (const Waiting& w : m_waiting) {
        if (w.deadline <= nowMs) {
            out.push_back(w.id);
        }
    }
    std::erase_if(m_waiting, [&](const Waiting& w) { return w.deadline <= nowMs; });
    return out;
}

void CheckQueue::remove(uint64_t id) {
    std::erase_if(m_waiting, [&](const Waiting& w) { return w.id == id; });
}

std::optional<int64_t> CheckQueue::nextDeadline() const {
    std::optional<int64_t> next;
    for (const Waiting& w : m_waiting) {
        next = next ? std::min(*next, w.deadline) : w.deadline;
    }
    return next;
}

void LoginThrottle::prune(Window& w, int64_t nowMs) const {
    while (!w.times.empty() && nowMs - w.times.front() >= m_limits.windowMs) {
        w.times.pop_front();
    }
    if (w.times.empty()) {
        w.told = false;
    }
}

void LoginThrottle::forgetOld(int64_t nowMs) {
    if (m_pairs.size() > m_limits.maxEntries) {
        std::erase_if(m_pairs, [&](const auto& e) {
            return nowMs - e.second.last > e.second.waitMs + 15 * 60 * 1000;
        });
    }
    for (auto* table : {&m_names, &m_unknown}) {
        if (table->size() > m_limits.maxEntries) {
            for (auto it = table->begin(); it != table->end();) {
                prune(it->second, nowMs);
                it = it->second.times.empty() ? table->erase(it) : std::next(it);
            }
        }
    }
    if (m_good.size() > m_limits.maxEntries) {
        std::erase_if(m_good,
                      [&](const auto& e) { return nowMs - e.second > m_limits.rememberGoodMs; });
    }
}

std::optional<LoginThrottle::Wait> LoginThrottle::begin(const std::string& name,
                                                        const std::string& address, bool user,
                                                        bool trusted, int64_t nowMs) {
    forgetOld(nowMs);
    const std::string key = pairKey(name, address);
    if (const auto it = m_pairs.find(key);
        it != m_pairs.end() && nowMs - it->second.last < it->second.waitMs) {
        return Wait{it->second.waitMs - (nowMs - it->second.last),
                    "too many failed logins as " + shownText(name) + " from " + address};
    }
    const auto good = m_good.find(key);
    const bool counted =
        !trusted && (good == m_good.end() || nowMs - good->second > m_limits.rememberGoodMs);
    if (counted) {
        Window& w = m_names[name];
        prune(w, nowMs);
        if (static_cast<int>(w.times.size()) >= m_limits.checksPerName) {
            return Wait{w.times.front() + m_limits.windowMs - nowMs,
                        "too many logins as " + shownText(name) + " in the last minute"};
        }
    }
    if (!user) {
        const auto it = m_unknown.find(address);
        if (it != m_unknown.end()) {
            prune(it->second, nowMs);
            if (static_cast<int>(it->second.times.size()) >= m_limits.unknownPerAddress) {
                return Wait{it->second.times.front() + m_limits.windowMs - nowMs,
                            "too many failed logins from " + address};
            }
        }
    }
    if (counted) {
        m_names[name].times.push_back(nowMs);
    }
    return std::nullopt;
}

std::vector<std::string> LoginThrottle::failed(const std::string& name, const std::string& address,
                                               bool user, int64_t nowMs) {
    std::vector<std::string> tell;
    Pair& p = m_pairs[pairKey(name, address)];
    ++p.failures;
    p.waitMs =
        std::min(m_limits.firstWaitMs << std::min(p.failures - 1, 20), m_limits.longestWaitMs);
    p.last = nowMs;
    if (user && !p.told && p.failures >= m_limits.slowedAfter) {
        p.told = true;
        tell.push_back(
            "web logins as " + shownText(name) + " from " + address + " slowed after " +
            std::to_string(p.failures) + " failures in a row: each next try waits longer, up to " +
            std::to_string(m_limits.longestWaitMs / 1000) + " s, until one from there succeeds");
    }
    if (user) {
        Window& w = m_names[name];
        prune(w, nowMs);
        if (!w.told && static_cast<int>(w.times.size()) >= m_limits.checksPerName) {
            w.told = true;
            tell.push_back("web logins as " + shownText(name) + " held to " +
                           std::to_string(m_limits.checksPerName) +
                           " tries a minute from addresses it never logged in from: " +
                           std::to_string(w.times.size()) + " in the last minute");
        }
    } else {
        Window& u = m_unknown[address];
        prune(u, nowMs);
        u.times.push_back(nowMs);
        if (!u.told && static_cast<int>(u.times.size()) >= m_limits.unknownPerAddress) {
            u.told = true;
            tell.push_back("web logins from " + address +
                           " held: " + std::to_string(u.times.size()) +
                           " failed in the last minute for names that are no user");
        }
    }
    return tell;
}

void LoginThrottle::succeeded(const std::string& name, const std::string& address, int64_t nowMs) {
    m_pairs.erase(pairKey(name, address));
    m_good[pairKey(name, address)] = nowMs;
}

int LoginThrottle::failures(const std::string& name, const std::string& address) const {
    const auto it = m_pairs.find(pairKey(name, address));
    return it == m_pairs.end() ? 0 : it->second.failures;
}

int64_t LoginThrottle::waitMs(const std::string& name, const std::string& address) const {
    const auto it = m_pairs.find(pairKey(name, address));
    return it == m_pairs.end() ? 0 : it->second.waitMs;
}

} // namespace vantrelod::weblimits
