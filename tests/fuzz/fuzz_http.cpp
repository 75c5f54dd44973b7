// Bytes from a web client's connection, split as the network pleases, and
// the answer's header lines around what a handler puts in them.
#include "check.h"
#include "daemon/http.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using vantrelod::http::Limits;
using vantrelod::http::Request;
using vantrelod::http::RequestReader;
using State = RequestReader::State;

size_t bound(const Limits& limits) {
    // The request line's fields are held twice (as sent and decoded).
    return 2 * limits.requestLine + limits.headerBytes + limits.body + 2;
}

// Feeds bytes in pieces whose sizes come from seed (1 to 64 bytes, now and
// then a long one), checking what the reader holds after each.
void feedSplit(RequestReader& reader, const std::string& bytes, uint64_t seed,
               const Limits& limits) {
    size_t at = 0;
    while (at < bytes.size()) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        size_t n = seed % 8 == 0 ? seed % 4096 + 1 : seed % 64 + 1;
        n = std::min(n, bytes.size() - at);
        reader.feed(bytes.data() + at, n);
        at += n;
        FUZZ_CHECK(reader.heldBytes() <= bound(limits), "holds " +
                                                            std::to_string(reader.heldBytes()) +
                                                            " bytes after " + std::to_string(at));
    }
}

bool isToken(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

std::string describe(const RequestReader& r) {
    if (r.state() == State::Failed) {
        return "failed " + std::to_string(r.errorStatus()) + " " + fuzz::quoted(r.errorText());
    }
    if (r.state() == State::NeedMore) {
        return "needs more";
    }
    const Request& q = r.request();
    std::string out = "done " + q.method + " " + fuzz::quoted(q.target) + " path " +
                      fuzz::quoted(q.path) + " query " + fuzz::quoted(q.query) + " 1." +
                      std::to_string(q.minorVersion);
    for (const auto& [name, value] : q.headers) {
        out += " " + fuzz::quoted(name) + ":" + fuzz::quoted(value);
    }
    return out + " body " + fuzz::quoted(q.body);
}

void checkRead(const std::string& bytes, const Limits& limits, uint64_t seed) {
    RequestReader whole(limits);
    whole.feed(bytes.data(), bytes.size());
    FUZZ_CHECK(whole.heldBytes() <= bound(limits), std::to_string(whole.heldBytes()));
    RequestReader split(limits);
    feedSplit(split, bytes, seed, limits);
    const std::string what = fuzz::quoted(bytes.substr(0, 300)) + " read as " + describe(whole);
    // Where the network cut the bytes changes nothing.
    FUZZ_CHECK(describe(split) == describe(whole), what + ", split as " + describe(split));
    FUZZ_CHECK(whole.started() == !bytes.empty(), what);

    if (whole.state() == State::Failed) {
        const int s = whole.errorStatus();
        FUZZ_CHECK(s == 400 || s == 413 || s == 414 || s == 431 || s == 501 || s == 505, what);
        std::string text = whole.errorText();
        FUZZ_CHECK(!text.empty() && text.size() <= 120 && fuzz::printable(text) &&
                       text.find("\xe2\x80\xa6") == std::string::npos,
                   what);
        return;
    }
    if (whole.state() == State::NeedMore) {
        return;
    }

    const Request& r = whole.request();
    FUZZ_CHECK(isToken(r.method), what);
    FUZZ_CHECK(r.minorVersion == 0 || r.minorVersion == 1, what);
    // What was read is what was sent: the request line is in the bytes.
    FUZZ_CHECK(bytes.find(r.method + " " + r.target + " HTTP/1." +
                          std::to_string(r.minorVersion)) != std::string::npos,
               what);
    const size_t mark = r.target.find('?');
    FUZZ_CHECK(r.query == (mark == std::string::npos ? "" : r.target.substr(mark + 1)), what);
    FUZZ_CHECK(r.path.size() <= r.target.size(), what);
    // The path is safe to look up.
    const std::string& p = r.path;
    FUZZ_CHECK(p.starts_with("/") && p.find('\0') == std::string::npos &&
                   p.find('\\') == std::string::npos && p.find("/../") == std::string::npos &&
                   p.find("/./") == std::string::npos && !p.ends_with("/..") &&
                   !p.ends_with("/.") &&
                   std::none_of(p.begin(), p.end(),
                                [](char c) { return (c >= 0 && c < 0x20) || c == 0x7F; }),
               what);
    int hosts = 0;
    for (const auto& [name, value] : r.headers) {
        FUZZ_CHECK(isToken(name) && std::none_of(name.begin(), name.end(),
                                                 [](char c) { return c >= 'A' && c <= 'Z'; }),
                   what);
        FUZZ_CHECK(
            std::none_of(value.begin(), value.end(),
                         [](char c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7F; }) &&
                (value.empty() || (value.front() != ' ' && value.front() != '\t' &&
                                   value.back() != ' ' && value.back() != '\t')),
            what);
        hosts += name == "host";
        FUZZ_CHECK(name != "transfer-encoding", what);
    }
    FUZZ_CHECK(hosts == 1 || (hosts == 0 && r.minorVersion == 0), what);
    FUZZ_CHECK(r.headers.size() <= static_cast<size_t>(limits.headerCount), what);
    const std::string* length = r.header("content-length");
    FUZZ_CHECK(r.body.size() == (length ? std::stoull(*length) : 0) && r.body.size() <= limits.body,
               what);

    // Bytes after the end are not read.
    RequestReader more(limits);
    const std::string longer = bytes + "GET /x HTTP/1.1\r\nHost: b\r\n\r\n";
    more.feed(longer.data(), longer.size());
    FUZZ_CHECK(describe(more) == describe(whole), what + ", with more: " + describe(more));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    uint64_t seed = 0xcbf29ce484222325u; // FNV-1a: the cuts follow from the bytes
    for (unsigned char c : bytes) {
        seed = (seed ^ c) * 0x100000001b3u;
    }
    seed |= 1;

    checkRead(bytes, Limits{}, seed);
    // Small limits, for the fuzzer to reach every one of them.
    Limits small;
    small.requestLine = 48;
    small.headerBytes = 96;
    small.headerCount = 4;
    small.body = 16;
    checkRead(bytes, small, seed);

    // A handler's text in an extra header cannot add lines to the answer.
    vantrelod::http::Response answer;
    answer.status = 303;
    answer.headers = {{"Location", bytes}};
    const std::string out = vantrelod::http::serialize(answer);
    const size_t end = out.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string::npos && end + 4 == out.size(), fuzz::quoted(out));
    const std::string head = out.substr(0, end + 2);
    FUZZ_CHECK(std::count(head.begin(), head.end(), '\n') == 9 &&
                   std::count(head.begin(), head.end(), '\r') == 9 &&
                   head.find('\0') == std::string::npos,
               fuzz::quoted(out));
    return 0;
}
