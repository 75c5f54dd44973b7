// The web server's request reader and answer writer: what outside bytes
// become, what is refused with which status, and the answer's exact bytes.
#include "daemon/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vantrelod::http::Limits;
using vantrelod::http::Request;
using vantrelod::http::RequestReader;
using vantrelod::http::Response;
using State = RequestReader::State;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::string_literals;

// Bytes as a C literal shows them, for failure messages.
std::string shown(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

struct Outcome {
    State state = State::NeedMore;
    int status = 0;
    std::string text;
    Request request;
};

// Reads bytes fed in pieces of at most chunk bytes; the first piece may be cut
// at first instead.
Outcome readIn(std::string_view bytes, Limits limits, size_t chunk, size_t first = 0) {
    RequestReader reader(limits);
    size_t at = 0;
    if (first > 0) {
        reader.feed(bytes.data(), first);
        at = first;
    }
    while (at < bytes.size()) {
        const size_t n = std::min(chunk, bytes.size() - at);
        reader.feed(bytes.data() + at, n);
        at += n;
    }
    Outcome out{reader.state(), reader.errorStatus(), reader.errorText(), {}};
    if (reader.state() == State::Done) {
        out.request = reader.request();
    }
    return out;
}

void expectSame(const Outcome& a, const Outcome& b, const std::string& what) {
    EXPECT_EQ(a.state, b.state) << what;
    EXPECT_EQ(a.status, b.status) << what;
    EXPECT_EQ(a.text, b.text) << what;
    EXPECT_EQ(a.request.method, b.request.method) << what;
    EXPECT_EQ(a.request.target, b.request.target) << what;
    EXPECT_EQ(a.request.path, b.request.path) << what;
    EXPECT_EQ(a.request.query, b.request.query) << what;
    EXPECT_EQ(a.request.minorVersion, b.request.minorVersion) << what;
    EXPECT_EQ(a.request.headers, b.request.headers) << what;
    EXPECT_EQ(a.request.body, b.request.body) << what;
}

// The outcome of bytes fed whole, checked to be the same however they are
// split: byte by byte, and in two pieces cut at every place.
Outcome read(std::string_view bytes, Limits limits = {}) {
    const Outcome whole = readIn(bytes, limits, bytes.size() + 1);
    expectSame(readIn(bytes, limits, 1), whole, "byte by byte: " + shown(bytes));
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        expectSame(readIn(bytes, limits, bytes.size(), cut), whole,
                   "cut at " + std::to_string(cut) + ": " + shown(bytes));
    }
    return whole;
}

