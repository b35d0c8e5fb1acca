/*
 * Turns received bytes into a checked request, refusing bad input by throwing from refuse. While a
 * head is incomplete, find_head_end returns none and check_partial_head tells whether waiting is
 * still worthwhile; once it is complete, parse_request_head splits it and settles how the body is
 * framed. That result is either a content length or the chunked flag, and a chunked body then goes
 * through ChunkedDecoder, the one piece here that keeps state between calls. The remaining
 * functions decode queries and JSON bodies and compare names without regard to ASCII case.
 */
#include "engine/http_parser.hpp"
#include "util/json_read.hpp"

#include <algorithm>
#include <vector>

namespace quillet {

namespace {

// Independent of the locale; bytes from 0x80 up come back unchanged. The unsigned result gives
// CaseLess one byte order whether char is signed or not.
unsigned char ascii_lower(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_istarts_with(a, b);
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
    return true;
}

// Names differing only in case are equivalent keys, so equal_range("Content-Length") also finds
// "content-length".
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char x, char y) { return ascii_lower(x) < ascii_lower(y); });
}

namespace {

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower: 'A' 0x41 becomes 0x61. The neighbours stay
    // outside the range, as '@' becomes '`' and '[' becomes '{'.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(),
                                      [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Strips spaces and tabs only; other control characters stay in place for the caller's checks to
// find.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Calls `f` with each trimmed, non-empty element of a comma-separated header value.
template <class F>
void for_each_element(std::string_view value, F&& f) {
    while (true) {
        const std::size_t comma = value.find(',');
        std::string_view item = trim(value.substr(0, comma));
        if (!item.empty()) f(item);
        // Must come before the remove_prefix: with npos, comma + 1 wraps to 0 and the loop would
        // never end. "a,,b" yields a and b.
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
}

// compare accepts i equal to the size, so input made of blank lines alone ends cleanly. A lone
// '\r' at the end is not skipped, as its '\n' may still arrive.
std::size_t skip_blank_lines(std::string_view s) {
    std::size_t i = 0;
    while (true) {
        if (s.compare(i, 2, "\r\n") == 0) i += 2;
        else if (s.compare(i, 1, "\n") == 0) i += 1;
        else return i;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void refuse(int status, const std::string& message) { throw HttpParseError(status, message); }

// The value of every Content-Length header must be the same number.
std::optional<std::size_t> content_length_of(const WebHeaders& headers, const HttpLimits& limits) {
    std::optional<std::string> seen;  // digits without leading zeros
    auto range = headers.equal_range("Content-Length");
    for (auto it = range.first; it != range.second; ++it) {
        bool any = false;
        for_each_element(it->second, [&](std::string_view item) {
            any = true;
            if (!std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; }))
                refuse(400, "Invalid Content-Length");
            // Dropping leading zeros makes "5" and "05" agree. For "000" the search gives npos,
            // min caps it at the size, and the empty text left over means zero.
            item.remove_prefix(std::min(item.find_first_not_of('0'), item.size()));
            if (seen && *seen != item) refuse(400, "Conflicting Content-Length headers");
            seen = std::string(item);
        });
        // A header holding nothing but commas or blanks is refused rather than treated as absent.
        if (!any) refuse(400, "Invalid Content-Length");
    }
    if (!seen) return std::nullopt;
    // At most 15 digits reach stoull, so the conversion cannot overflow.
    if (seen->size() > 15) refuse(413, "Request body too large");
    const std::size_t length = seen->empty() ? 0 : std::stoull(*seen);
    if (length > limits.max_body_bytes) refuse(413, "Request body too large");
    return length;
}

}  // namespace

std::optional<std::size_t> find_head_end(std::string_view buffer) {
    // Without this skip, blank lines ahead of the request line would be taken for the end of the
    // head.
    std::size_t pos = skip_blank_lines(buffer);
    while ((pos = buffer.find('\n', pos)) != std::string_view::npos) {
        if (buffer.compare(pos + 1, 1, "\n") == 0) return pos + 2;
        // For "GET / HTTP/1.1\r\n\r\n" the first '\n' is at 15, so the result is 18, the full
        // length.
        if (buffer.compare(pos + 1, 2, "\r\n") == 0) return pos + 3;
        ++pos;
    }
    return std::nullopt;
}

void check_partial_head(std::string_view partial, const HttpLimits& limits) {
    const std::string_view rest = partial.substr(skip_blank_lines(partial));
    const std::size_t line_end = rest.find('\n');
    // Tested before the total size, so an overlong request line gets 414 and not 431. With no '\n'
    // yet, all that has arrived counts as the line.
    if ((line_end == std::string_view::npos ? rest.size() : line_end) > limits.max_request_line)
        refuse(414, "Request line too long");
    if (partial.size() > limits.max_head_bytes) refuse(431, "Request head too large");
    // The extra one is the request line's own '\n': with a limit of 100, 101 line ends pass and
    // 102 are refused.
    if (static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) > limits.max_headers + 1)
        refuse(431, "Too many request headers");
}

RequestHead parse_request_head(std::string_view head, const HttpLimits& limits) {
    if (head.size() > limits.max_head_bytes) {
        // This call does not return: the slice is one byte over max_head_bytes, so it raises 431,
        // or 414 when the request line alone is too long.
        check_partial_head(head.substr(0, limits.max_head_bytes + 1), limits);
    }
    head.remove_prefix(skip_blank_lines(head));
    RequestHead out;

    // Consumes one line from head and strips its "\n" or "\r\n". Any other '\r' is refused, so no
    // line can hide a second one inside it.
    auto next_line = [&head]() -> std::string_view {
        const std::size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos) refuse(400, "Stray carriage return");
        return line;
    };

