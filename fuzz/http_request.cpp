// Fuzzes the request reader of the local server as a client's bytes would reach it: heads, bodies
// by length or in chunks, query strings, form and JSON bodies, several requests in a row.
//
// Input: one control byte, then the bytes the client sends. The control byte's low four bits give
// the size of the pieces the bytes arrive in (0: all at once); bit 4 selects small limits so that
// the bounds are reached often.
//
// Beyond crashes and sanitizer reports, the harness checks that a refusal always carries a status
// the server can answer with, that nothing accepted exceeds its bound, and that a chunked body
// decodes the same whether it arrives whole or piece by piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine/http_parser.hpp"

namespace {

using namespace quillet;

void check(bool ok) {
    if (!ok) std::abort();
}

void check_status(const HttpParseError& e) {
    const int s = e.status;
    check(s == 400 || s == 413 || s == 414 || s == 417 || s == 431 || s == 501 || s == 505);
}

// Decodes a chunked body from `data` in pieces of `step` bytes: the body and the bytes used, or
// the refusal's status.
struct Chunked {
    std::string body;
    std::size_t used = 0;
    bool done = false;
    int refused = 0;
};
Chunked decode(std::string_view data, std::size_t step, std::size_t max) {
    Chunked out;
    ChunkedDecoder d(max);
    try {
        while (out.used < data.size() && !d.done()) {
            const std::size_t n = step ? std::min(step, data.size() - out.used) : data.size() - out.used;
            const std::size_t took = d.feed(data.substr(out.used, n));
            check(took <= n);
            out.used += took;
            if (took < n && !d.done()) std::abort();  // stops early only at the end of the body
        }
        out.done = d.done();
        out.body = d.body();
        check(out.body.size() <= max);
    } catch (const HttpParseError& e) {
        check_status(e);
        out.refused = e.status;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t step = data[0] & 0x0f;
    HttpLimits limits;
    if (data[0] & 0x10) {
        limits.max_request_line = 64;
        limits.max_head_bytes = 256;
        limits.max_headers = 4;
        limits.max_body_bytes = 64;
        limits.max_json_depth = 4;
    }
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    // Up to a few requests in a row, as a pipelining client sends them.
    for (int request = 0; request < 4 && !stream.empty(); ++request) {
        std::optional<std::size_t> end;
        // The head arrives piece by piece: every partial head is checked as the server does.
        for (std::size_t have = step ? std::min(step, stream.size()) : stream.size();;
             have = std::min(stream.size(), have + (step ? step : stream.size()))) {
            const std::string_view partial = stream.substr(0, have);
            end = find_head_end(partial);
            if (end) break;
            try {
                check_partial_head(partial, limits);
            } catch (const HttpParseError& e) {
                check_status(e);
                return 0;
            }
            if (have == stream.size()) return 0;  // the client stopped mid-head
        }
        check(*end <= stream.size());
        RequestHead head;
        try {
            head = parse_request_head(stream.substr(0, *end), limits);
        } catch (const HttpParseError& e) {
            check_status(e);
            return 0;
        }
        check(!head.chunked || !head.content_length);
        check(!head.content_length || *head.content_length <= limits.max_body_bytes);
        check(!head.path.empty() && head.path.find('\0') == std::string::npos);
        stream.remove_prefix(*end);

        std::string body;
        if (head.chunked) {
            const Chunked whole = decode(stream, 0, limits.max_body_bytes);
            const Chunked pieces = decode(stream, step, limits.max_body_bytes);
            check(whole.refused == pieces.refused && whole.done == pieces.done);
            if (whole.refused || !whole.done) return 0;
            check(whole.used == pieces.used && whole.body == pieces.body);
            body = whole.body;
            stream.remove_prefix(whole.used);
        } else {
            const std::size_t length = head.content_length.value_or(0);
            if (stream.size() < length) return 0;
            body = std::string(stream.substr(0, length));
            stream.remove_prefix(length);
        }

        WebParams params;
        parse_query(head.query, params);
        parse_query(body, params);
        for (const auto& [name, value] : params) check(name.size() <= head.query.size() + body.size());
        auto type = head.headers.find("Content-Type");
        if (type != head.headers.end() && is_json_content_type(type->second)) {
            try {
                const nlohmann::json value = parse_json_body(body, limits);
                (void)value.dump();
            } catch (const HttpParseError& e) {
                check(e.status == 400);
            }
        }
    }
    return 0;
}