bool printableLine(const std::string& s) {
    return !s.empty() && s.size() <= 120 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

TEST(HttpRequests, AcceptedRequestsReadAsSent) {
    struct Case {
        std::string bytes;
        const char* method;
        const char* target;
        std::string path;
        const char* query;
        int minor;
        Headers headers;
        std::string body = "";
    };
    const Headers hostA = {{"host", "a"}};
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", "/", "", 1, hostA},
        // Bare LF ends lines too, mixed or not.
        {"GET /api/status HTTP/1.1\nHost: 127.0.0.1:8080\n\n",
         "GET",
         "/api/status",
         "/api/status",
         "",
         1,
         {{"host", "127.0.0.1:8080"}}},
        {"GET / HTTP/1.1\r\nHost: a\n\r\n", "GET", "/", "/", "", 1, hostA},
        // HTTP/1.0 needs no Host.
        {"GET /style.css HTTP/1.0\r\n\r\n", "GET", "/style.css", "/style.css", "", 0, {}},
        {"HEAD /app.js HTTP/1.0\r\nHost: a\r\n\r\n", "HEAD", "/app.js", "/app.js", "", 0, hostA},
        // A few empty lines ahead of the request are skipped.
        {"\r\n\n\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", "/", "", 1, hostA},
        // Methods are the handler's to judge, as sent.
        {"PATCH / HTTP/1.1\r\nHost: a\r\n\r\n", "PATCH", "/", "/", "", 1, hostA},
        {"get / HTTP/1.1\r\nHost: a\r\n\r\n", "get", "/", "/", "", 1, hostA},
        // The path decoded, '+' kept; the query as sent.
        {"GET /a%20b/c+d?x=1&y=%20+z/?w HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
         "/a%20b/c+d?x=1&y=%20+z/?w", "/a b/c+d", "x=1&y=%20+z/?w", 1, hostA},
        {"GET /?x=%zz HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/?x=%zz", "/", "x=%zz", 1, hostA},
        {"GET /? HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/?", "/", "", 1, hostA},
        {"GET /%E7%AC%AC%e4%b8%80 HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/%E7%AC%AC%e4%b8%80",
         "/\xe7\xac\xac\xe4\xb8\x80", "", 1, hostA},
        {"GET /api%2Fstatus HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/api%2Fstatus", "/api/status", "",
         1, hostA},
        // Dots that are not a whole segment are names like any other.
        {"GET /.well-known/a..b/.../c. HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
         "/.well-known/a..b/.../c.", "/.well-known/a..b/.../c.", "", 1, hostA},
        {"GET //a/:@!$&'()*,;=~_- HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "//a/:@!$&'()*,;=~_-",
         "//a/:@!$&'()*,;=~_-", "", 1, hostA},
        // Names lower-case, values trimmed of blanks, inner tabs and UTF-8 kept.
        {"GET / HTTP/1.1\r\nHOST:a\r\nX-CSRF-Token: \t t o k \t\r\nX-Empty:\r\nX-Name: "
         "\xe7\xac\xac\r\n\r\n",
         "GET",
         "/",
         "/",
         "",
         1,
         {{"host", "a"}, {"x-csrf-token", "t o k"}, {"x-empty", ""}, {"x-name", "\xe7\xac\xac"}}},
        // The body by Content-Length, and nothing after it.
        {"POST /api/login HTTP/1.1\r\nHost: a\r\nContent-Length: 13\r\n\r\n{\"user\":\"a\"}\n",
         "POST",
         "/api/login",
         "/api/login",
         "",
         1,
         {{"host", "a"}, {"content-length", "13"}},
         "{\"user\":\"a\"}\n"},
        {"PUT /s HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nabGET /b "
         "HTTP/1.1\r\n",
         "PUT",
         "/s",
         "/s",
         "",
         1,
         {{"host", "a"}, {"content-length", "2"}, {"content-length", "2"}},
         "ab"},
        {"POST /s HTTP/1.1\r\nHost: a\r\nContent-Length: 003\r\n\r\n\0\r\n"s,
         "POST",
         "/s",
         "/s",
         "",
         1,
         {{"host", "a"}, {"content-length", "003"}},
         std::string("\0\r\n", 3)},
        {"POST /api/logout HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\nxyz",
         "POST",
         "/api/logout",
         "/api/logout",
         "",
         1,
         {{"host", "a"}, {"content-length", "0"}}},
        // A second request on the connection is not read.
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", "/", "",
         1, hostA},
    };
    for (const Case& c : cases) {
        const Outcome out = read(c.bytes);
        ASSERT_EQ(out.state, State::Done)
            << shown(c.bytes) << ": " << out.status << " " << out.text;
        EXPECT_EQ(out.request.method, c.method) << shown(c.bytes);
        EXPECT_EQ(out.request.target, c.target) << shown(c.bytes);
        EXPECT_EQ(out.request.path, c.path) << shown(c.bytes);
        EXPECT_EQ(out.request.query, c.query) << shown(c.bytes);
        EXPECT_EQ(out.request.minorVersion, c.minor) << shown(c.bytes);
        EXPECT_EQ(out.request.headers, c.headers) << shown(c.bytes);
        EXPECT_EQ(out.request.body, c.body) << shown(c.bytes);
    }
}

