/*
 * Checks the parsing layer of an HTTP server on plain strings, with no sockets involved. A head is
 * located with find_head_end(), or tested early by check_partial_head() while it is still growing,
 * and then turned into fields by parse_request_head(). Bodies go through ChunkedDecoder or
 * parse_json_body(). Refusals are raised as HttpParseError with the status to answer, and most
 * tests are tables that compare this status with the expected one.
 */
#include <gtest/gtest.h>

#include "engine/http_parser.hpp"

using namespace quillet;

namespace {

// The status a head is refused with, 0 when it is accepted.
int refusal(const std::string& head, const HttpLimits& limits = {}) {
    try {
        parse_request_head(head, limits);
        return 0;
    } catch (const HttpParseError& e) {
        return e.status;
    }
}

// Here 0 means only that nothing was refused so far: done() is not asked, so an unfinished body
// gives 0 as well.
int chunked_refusal(const std::string& body, std::size_t max = 1 << 20) {
    try {
        ChunkedDecoder d(max);
        d.feed(body);
        return 0;
    } catch (const HttpParseError& e) {
        return e.status;
    }
}

}  // namespace

TEST(HttpParser, ReadsTheRequestLineHeadersAndConnectionRules) {
    auto h = parse_request_head(
        "\r\nPOST /quillet/st%61tus?access_token=a%2Bb&x=1+2 HTTP/1.1\r\nHost: 127.0.0.1:9404\r\n"
        "content-length:  12 \r\nX-Empty:\r\nConnection: keep-alive, Upgrade\r\n\r\n",
        {});
    EXPECT_EQ(h.method, "POST");
    // The target and the query keep their escapes, while the path is decoded: %61 becomes "a". The
    // empty line ahead of the request line is skipped.
    EXPECT_EQ(h.target, "/quillet/st%61tus?access_token=a%2Bb&x=1+2");
    EXPECT_EQ(h.path, "/quillet/status");
    EXPECT_EQ(h.query, "access_token=a%2Bb&x=1+2");
    EXPECT_EQ(h.version, "HTTP/1.1");
    EXPECT_EQ(h.content_length, 12u);
    // Names are found whatever their case, and the spaces around the value are gone.
    EXPECT_EQ(h.headers.find("CONTENT-LENGTH")->second, "12");
    EXPECT_EQ(h.headers.find("x-empty")->second, "");
    EXPECT_TRUE(h.keep_alive);
    EXPECT_FALSE(h.chunked);

    struct Case {
        std::string head;
        bool keep_alive;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
        {"GET / HTTP/1.1\nConnection: close\n\n", false},  // bare line feeds
    };
    // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to stay open.
    for (const auto& c : cases) EXPECT_EQ(parse_request_head(c.head, {}).keep_alive, c.keep_alive) << c.head;

    WebParams params;
    parse_query(h.query, params);
    // The escape %2B yields a literal plus, while a bare plus yields a space. Decoding escapes
    // first and replacing pluses afterwards would wrongly give "a b".
    EXPECT_EQ(params.find("access_token")->second, "a+b");
    EXPECT_EQ(params.find("x")->second, "1 2");
}

