// The web server's HTTP/1.1 side without sockets: a reader that takes one
// request from a connection's bytes, strictly and within fixed sizes, and the
// writer of the one answer that follows (then the connection closes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrelod::http {

struct Limits {
    size_t requestLine = 2048; // without its line end; 414 beyond
    size_t headerBytes = 8192; // all header lines together, without line ends; 431 beyond
    int headerCount = 64;      // 431 beyond
    size_t body = 65536;       // 413 beyond (by Content-Length, before reading it)
};

struct Request {
    std::string method;   // "GET", as sent (token chars only)
    std::string target;   // the raw request-target
    std::string path;     // percent-decoded, without the query; starts with '/'
    std::string query;    // raw text after '?', may be empty
    int minorVersion = 1; // HTTP/1.0 or HTTP/1.1
    std::vector<std::pair<std::string, std::string>> headers; // names lower-case, values trimmed
    std::string body;

    // The first header of that name (any case), or nullptr.
    const std::string* header(std::string_view name) const;
};

class RequestReader {
public:
    enum class State { NeedMore, Done, Failed };

    // Empty lines a client may send ahead of its request line.
    static constexpr int kMaxLeadingEmptyLines = 4;

    explicit RequestReader(Limits limits = {});

    // Feeds the next bytes from the connection. Once Done or Failed, further
    // bytes are ignored; so are bytes after the request's end (one request
    // per connection).
    State feed(const char* data, size_t size);
    State state() const { return m_state; }
    const Request& request() const { return m_request; } // valid when Done
    int errorStatus() const { return m_errorStatus; } // when Failed: 400, 413, 414, 431, 501, 505
    // When Failed: one short printable English line for the client; never
    // any of its bytes.
    const std::string& errorText() const { return m_errorText; }
    // Whether any byte has come (a connection that sent nothing may be
    // closed quietly).
    bool started() const { return m_started; }
    // The bytes this reader keeps (the line being read and the request so
    // far); bounded by the limits, however the bytes were split.
    size_t heldBytes() const;

private:
    enum class Phase { RequestLine, Headers, Body };

    void takeLineByte(char c);
    void takeLine(std::string_view line);
    void readRequestLine(std::string_view line);
    void readHeaderLine(std::string_view line);
    void endHeaders();
    void fail(int status, const char* text);

    Limits m_limits;
    State m_state = State::NeedMore;
    Phase m_phase = Phase::RequestLine;
    std::string m_line;       // the line being read, up to its LF
    bool m_inMethod = true;   // no space yet on the request line
    int m_emptyLines = 0;     // ahead of the request line
    size_t m_headerBytes = 0; // of the header lines read so far
    size_t m_bodyLength = 0;  // by Content-Length
    Request m_request;
    int m_errorStatus = 0;
    std::string m_errorText;
    bool m_started = false;
};

struct Response {
    int status = 200;
    std::string contentType; // empty: no body type (e.g. 204)
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // extra: Set-Cookie, Retry-After ...
};

// "OK", "Not Found", "Unprocessable Content" (422) ...; empty for a status
// without one here.
std::string reasonPhrase(int status);

// The whole answer: status line HTTP/1.1, the extra headers, Content-Type,
// Content-Length, Connection: close and the security headers (Cache-Control:
// no-store unless the extra headers give one); the body unless head. 1xx, 204
// and 304 carry neither Content-Length nor body. A line break or other
// control character in an extra header's value becomes a space, and an extra
// header whose name is not a token is left out: an answer's header lines are
// never split.
std::string serialize(const Response& response, bool head = false);

} // namespace vantrelod::http