TEST(HttpRequests, RefusedRequestsGetTheirStatusAndAShortPlainReason) {
    struct Case {
        std::string bytes;
        int status;
    };
    const std::string host = "Host: a\r\n";
    const Case cases[] = {
        // The request line.
        {"GET  / HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET / HTTP/1.1 \r\n" + host + "\r\n", 400},
        {" GET / HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a b HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET\t/ HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /\r\n\r\n", 400},
        {"GET\r\n\r\n", 400},
        {"G(T / HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET / http/1.1\r\n" + host + "\r\n", 400},
        {"GET / HTTP/1\r\n" + host + "\r\n", 400},
        {"GET / HTTP/11.1\r\n" + host + "\r\n", 400},
        {"GET / HTTP/1.1\r\r\n" + host + "\r\n", 400},
        {"GET / HTTP/1.1\rHost: a\r\n\r\n", 400},
        {"GET http://a/ HTTP/1.1\r\n" + host + "\r\n", 400},
        {"OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 400},
        {"CONNECT a:443 HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET a HTTP/1.1\r\n" + host + "\r\n", 400},
        // Not HTTP at all: a TLS hello sends no line end, and is refused all the same.
        {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s, 400},
        {"GET\0/ HTTP/1.1\r\n"s, 400},
        {"\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n" + host + "\r\n", 400},
        {"\r\r\nGET / HTTP/1.1\r\n" + host + "\r\n", 400},
        // Versions.
        {"GET / HTTP/2.0\r\n" + host + "\r\n", 505},
        {"GET / HTTP/0.9\r\n" + host + "\r\n", 505},
        {"GET / HTTP/1.2\r\n" + host + "\r\n", 505},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
        // The path.
        {"GET /a%00b HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a%0a HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a%7F HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a%zz HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a%4 HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a% HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a%%41 HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a%5cb HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a\\b HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a\x01 HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a\x7f HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /\xe7\xac\xac HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a#b HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a<b> HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /.. HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /. HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a/../b HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a/./b HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a/..?x HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /%2e%2e/etc/passwd HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a/%2E HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a/.%2e/ HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a%2f..%2fb HTTP/1.1\r\n" + host + "\r\n", 400},
        // The query: visible ASCII, no fragment.
        {"GET /?x#y HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /?x\x01 HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /?\xe7\xac\xac HTTP/1.1\r\n" + host + "\r\n", 400},
        // Header lines.
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + ": a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + "X(y): 1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + "X\xe7: 1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + "X: 1\r\n folded\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + "X: 1\r\n\tfolded\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n Host: a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\x01"
         "b\r\n\r\n",
         400},
        {"GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n"s, 400},
        {"GET / HTTP/1.1\r\n" + host + "\r\r\n", 400},
        // Host: exactly one in HTTP/1.1, never two.
        {"GET / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        // Content-Length: digits only, one value, at most ten digits.
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: +5\r\n\r\n12345", 400},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 0x5\r\n\r\n12345", 400},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 5, 5\r\n\r\n12345", 400},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 5 5\r\n\r\n12345", 400},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 00000000001\r\n\r\n1", 400},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n123456",
         400},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: x\r\n\r\n12345", 400},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 9999999999\r\n\r\n", 413},
        // No chunked bodies, nor any other coding.
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\n" + host +
             "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         501},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: identity\r\n\r\n", 501},
    };
    for (const Case& c : cases) {
        const Outcome out = read(c.bytes);
        EXPECT_EQ(out.state, State::Failed) << shown(c.bytes);
        EXPECT_EQ(out.status, c.status) << shown(c.bytes) << ": " << out.text;
        EXPECT_TRUE(printableLine(out.text)) << shown(c.bytes) << ": " << out.text;
    }
}

// What a client sent never comes back in the reason: it could be a script
// for a page that shows the answer.
TEST(HttpRequests, ReasonsNeverEchoTheClient) {
    const std::string evil = "%3Cscript%3E";
    const std::string cases[] = {
        "G<script> / HTTP/1.1\r\n\r\n",
        "GET /" + evil + "/../ HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /" + evil + "%00 HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /" + evil + " HTTP/<script>\r\nHost: a\r\n\r\n",
        "GET /" + evil + " HTTP/1.1\r\n<script>: 1\r\n\r\n",
        "GET /" + evil + " HTTP/1.1\r\nHost: <script>\x01\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: <script>\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: <script>\r\n\r\n",
    };
    for (const std::string& bytes : cases) {
        const Outcome out = read(bytes);
        ASSERT_EQ(out.state, State::Failed) << shown(bytes);
        EXPECT_EQ(out.text.find("script"), std::string::npos) << out.text;
        EXPECT_TRUE(printableLine(out.text)) << out.text;
    }
}