TEST(HttpParser, RefusesMalformedAndOversizedHeads) {
    HttpLimits small;
    // The limits are set apart so that each case trips the intended one: the long target makes a
    // request line of 94 bytes, over 64, yet its whole head of 98 bytes stays under 256.
    small.max_request_line = 64;
    small.max_head_bytes = 256;
    small.max_headers = 3;
    small.max_body_bytes = 100;
    // Repeated lengths are compared as numbers, so 5 and 005 agree while 5 and 6 do not. A length
    // too large for 64 bits must give 413 instead of wrapping to a small value. With
    // Transfer-Encoding, chunked has to come last: gzip alone leaves the body's end unknown (400),
    // whereas "gzip, chunked" is well framed but not supported (501). The literal after \x01 is
    // split because the hex escape would otherwise take in the "b".
    const std::pair<std::string, int> cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
        {"GET  / HTTP/1.1\r\n\r\n", 400},                     // two spaces
        {"GET /\r\n\r\n", 400},                               // no version
        {"G(T / HTTP/1.1\r\n\r\n", 400},                      // not a token
        {"GET http://x/ HTTP/1.1\r\n\r\n", 400},              // absolute form
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET / HTTQ/1.1\r\n\r\n", 400},
        {"GET /a%00b HTTP/1.1\r\n\r\n", 400},                 // NUL in the path
        {"GET / HTTP/1.1\r\n folded\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: a\x01" "b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 005\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\nContent-Length: five\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nContent-Length: \r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},
        {"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", 417},
        {"GET /" + std::string(80, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 431},
        {"GET / HTTP/1.1\r\nA: " + std::string(300, 'x') + "\r\n\r\n", 431},
    };
    for (const auto& [head, status] : cases) EXPECT_EQ(refusal(head, small), status) << head;
}

TEST(HttpParser, FindsTheEndOfAHeadAndRefusesOneThatCannotEnd) {
    // The result is the offset just past the blank line: 16 bytes of request line, 6 of header and
    // 2 of blank line make 24.
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nA: b\r\n\r\nbody"), 24u);
    // Blank lines in front do not end the head but do count in the offset: 4 + 14 + 2 = 20. Bare
    // line feeds are accepted too.
    EXPECT_EQ(find_head_end("\r\n\r\nGET / HTTP/1.1\n\nrest"), 20u);
    EXPECT_FALSE(find_head_end("GET / HTTP/1.1\r\nA: b\r\n"));
    EXPECT_FALSE(find_head_end(""));

    HttpLimits small;
    small.max_request_line = 20;
    small.max_head_bytes = 64;
    small.max_headers = 2;
    // 0 means that the text may still grow into an acceptable head, not that it is complete.
    auto partial = [&](const std::string& text) {
        try {
            check_partial_head(text, small);
            return 0;
        } catch (const HttpParseError& e) {
            return e.status;
        }
    };
    EXPECT_EQ(partial("GET / HTTP/1.1\r\nA: b"), 0);
    EXPECT_EQ(partial("GET /aaaaaaaaaaaaaaaaaaaaaaaaa"), 414);  // request line not yet ended
    // The request line is within its limit, but 16 + 3 + 60 = 79 bytes exceed the 64 allowed for
    // the head, although the header line has not ended.
    EXPECT_EQ(partial("GET / HTTP/1.1\r\nA: " + std::string(60, 'x')), 431);
    // Only 35 bytes long, so the count decides: three finished headers against a limit of two.
    EXPECT_EQ(partial("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD"), 431);
}

TEST(HttpParser, DecodesChunkedBodiesPieceByPieceWithinTheBound) {
    // The third chunk has size E, or 14 bytes, and holds line ends of its own, so the decoder must
    // count bytes and not look for a line end. The extension and the trailer do not reach the
    // body.
    const std::string wire = "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-T: 1\r\n\r\nNEXT";
    // Fed whole and one byte at a time, the body and where it ends are the same.
    ChunkedDecoder whole(1000);
    // feed() returns how many bytes it took. The four bytes of "NEXT" are left over, since they
    // belong to whatever follows on the connection.
    EXPECT_EQ(whole.feed(wire), wire.size() - 4);
    EXPECT_TRUE(whole.done());
    EXPECT_EQ(whole.body(), "Wikipedia in\r\n\r\nchunks.");
    ChunkedDecoder bytes(1000);
    std::size_t used = 0;
    for (std::size_t i = 0; i < wire.size() && !bytes.done(); ++i) used += bytes.feed(wire.substr(i, 1));
    EXPECT_EQ(used, wire.size() - 4);
    EXPECT_EQ(bytes.body(), whole.body());

    // Sizes are hexadecimal, so 1000 announces 4096 bytes against the bound of 100, and twenty f
    // digits would need 80 bits. The last two cases never reach a line end, so the decoder has to
    // limit size lines and trailers by itself.
    const std::pair<std::string, int> cases[] = {
        {"zz\r\n", 400},                                  // not a size
        {"4\r\nWikiXX", 400},                             // no line end after the data
        {"1000\r\n", 413},                                // over the bound before any data
        {"ffffffffffffffffffff\r\n", 413},                // would overflow
        {"3\r\nabc\r\n3\r\nabc\r\n", 0},                  // incomplete but fine so far
        {std::string(2000, '0') + "1\r\n", 400},          // endless size line
        {"0\r\n" + std::string(9000, 'x'), 400},          // endless trailer
    };
    for (const auto& [body, status] : cases) EXPECT_EQ(chunked_refusal(body, 100), status) << body.substr(0, 40);
    // The bound counts the decoded body, across chunks.
    EXPECT_EQ(chunked_refusal("32\r\n" + std::string(50, 'a') + "\r\n33\r\n", 100), 413);
}

TEST(HttpParser, JsonBodiesAreCheckedForTypeSyntaxAndDepth) {
    const std::pair<std::string, bool> types[] = {
        {"application/json", true}, {"Application/JSON; charset=utf-8", true},
        {" application/json ", true}, {"application/jsonp", false}, {"text/plain", false}, {"", false},
    };
    // The type must match in full, so "application/jsonp" fails; case, outer spaces and parameters
    // after the semicolon are ignored.
    for (const auto& [type, json] : types) EXPECT_EQ(is_json_content_type(type), json) << type;

    HttpLimits limits;
    limits.max_json_depth = 8;
    EXPECT_EQ(parse_json_body(R"({"a": [1, {"b": null}]})", limits)["a"][0], 1);
    // The byte 0xff cannot occur in UTF-8, so that string is refused despite its valid quotes. The
    // last body nests nine arrays, one more than the limit.
    const std::string bodies[] = {"", "{", "[1,]", "\"\xff\"", std::string(9, '[') + std::string(9, ']')};
    for (const auto& body : bodies) {
        try {
            parse_json_body(body, limits);
            ADD_FAILURE() << "accepted " << body;
        } catch (const HttpParseError& e) {
            EXPECT_EQ(e.status, 400) << body;
        }
    }
    // Exactly eight levels still pass, which shows that the limit is inclusive.
    EXPECT_NO_THROW(parse_json_body(std::string(8, '[') + std::string(8, ']'), limits));
}

TEST(HttpParser, PercentDecodingLeavesInvalidEscapesAlone) {
    const std::tuple<std::string, bool, std::string> cases[] = {
        {"a%20b+c", false, "a b+c"}, {"a%20b+c", true, "a b c"}, {"%", true, "%"},
        {"%4", true, "%4"},          {"%zz%41", true, "%zzA"},   {"100%", false, "100%"},
    };
    // The flag decides whether a plus becomes a space. A broken escape is copied as it stands and
    // decoding goes on after it, so "%zz%41" gives "%zzA".
    for (const auto& [in, plus, out] : cases) EXPECT_EQ(url_decode(in, plus), out) << in;
}