    // Request line: METHOD SP target SP version.
    const std::string_view line = next_line();
    if (line.size() > limits.max_request_line) refuse(414, "Request line too long");
    const std::size_t sp1 = line.find(' ');
    // Exactly two spaces are required. In "GET /a HTTP/1.1" they are at 3 and 6, giving a target
    // of 6 - 3 - 1 = 2 characters. A missing first space carries npos into sp2.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        refuse(400, "Malformed request line");
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method) || method.size() > 32) refuse(400, "Malformed method");

    // The length test comes first and makes the indexes up to 7 valid.
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
        refuse(400, "Malformed HTTP version");
    if (version[5] != '1') refuse(505, "HTTP version not supported");
    // Any minor version other than 0 is handled as 1.1.
    out.version = version[7] == '0' ? "HTTP/1.0" : "HTTP/1.1";

    if (target.empty() || !(target[0] == '/' || (target == "*" && method == "OPTIONS")))
        refuse(400, "Malformed request target");
    for (char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) refuse(400, "Malformed request target");
    }
    out.method = std::string(method);
    out.target = std::string(target);
    const std::size_t q = target.find('?');
    // The split at '?' comes before decoding, so an encoded "%3F" stays in the path. "/a%20b?x=1"
    // gives the path "/a b" and the query "x=1"; a '+' in the path is kept.
    out.path = url_decode(target.substr(0, q), false);
    // Looks at the decoded path, because "%00" passes the raw check above.
    if (out.path.find('\0') != std::string::npos) refuse(400, "Malformed request target");
    if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));

    // Header fields.
    std::size_t count = 0;
    while (!head.empty()) {
        const std::string_view field = next_line();
        if (field.empty()) break;  // the blank line that ends the head
        if (++count > limits.max_headers) refuse(431, "Too many request headers");
        if (field[0] == ' ' || field[0] == '\t') refuse(400, "Folded header line");
        const std::size_t colon = field.find(':');
        // A name must be a non-empty token, so a space before the colon, as in "Host : x", is
        // refused too.
        if (colon == std::string_view::npos || !is_token(field.substr(0, colon)))
            refuse(400, "Malformed header line");
        const std::string_view value = trim(field.substr(colon + 1));
        for (char c : value) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && u != '\t') || u == 0x7f) refuse(400, "Control character in a header");
        }
        // The multimap keeps repeated headers, which the duplicate and conflict checks below
        // depend on.
        out.headers.emplace(std::string(field.substr(0, colon)), std::string(value));
    }

    if (out.headers.count("Host") > 1) refuse(400, "More than one Host header");

    bool close = false, keep_alive = false;
    auto connection = out.headers.equal_range("Connection");
    for (auto it = connection.first; it != connection.second; ++it)
        for_each_element(it->second, [&](std::string_view item) {
            if (ascii_iequals(item, "close")) close = true;
            if (ascii_iequals(item, "keep-alive")) keep_alive = true;
        });
    // "close" wins over "keep-alive" when both are sent. HTTP/1.1 stays open by default, HTTP/1.0
    // only on request.
    out.keep_alive = !close && (out.version == "HTTP/1.1" || keep_alive);

    auto expect = out.headers.equal_range("Expect");
    for (auto it = expect.first; it != expect.second; ++it) {
        if (!ascii_iequals(trim(it->second), "100-continue")) refuse(417, "Unsupported expectation");
        out.expect_continue = true;
    }

    // These views point into the values stored in out.headers, which does not change while they
    // are in use.
    std::vector<std::string_view> codings;
    auto te = out.headers.equal_range("Transfer-Encoding");
    for (auto it = te.first; it != te.second; ++it)
        for_each_element(it->second, [&](std::string_view item) { codings.push_back(item); });
    if (te.first != te.second) {
        // Two framings could disagree on where the body ends and the next request begins, so the
        // pair is refused whatever the values are.
        if (out.headers.count("Content-Length")) refuse(400, "Both Content-Length and Transfer-Encoding");
        if (out.version == "HTTP/1.0") refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
        // "chunked" must come last to mark the end of the body: "chunked, gzip" gets 400 here,
        // while "gzip, chunked" goes on to the 501 below.
        if (codings.empty() || !ascii_iequals(codings.back(), "chunked"))
            refuse(400, "Request body length unknown");
        if (codings.size() > 1) refuse(501, "Unsupported transfer coding");
        out.chunked = true;
    }
    // Stays empty for a chunked request and for one that declares no body length.
    out.content_length = content_length_of(out.headers, limits);
    return out;
}