// A request of n bytes in the request line, header lines or body.
std::string requestLineOf(size_t n) {
    const std::string head = "GET /", tail = " HTTP/1.1";
    return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

// count header lines of total bytes (without line ends), Host the first.
std::string headerLinesOf(int count, size_t total) {
    std::string lines = "Host: a\r\n";
    size_t left = total - 7;
    for (int i = 1; i < count; ++i) {
        const size_t n = i + 1 == count ? left : std::min<size_t>(left, 4 + left / (count - i));
        lines += "X:" + std::string(n - 2, 'v') + "\r\n";
        left -= n;
    }
    return lines;
}

TEST(HttpRequests, SizesAreTakenUpToTheLimitAndRefusedOneBeyond) {
    const Limits standard;
    Limits small;
    small.requestLine = 40;
    small.headerBytes = 100;
    small.headerCount = 5;
    small.body = 10;
    for (const Limits& limits : {standard, small}) {
        const size_t l = limits.requestLine, h = limits.headerBytes, b = limits.body;
        const int n = limits.headerCount;
        const std::string hosted = "Host: a\r\n";
        struct Case {
            std::string bytes;
            int status; // 0: read
        };
        const Case cases[] = {
            {requestLineOf(l) + "\r\n" + hosted + "\r\n", 0},
            {requestLineOf(l) + "\n" + hosted + "\r\n", 0},
            {requestLineOf(l + 1) + "\r\n" + hosted + "\r\n", 414},
            {requestLineOf(l + 1) + "\n" + hosted + "\r\n", 414},
            {"\r\n" + requestLineOf(l) + "\r\n" + hosted + "\r\n", 0},
            {"GET / HTTP/1.1\r\n" + headerLinesOf(2, h) + "\r\n", 0},
            {"GET / HTTP/1.1\n" + headerLinesOf(n, h) + "\n", 0},
            {"GET / HTTP/1.1\r\n" + headerLinesOf(2, h + 1) + "\r\n", 431},
            {"GET / HTTP/1.1\r\n" + headerLinesOf(n, h + 1) + "\r\n", 431},
            {"GET / HTTP/1.1\r\n" + headerLinesOf(n + 1, h) + "\r\n", 431},
            {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(b) + "\r\n\r\n" +
                 std::string(b, 'x'),
             0},
            {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(b + 1) + "\r\n\r\n" +
                 std::string(b + 1, 'x'),
             413},
        };
        for (const Case& c : cases) {
            const Outcome out = readIn(c.bytes, limits, 1);
            expectSame(readIn(c.bytes, limits, c.bytes.size()), out, shown(c.bytes));
            if (c.status == 0) {
                EXPECT_EQ(out.state, State::Done) << out.status << " " << shown(c.bytes);
            } else {
                EXPECT_EQ(out.status, c.status) << shown(c.bytes);
            }
        }
    }
}

// However long a client goes on, the reader fails once a limit is passed and
// keeps no more than the limits allow in the meantime.
TEST(HttpRequests, EndlessInputIsRefusedWithinTheLimits) {
    Limits limits;
    limits.headerCount = 1 << 20; // for the bytes to be what runs out
    const size_t bound = 2 * limits.requestLine + limits.headerBytes + limits.body + 2;
    struct Case {
        std::string start;
        std::string repeated;
        int status;
    };
    const Case cases[] = {
        {"", "a", 414},
        {"GET /", "a", 414},
        {"GET / HTTP/1.1\r\nX: ", "v", 431},
        {"GET / HTTP/1.1\r\n", "X: v\r\n", 431},
        {"GET / HTTP/1.1\r\n", "\r", 431},
    };
    for (const Case& c : cases) {
        RequestReader reader(limits);
        reader.feed(c.start.data(), c.start.size());
        std::string piece;
        while (piece.size() < 1000) {
            piece += c.repeated;
        }
        size_t fed = c.start.size();
        while (reader.state() == State::NeedMore && fed < (1u << 20)) {
            reader.feed(piece.data(), piece.size());
            fed += piece.size();
            ASSERT_LE(reader.heldBytes(), bound) << shown(c.start + c.repeated) << " at " << fed;
        }
        EXPECT_EQ(reader.errorStatus(), c.status) << shown(c.start + c.repeated);
        // Soon after: line ends are not counted, so a little later than the limits' sum.
        EXPECT_LE(fed, 2 * (limits.requestLine + limits.headerBytes) + piece.size())
            << shown(c.repeated);
    }
    // A body beyond the limit is refused before any of it comes.
    RequestReader reader;
    const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 65537\r\n\r\n";
    EXPECT_EQ(reader.feed(head.data(), head.size()), State::Failed);
    EXPECT_EQ(reader.errorStatus(), 413);
}

TEST(HttpRequests, NothingIsReadAfterTheEnd) {
    const std::string request = "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok";
    const std::string more = "GET /b HTTP/1.1\r\nHost: a\r\n\r\nplus garbage \x01\x02";
    RequestReader alone;
    EXPECT_FALSE(alone.started());
    EXPECT_EQ(alone.feed(nullptr, 0), State::NeedMore);
    EXPECT_FALSE(alone.started());
    EXPECT_EQ(alone.feed("\r\n", 2), State::NeedMore);
    EXPECT_TRUE(alone.started());
    EXPECT_EQ(alone.feed(request.data(), request.size()), State::Done);
    const size_t held = alone.heldBytes();
    EXPECT_EQ(alone.feed(more.data(), more.size()), State::Done);
    EXPECT_EQ(alone.heldBytes(), held);
    EXPECT_EQ(alone.request().path, "/a");
    EXPECT_EQ(alone.request().body, "ok");

    // Bytes after the end in the same piece are dropped as well.
    RequestReader pipelined;
    const std::string both = request + more;
    EXPECT_EQ(pipelined.feed(both.data(), both.size()), State::Done);
    EXPECT_EQ(pipelined.heldBytes(), held);
    EXPECT_EQ(pipelined.request().body, "ok");

    RequestReader failed;
    EXPECT_EQ(failed.feed("GET / HTTP/3.0\r\n", 16), State::Failed);
    EXPECT_EQ(failed.feed(request.data(), request.size()), State::Failed);
    EXPECT_EQ(failed.errorStatus(), 505);
}

TEST(HttpRequests, HeaderFindsTheFirstOfAName) {
    const std::string bytes = "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\nx-a: 2\r\n\r\n";
    RequestReader reader;
    ASSERT_EQ(reader.feed(bytes.data(), bytes.size()), State::Done);
    const Request& r = reader.request();
    ASSERT_NE(r.header("x-a"), nullptr);
    EXPECT_EQ(*r.header("x-a"), "1");
    ASSERT_NE(r.header("Host"), nullptr);
    EXPECT_EQ(*r.header("Host"), "a");
    EXPECT_EQ(r.header("x"), nullptr);
    EXPECT_EQ(r.header("x-a:"), nullptr);
}

constexpr const char* kSecurityHeaders =
    "Connection: close\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Frame-Options: DENY\r\n";

TEST(HttpAnswers, SerializeWritesTheWholeAnswer) {
    Response login;
    login.contentType = "application/json; charset=utf-8";
    login.body = "{\"user\":\"ann\"}";
    login.headers = {{"Set-Cookie", "vantrelo_session=abc; Path=/; HttpOnly; SameSite=Strict"}};
    EXPECT_EQ(vantrelod::http::serialize(login),
              "HTTP/1.1 200 OK\r\n"
              "Set-Cookie: vantrelo_session=abc; Path=/; HttpOnly; SameSite=Strict\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 14\r\n" +
                  std::string(kSecurityHeaders) +
                  "Cache-Control: no-store\r\n"
                  "\r\n"
                  "{\"user\":\"ann\"}");

    // HEAD: the length of what GET would send, without it.
    Response page;
    page.status = 404;
    page.contentType = "text/plain; charset=utf-8";
    page.body = "not here\n";
    page.headers = {{"Cache-Control", "max-age=60"}};
    EXPECT_EQ(vantrelod::http::serialize(page, true), "HTTP/1.1 404 Not Found\r\n"
                                                      "Cache-Control: max-age=60\r\n"
                                                      "Content-Type: text/plain; charset=utf-8\r\n"
                                                      "Content-Length: 9\r\n" +
                                                          std::string(kSecurityHeaders) + "\r\n");

    Response empty;
    empty.status = 204;
    empty.body = "dropped";
    EXPECT_EQ(vantrelod::http::serialize(empty), "HTTP/1.1 204 No Content\r\n" +
                                                     std::string(kSecurityHeaders) +
                                                     "Cache-Control: no-store\r\n\r\n");

    Response tooMany;
    tooMany.status = 429;
    tooMany.headers = {{"Retry-After", "30"}};
    EXPECT_EQ(vantrelod::http::serialize(tooMany), "HTTP/1.1 429 Too Many Requests\r\n"
                                                   "Retry-After: 30\r\n"
                                                   "Content-Length: 0\r\n" +
                                                       std::string(kSecurityHeaders) +
                                                       "Cache-Control: no-store\r\n\r\n");
}

// An extra header cannot add lines of its own to the answer, whatever it holds.
TEST(HttpAnswers, ExtraHeadersNeverSplitTheAnswer) {
    Response r;
    r.status = 303;
    r.headers = {{"Location", "/a\r\nSet-Cookie: x=1\r\n\r\n<script>"},
                 {"Bad Name", "1"},
                 {"X-Split\r\nSet-Cookie", "2"},
                 {"", "3"},
                 {"X-Tab", "a\tb\x7f\0"s}};
    EXPECT_EQ(vantrelod::http::serialize(r), "HTTP/1.1 303 See Other\r\n"
                                             "Location: /a  Set-Cookie: x=1    <script>\r\n"
                                             "X-Tab: a\tb  \r\n"
                                             "Content-Length: 0\r\n" +
                                                 std::string(kSecurityHeaders) +
                                                 "Cache-Control: no-store\r\n\r\n");
}

TEST(HttpAnswers, ReasonPhrases) {
    const std::pair<int, const char*> cases[] = {
        {200, "OK"},
        {204, "No Content"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {408, "Request Timeout"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {501, "Not Implemented"},
        {503, "Service Unavailable"},
        {505, "HTTP Version Not Supported"},
        {299, ""},
    };
    for (const auto& [status, phrase] : cases) {
        EXPECT_EQ(vantrelod::http::reasonPhrase(status), phrase) << status;
    }
}

} // namespace
