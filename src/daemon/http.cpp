#include "http.h"

#include <algorithm>
#include <cstdint>

namespace vantrelod::http {

namespace {

bool isTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return isTokenChar(static_cast<unsigned char>(c));
    });
}

// What a path segment may hold as sent (RFC 3986 pchar, '%' checked apart).
bool isPathChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    return std::string_view("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsLower(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

constexpr const char* kBadRequestLine = "malformed request line";
constexpr const char* kBadTarget = "bad request target";

} // namespace

const std::string* Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsLower(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

RequestReader::RequestReader(Limits limits) : m_limits(limits) {}

size_t RequestReader::heldBytes() const {
    size_t held = m_line.size() + m_request.method.size() + m_request.target.size() +
                  m_request.path.size() + m_request.query.size() + m_request.body.size();
    for (const auto& [name, value] : m_request.headers) {
        held += name.size() + value.size();
    }
    return held;
}

RequestReader::State RequestReader::feed(const char* data, size_t size) {
    if (size > 0) {
        m_started = true;
    }
    size_t i = 0;
    while (i < size && m_state == State::NeedMore) {
        if (m_phase == Phase::Body) {
            const size_t n = std::min(size - i, m_bodyLength - m_request.body.size());
            m_request.body.append(data + i, n);
            i += n;
            if (m_request.body.size() == m_bodyLength) {
                m_state = State::Done;
            }
        } else {
            // Byte by byte, so that where the bytes were split never changes
            // which fault is seen first.
            takeLineByte(data[i++]);
        }
    }
    return m_state;
}

void RequestReader::takeLineByte(char c) {
    if (c == '\n') {
        std::string_view line = m_line;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        takeLine(line);
        m_line.clear();
        m_inMethod = true;
        return;
    }
    m_line += c;
    // A CR at the end may still be the line's end: not counted yet.
    const size_t length = m_line.size() - (c == '\r' ? 1 : 0);
    if (m_phase == Phase::RequestLine) {
        if (length > m_limits.requestLine) {
            fail(414, "the request line is too long");
        } else if (m_inMethod && c == ' ') {
            m_inMethod = false;
        } else if (m_inMethod && c != '\r' && !isTokenChar(static_cast<unsigned char>(c))) {
            // Not HTTP (TLS to the plain port, say): answered now, not after the time-out.
            fail(400, kBadRequestLine);
        }
    } else if (m_headerBytes + length > m_limits.headerBytes) {
        fail(431, "the request headers are too large");
    }
}

void RequestReader::takeLine(std::string_view line) {
    if (m_phase == Phase::RequestLine) {
        if (line.empty()) {
            if (++m_emptyLines > kMaxLeadingEmptyLines) {
                fail(400, "too many empty lines before the request");
            }
            return;
        }
        readRequestLine(line);
        m_phase = Phase::Headers;
    } else if (line.empty()) {
        endHeaders();
    } else {
        readHeaderLine(line);
    }
}

void RequestReader::readRequestLine(std::string_view line) {
    const size_t space1 = line.find(' ');
    const size_t space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
    if (space2 == std::string_view::npos || line.find(' ', space2 + 1) != std::string_view::npos) {
        return fail(400, kBadRequestLine);
    }
    const std::string_view method = line.substr(0, space1);
    const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
    const std::string_view version = line.substr(space2 + 1);
    if (!isToken(method)) {
        return fail(400, kBadRequestLine);
    }
    const bool digits = version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' &&
                        version[5] <= '9' && version[6] == '.' && version[7] >= '0' &&
                        version[7] <= '9';
    if (!digits) {
        return fail(400, kBadRequestLine);
    }
    if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) {
        return fail(505, "only HTTP/1.0 and HTTP/1.1 are served here");
    }
    if (target.empty() || target.front() != '/') {
        return fail(400, "the request target must be a path starting with '/'");
    }

    const size_t mark = target.find('?');
    const std::string_view rawPath = target.substr(0, mark);
    const std::string_view query =
        mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    if (!std::all_of(rawPath.begin(), rawPath.end(),
                     [](char c) { return isPathChar(static_cast<unsigned char>(c)); })) {
        return fail(400, kBadTarget);
    }
    // The query is the handler's to read; here only visible ASCII, no fragment.
    if (!std::all_of(query.begin(), query.end(),
                     [](char c) { return c > 0x20 && c < 0x7F && c != '#'; })) {
        return fail(400, kBadTarget);
    }

    std::string path;
    path.reserve(rawPath.size());
    for (size_t i = 0; i < rawPath.size(); ++i) {
        char c = rawPath[i];
        if (c == '%') {
            const int high = i + 2 < rawPath.size() ? hexValue(rawPath[i + 1]) : -1;
            const int low = high < 0 ? -1 : hexValue(rawPath[i + 2]);
            if (low < 0) {
                return fail(400, "bad percent escape in the path");
            }
            c = static_cast<char>(high * 16 + low);
            i += 2;
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F || c == '\\') {
                return fail(400, "control character or backslash in the path");
            }
        }
        path += c;
    }
    // Dot segments, as sent or escaped, would climb out of where a path is
    // looked up.
    for (size_t start = 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string_view segment = std::string_view(path).substr(start, end - start);
        if (segment == "." || segment == "..") {
            return fail(400, "'.' and '..' are not allowed in the path");
        }
        start = end + 1;
    }

    m_request.method = method;
    m_request.target = target;
    m_request.path = std::move(path);
    m_request.query = query;
    m_request.minorVersion = version[7] - '0';
}

