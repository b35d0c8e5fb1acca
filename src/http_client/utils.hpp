// Small helpers of the HTTP client: header and cookie types, libcurl error classification.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/case_insensitive_dict.hpp"

namespace quillet::http_client {

class Request;
class Response;

// Request and response header maps: names looked up without regard to case, in insertion order.
using Headers = CaseInsensitiveDict<std::string>;
// Cookies in the order they are sent: (name, value).
using Cookies = std::vector<std::pair<std::string, std::string>>;

// The cookies of a JSON object (name -> value); a value that is not a text is written as JSON.
// Anything but an object gives no cookies.
Cookies cookies_from_json(const nlohmann::ordered_json& object);

// "name=value" pairs joined by "; ", the form of a request "Cookie" header.
std::string format_cookies(const Cookies& cookies);

// The kind of RequestException that a libcurl error code stands for.
enum class ErrorClass {
    HTTPClientError,
    ConnectionError,
    InvalidURL,
    ProxyError,
    SSLError,
    ConnectTimeout,
    TooManyRedirects,
};
ErrorClass get_error_class(int curl_code);
// Name of the class, for messages and tests.
const char* error_class_name(ErrorClass cls);

// Throws the exception of class `cls` with `message`, the request and the response attached.
[[noreturn]] void raise_error(ErrorClass cls, const std::string& message,
                              std::shared_ptr<const Request> request,
                              std::shared_ptr<Response> response, int curl_code);

// Text with surrounding white space removed (space, tab, CR, LF, vertical tab, form feed).
std::string strip(std::string_view s);

}  // namespace quillet::http_client
