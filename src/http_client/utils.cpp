/*
 * Converts cookies and libcurl error codes for the HTTP client and trims text. cookies_from_json()
 * fills the ordered list that format_cookies() joins into a header value. For failures,
 * get_error_class() reduces a libcurl code to an ErrorClass and raise_error() turns that into the
 * exception type a handler can catch, with HTTPClientError as the fallback of both.
 */
#include "http_client/utils.hpp"

#include "http_client/client.hpp"
#include "http_client/exceptions.hpp"

namespace quillet::http_client {

Cookies cookies_from_json(const nlohmann::ordered_json& object) {
    Cookies out;
    if (!object.is_object()) return out;
    // Text is taken as it is because dump() would put quotes around it: {"a": "x", "n": 5} gives
    // a=x and n=5.
    for (const auto& [name, value] : object.items())
        out.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    return out;
}

std::string format_cookies(const Cookies& cookies) {
    std::string out;
    for (const auto& [name, value] : cookies) {
        // After the first pair out holds at least "=", so the separator appears even when that
        // pair's name and value are empty.
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

ErrorClass get_error_class(int curl_code) {
    switch (curl_code) {
        case 1:   // CURLE_UNSUPPORTED_PROTOCOL
        case 7:   // CURLE_COULDNT_CONNECT
        case 55:  // CURLE_SEND_ERROR
        case 56:  // CURLE_RECV_ERROR
            return ErrorClass::ConnectionError;
        case 3:  // CURLE_URL_MALFORMAT
            return ErrorClass::InvalidURL;
        // ProxyError derives from ConnectionError, so failed name lookups are caught as connection
        // failures too.
        case 5:  // CURLE_COULDNT_RESOLVE_PROXY
        case 6:  // CURLE_COULDNT_RESOLVE_HOST
            return ErrorClass::ProxyError;
        // libcurl also reports a transfer that stalls after connecting with this code, so
        // ConnectTimeout does not prove that connecting failed.
        case 28:  // CURLE_OPERATION_TIMEDOUT
            return ErrorClass::ConnectTimeout;
        case 35:  // CURLE_SSL_CONNECT_ERROR
        case 53:  // CURLE_SSL_ENGINE_NOTFOUND
        case 54:  // CURLE_SSL_ENGINE_SETFAILED
        case 58:  // CURLE_SSL_CERTPROBLEM
        case 59:  // CURLE_SSL_CIPHER
        case 66:  // CURLE_SSL_ENGINE_INITFAILED
        case 80:  // CURLE_SSL_SHUTDOWN_FAILED
            return ErrorClass::SSLError;
        case 47:  // CURLE_TOO_MANY_REDIRECTS
            return ErrorClass::TooManyRedirects;
        default:  // 2 CURLE_FAILED_INIT, 4 CURLE_NOT_BUILT_IN and every other code
            return ErrorClass::HTTPClientError;
    }
}

const char* error_class_name(ErrorClass cls) {
    switch (cls) {
        case ErrorClass::HTTPClientError:
            return "HTTPClientError";
        case ErrorClass::ConnectionError:
            return "ConnectionError";
        case ErrorClass::InvalidURL:
            return "InvalidURL";
        case ErrorClass::ProxyError:
            return "ProxyError";
        case ErrorClass::SSLError:
            return "SSLError";
        case ErrorClass::ConnectTimeout:
            return "ConnectTimeout";
        case ErrorClass::TooManyRedirects:
            return "TooManyRedirects";
    }
    // Reached only by a value outside the enumerators; without a default label compilers can warn
    // when a new one is not handled.
    return "HTTPClientError";
}

void raise_error(ErrorClass cls, const std::string& message, std::shared_ptr<const Request> request,
                 std::shared_ptr<Response> response, int curl_code) {
    switch (cls) {
        case ErrorClass::ConnectionError:
            throw ConnectionError(message, std::move(request), std::move(response), curl_code);
        case ErrorClass::InvalidURL:
            throw InvalidURL(message, std::move(request), std::move(response), curl_code);
        case ErrorClass::ProxyError:
            throw ProxyError(message, std::move(request), std::move(response), curl_code);
        case ErrorClass::SSLError:
            throw SSLError(message, std::move(request), std::move(response), curl_code);
        case ErrorClass::ConnectTimeout:
            throw ConnectTimeout(message, std::move(request), std::move(response), curl_code);
        case ErrorClass::TooManyRedirects:
            throw TooManyRedirects(message, std::move(request), std::move(response), curl_code);
        case ErrorClass::HTTPClientError:
            break;
    }
    // Thrown after the switch so that an unlisted value also ends in a throw, as [[noreturn]]
    // demands.
    throw HTTPClientError(message, std::move(request), std::move(response), curl_code);
}

std::string strip(std::string_view s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    // The bounds b and e close in from both ends; on all-blank text b reaches e and the result is
    // empty.
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace quillet::http_client