void RequestReader::readHeaderLine(std::string_view line) {
    if (m_request.headers.size() >= static_cast<size_t>(std::max(m_limits.headerCount, 0))) {
        return fail(431, "too many request header lines");
    }
    m_headerBytes += line.size();
    if (isBlank(line.front())) {
        return fail(400, "folded header lines are not accepted");
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
        return fail(400, "malformed header line");
    }
    const std::string_view value = line.substr(colon + 1);
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7F; })) {
        return fail(400, "control character in a header value");
    }
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), lower);
    m_request.headers.emplace_back(std::move(name), trimBlanks(value));
}

void RequestReader::endHeaders() {
    int hosts = 0;
    bool transferEncoding = false;
    bool hasLength = false;
    bool badLength = false;
    uint64_t length = 0;
    for (const auto& [name, value] : m_request.headers) {
        if (name == "host") {
            ++hosts;
        } else if (name == "transfer-encoding") {
            transferEncoding = true;
        } else if (name == "content-length") {
            // Digits only: no sign, no list, nothing a second reader could take otherwise.
            const bool digits = !value.empty() && value.size() <= 10 &&
                                std::all_of(value.begin(), value.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
            if (!digits) {
                badLength = true;
                continue;
            }
            uint64_t n = 0;
            for (char c : value) {
                n = n * 10 + static_cast<uint64_t>(c - '0');
            }
            badLength = badLength || (hasLength && n != length);
            hasLength = true;
            length = n;
        }
    }
    if (hosts > 1 || (hosts == 0 && m_request.minorVersion == 1)) {
        return fail(400, "a request needs exactly one Host header");
    }
    if (transferEncoding) {
        return fail(501, "Transfer-Encoding is not supported; send Content-Length");
    }
    if (badLength) {
        return fail(400, "bad Content-Length");
    }
    if (length > m_limits.body) {
        return fail(413, "the request body is too large");
    }
    m_bodyLength = static_cast<size_t>(length);
    m_phase = Phase::Body;
    if (m_bodyLength == 0) {
        m_state = State::Done;
    }
}

void RequestReader::fail(int status, const char* text) {
    m_state = State::Failed;
    m_errorStatus = status;
    m_errorText = text;
    m_line.clear();
    m_request = Request();
}

std::string reasonPhrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Content";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "";
    }
}

std::string serialize(const Response& response, bool head) {
    const int status = response.status;
    // These never carry content, and a length would tell the client to wait for some.
    const bool content = status >= 200 && status != 204 && status != 304;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    bool ownCacheControl = false;
    for (const auto& [name, value] : response.headers) {
        if (!isToken(name)) {
            continue;
        }
        ownCacheControl = ownCacheControl || equalsLower(name, "cache-control");
        out += name;
        out += ": ";
        for (char c : value) {
            out += (c >= 0 && c < 0x20 && c != '\t') || c == 0x7F ? ' ' : c;
        }
        out += "\r\n";
    }
    if (!response.contentType.empty()) {
        out += "Content-Type: " + response.contentType + "\r\n";
    }
    if (content) {
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    out += "Connection: close\r\n"
           "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
           "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'self'; "
           "frame-ancestors 'none'\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "X-Frame-Options: DENY\r\n";
    if (!ownCacheControl) {
        out += "Cache-Control: no-store\r\n";
    }
    out += "\r\n";
    if (content && !head) {
        out += response.body;
    }
    return out;
}

} // namespace vantrelod::http