// Runs a state machine that can pause at any byte, since line_ and remaining_ survive between
// calls. "5\r\nhello\r\n0\r\n\r\n" goes from Size to Data with 5 remaining, to DataEnd, back to
// Size, then to Trailer and Done.
std::size_t ChunkedDecoder::feed(std::string_view data) {
    std::size_t pos = 0;
    // Collects one line into line_; true once it is complete (its '\n' consumed).
    auto take_line = [&](std::size_t bound) {
        while (pos < data.size()) {
            const char c = data[pos++];
            if (c == '\n') {
                if (!line_.empty() && line_.back() == '\r') line_.pop_back();
                return true;
            }
            line_ += c;
            // The bound limits what an endless line can make line_ hold; a '\r' before the line
            // end counts towards it.
            if (line_.size() > bound) refuse(400, "Malformed chunked body");
        }
        return false;
    };
    while (pos < data.size() && state_ != State::Done) {
        switch (state_) {
            case State::Size: {
                if (!take_line(1024)) break;
                std::size_t i = 0, size = 0, digits = 0;
                for (; i < line_.size() && hex_value(line_[i]) >= 0; ++i) {
                    // Leading zeros do not count as digits. The 15 that may follow are 60 bits, so
                    // size cannot overflow a 64-bit size_t.
                    if (size == 0 && line_[i] == '0') continue;
                    if (++digits > 15) refuse(413, "Request body too large");
                    size = size * 16 + static_cast<std::size_t>(hex_value(line_[i]));
                }
                const std::string_view rest = trim(std::string_view(line_).substr(i));
                // Needs at least one hex digit; text after ';' is ignored. "1a;x=1" gives 1 * 16 +
                // 10 = 26.
                if (i == 0 || (!rest.empty() && rest[0] != ';')) refuse(400, "Malformed chunk size");
                // Checked before any of the chunk is stored, and by subtraction so that a huge
                // size cannot wrap a sum. With a bound of 100 and 60 held, a chunk of 50 exceeds
                // the 40 left.
                if (size > max_body_ - std::min(max_body_, body_.size()))
                    refuse(413, "Request body too large");
                line_.clear();
                remaining_ = size;
                state_ = size == 0 ? State::Trailer : State::Data;
                break;
            }
            case State::Data: {
                const std::size_t n = std::min(remaining_, data.size() - pos);
                body_.append(data.substr(pos, n));
                pos += n;
                remaining_ -= n;
                if (remaining_ == 0) state_ = State::DataEnd;
                break;
            }
            case State::DataEnd:
                // The bound of 1 leaves room for just the '\r' of the line end that closes a
                // chunk.
                if (!take_line(1)) break;
                if (!line_.empty()) refuse(400, "Malformed chunked body");
                state_ = State::Size;
                break;
            case State::Trailer: {
                const std::size_t before = line_.size();
                const bool complete = take_line(8192);
                // Adds only this call's growth, plus one for a '\n'. If a '\r' counted earlier is
                // now popped, the unsigned difference wraps and the added 1 brings it back to 0.
                trailer_bytes_ += line_.size() - before + (complete ? 1 : 0);
                if (trailer_bytes_ > 8192) refuse(400, "Chunked trailer too large");
                if (!complete) break;
                // The blank line ends the body; trailer fields before it are read and dropped.
                if (line_.empty()) state_ = State::Done;
                line_.clear();
                break;
            }
            case State::Done:
                break;
        }
    }
    // May be less than data.size(): the bytes after the final blank line belong to the next
    // request.
    return pos;
}

std::string url_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must be present, so a cut "%4" at the end is copied as is. Output is not
        // decoded again: "%2541" becomes "%41", not "A".
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Fields are split before decoding, so an encoded "%26" or "%3D" stays inside its name or value.
// "a=1&&b&c=x=y" adds a with "1", b with an empty value and c with "x=y". Repeated names are all
// kept.
void parse_query(std::string_view text, WebParams& params) {
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view field = text.substr(0, amp);
        text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
        if (field.empty()) continue;
        const std::size_t eq = field.find('=');
        params.emplace(url_decode(field.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string()
                                                    : url_decode(field.substr(eq + 1), true));
    }
}

bool is_json_content_type(std::string_view value) {
    // With no ';' the search gives npos and substr takes the whole value.
    return ascii_iequals(trim(value.substr(0, value.find(';'))), "application/json");
}

nlohmann::json parse_json_body(std::string_view body, const HttpLimits& limits) {
    if (body.empty()) refuse(400, "Missing JSON body");
    try {
        return json_read::parse(body, limits.max_json_depth);
    } catch (const json_read::Error& e) {
        // refuse never returns, so no return is needed after the handler. Exceptions other than
        // json_read::Error pass through to the caller.
        refuse(400, e.too_deep ? "JSON body nested too deeply" : "Invalid JSON document");
    }
}

// The results are string literals, so the pointer stays valid and the caller must not free it.
const char* status_reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 417: return "Expectation Failed";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

}  // namespace quillet
