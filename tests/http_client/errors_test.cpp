/*
 * Checks how the HTTP client reports failure and reads small pieces of text. A libcurl result code
 * is first mapped to an ErrorClass, and raise_error then turns that class into a typed exception;
 * the tests pin both steps and the base types each exception can be caught as. raise_and_catch
 * records the outcome of one raise, which the hierarchy test compares with a table. The last tests
 * cover header lines and cookies. Each test builds its own objects, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "http_client/client.hpp"
#include "http_client/exceptions.hpp"
#include "http_client/utils.hpp"

namespace hc = quillet::http_client;
using hc::ErrorClass;

TEST(GetErrorClass, MapsLibcurlCodesToClasses) {
    // Classes do not follow number ranges: 58 and 59 give SSLError while 60 gives HTTPClientError.
    // Keep a row for each code whose class callers depend on.
    const std::pair<int, ErrorClass> cases[] = {
        {1, ErrorClass::ConnectionError},  {2, ErrorClass::HTTPClientError},
        {3, ErrorClass::InvalidURL},       {4, ErrorClass::HTTPClientError},
        {5, ErrorClass::ProxyError},       {6, ErrorClass::ProxyError},
        {7, ErrorClass::ConnectionError},  {28, ErrorClass::ConnectTimeout},
        {35, ErrorClass::SSLError},        {47, ErrorClass::TooManyRedirects},
        {53, ErrorClass::SSLError},        {54, ErrorClass::SSLError},
        {55, ErrorClass::ConnectionError}, {56, ErrorClass::ConnectionError},
        {58, ErrorClass::SSLError},        {59, ErrorClass::SSLError},
        {66, ErrorClass::SSLError},        {80, ErrorClass::SSLError},
        {23, ErrorClass::HTTPClientError}, {60, ErrorClass::HTTPClientError},
        {77, ErrorClass::HTTPClientError}, {99, ErrorClass::HTTPClientError},
    };
    for (const auto& [code, cls] : cases)
        EXPECT_EQ(hc::error_class_name(hc::get_error_class(code)), hc::error_class_name(cls))
            << "code " << code;
}

namespace {

// Which handlers catch the exception raised for `cls`.
struct Caught {
    // All flags start false, so a call that throws nothing leaves std_exc false and the caller's
    // check fails.
    bool connection = false, timeout = false, request = false, io = false, std_exc = false,
         invalid_value = false;
    // Keeps the name because a std::type_info object cannot be copied out of the handler.
    std::string type;
};

// Catches once as std::exception and probes the other bases with dynamic_cast. A pointer cast
// gives null for an unrelated base and also for an ambiguous one, so a base inherited twice
// without virtual inheritance would show up here as false.
Caught raise_and_catch(ErrorClass cls) {
    Caught c;
    auto check = [&](auto&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            c.std_exc = true;
            c.connection = dynamic_cast<const hc::ConnectionError*>(&e) != nullptr;
            c.timeout = dynamic_cast<const hc::Timeout*>(&e) != nullptr;
            c.request = dynamic_cast<const hc::RequestException*>(&e) != nullptr;
            c.io = dynamic_cast<const hc::IOError*>(&e) != nullptr;
            c.invalid_value = dynamic_cast<const hc::InvalidValueError*>(&e) != nullptr;
            // typeid on a reference to a polymorphic object gives the thrown type, not
            // std::exception.
            c.type = typeid(e).name();
        }
    };
    // The last argument is 7 for every class, so differences between the results come from `cls`
    // alone.
    check([&] { hc::raise_error(cls, "message", nullptr, nullptr, 7); });
    return c;
}

}  // namespace

TEST(RequestErrors, HierarchyLetsCallersTellOfflineFromOtherFailures) {
    struct Case {
        ErrorClass cls;
        bool connection, timeout, invalid_value;
        const std::type_info& type;
    };
    // ProxyError and SSLError count as connection failures, ConnectTimeout is both a connection
    // failure and a timeout, and InvalidURL alone is an invalid value.
    const Case cases[] = {
        {ErrorClass::HTTPClientError, false, false, false, typeid(hc::HTTPClientError)},
        {ErrorClass::ConnectionError, true, false, false, typeid(hc::ConnectionError)},
        {ErrorClass::ProxyError, true, false, false, typeid(hc::ProxyError)},
        {ErrorClass::SSLError, true, false, false, typeid(hc::SSLError)},
        {ErrorClass::ConnectTimeout, true, true, false, typeid(hc::ConnectTimeout)},
        {ErrorClass::TooManyRedirects, false, false, false, typeid(hc::TooManyRedirects)},
        {ErrorClass::InvalidURL, false, false, true, typeid(hc::InvalidURL)},
    };
    for (const auto& c : cases) {
        Caught got = raise_and_catch(c.cls);
        SCOPED_TRACE(hc::error_class_name(c.cls));
        // The flags cannot tell ProxyError from SSLError, as both rows read true, false, false;
        // the exact type can.
        EXPECT_EQ(got.type, c.type.name());
        EXPECT_TRUE(got.std_exc);  // a catch-all for std::exception sees every class
        EXPECT_TRUE(got.request);
        EXPECT_TRUE(got.io);
        EXPECT_EQ(got.connection, c.connection);
        EXPECT_EQ(got.timeout, c.timeout);
        EXPECT_EQ(got.invalid_value, c.invalid_value);
    }
    // Catching by the base class reference works for the diamond.
    try {
        // A handler for an ambiguous base would not match, and the exception would leave the test
        // body and fail it.
        throw hc::ConnectTimeout("timed out");
    } catch (const hc::ConnectionError& e) {
        EXPECT_STREQ(e.what(), "timed out");
    }
    try {
        throw hc::ConnectTimeout("timed out");
    } catch (const hc::Timeout& e) {
        EXPECT_STREQ(e.what(), "timed out");
    }
}

TEST(RequestErrors, CarryRequestAndResponseTakingTheRequestFromTheResponse) {
    auto req = std::make_shared<hc::Request>("get", std::nullopt, nullptr, std::nullopt, false,
                                             std::nullopt, true, nullptr);
    auto resp = std::make_shared<hc::Response>(req, false, std::nullopt);
    // The request argument is null on purpose: the exception has to take it from the response.
    hc::SSLError e("tls", nullptr, resp, 35);
    // Comparing raw pointers shows that the same object is handed on, not an equal copy.
    EXPECT_EQ(e.request().get(), req.get());
    EXPECT_EQ(e.response().get(), resp.get());
    EXPECT_EQ(e.curl_code(), 35);
    hc::HTTPError bare("status");
    EXPECT_EQ(bare.request(), nullptr);
    EXPECT_EQ(bare.response(), nullptr);
}

TEST(HeaderCallback, CollectsNameValueLinesAsAscii) {
    hc::HeaderCallback cb;
    const char* lines[] = {
        "HTTP/1.1 302 Found\r\n",
        "Location: /next\r\n",
        "X-Caf\xc3\xa9: t\xc3\xa9st  \r\n",  // non-ASCII bytes are dropped
        "Set-Cookie: a=b; Path=/\r\n",
        "Time: 12:30:00\r\n",  // split at the first ':'
        "\r\n",
        "HTTP/1.1 200 OK\r\n",
        "location: /final\r\n",  // later lines replace earlier ones in any case
        "Name With Space : v\r\n",
        "Empty:\r\n",
        "\r\n",
    };
    for (const char* l : lines) cb.collect(l);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Copying into a vector makes order and exact spelling count. The second location line keeps
    // the first one's place but brings its own spelling and value. Space before the colon stays in
    // the name, while space around the value is trimmed, so "Empty:" gives an empty value. Status
    // lines and blank lines leave no entry.
    EXPECT_EQ(Pairs(cb.headers.begin(), cb.headers.end()), (Pairs{{"location", "/final"},
                                                                  {"X-Caf", "tst"},
                                                                  {"Set-Cookie", "a=b; Path=/"},
                                                                  {"Time", "12:30:00"},
                                                                  {"Name With Space ", "v"},
                                                                  {"Empty", ""}}));
}

TEST(Cookies, FormatAsOneCookieHeaderText) {
    EXPECT_EQ(hc::format_cookies({{"a", "1"}, {"sid", "x y"}}), "a=1; sid=x y");
    EXPECT_EQ(hc::format_cookies({}), "");
    auto from_json =
        hc::cookies_from_json(nlohmann::ordered_json::parse(R"({"z": "1", "a": "2", "n": 3})"));
    // ordered_json keeps the order of the text, so z stays ahead of a, and the number 3 becomes
    // the text "3".
    EXPECT_EQ(hc::format_cookies(from_json), "z=1; a=2; n=3");
    // JSON that is not an object gives no cookies here instead of an error.
    EXPECT_TRUE(hc::cookies_from_json(nlohmann::ordered_json::array()).empty());
}
