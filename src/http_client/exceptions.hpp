// Failures of outgoing HTTP requests.
//
// Every request failure is a RequestException, which is an IOError (a std::runtime_error), so a
// handler of I/O errors in general also handles it. ConnectionError and Timeout share their
// RequestException base virtually, so ConnectTimeout is both and a `catch (const
// ConnectionError&)` sees ProxyError, SSLError and ConnectTimeout alike.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillet::http_client {

class Request;
class Response;

// Base of input/output failures.
class IOError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Marks an error caused by an invalid value given by the caller (the URL of InvalidURL). It does
// not derive from std::exception itself, so a `catch (const std::exception&)` still matches
// exactly one base.
class InvalidValueError {
  public:
    virtual ~InvalidValueError() = default;
};

class RequestException : public IOError {
  public:
    // When only the response is given, the request is taken from it. `curl_code` is the libcurl
    // error code behind the failure, 0 when there is none.
    explicit RequestException(const std::string& message,
                              std::shared_ptr<const Request> request = nullptr,
                              std::shared_ptr<Response> response = nullptr, int curl_code = 0);

    const std::shared_ptr<const Request>& request() const { return request_; }
    const std::shared_ptr<Response>& response() const { return response_; }
    int curl_code() const { return curl_code_; }

  private:
    std::shared_ptr<const Request> request_;
    std::shared_ptr<Response> response_;
    int curl_code_ = 0;
};

#define QUILLET_REQUEST_ERROR_CTOR(Name)                                                        \
    explicit Name(const std::string& message, std::shared_ptr<const Request> request = nullptr, \
                  std::shared_ptr<Response> response = nullptr, int curl_code = 0)              \
        : RequestException(message, std::move(request), std::move(response), curl_code) {}

// Unspecified failure.
class HTTPClientError : public virtual RequestException {
  public:
    QUILLET_REQUEST_ERROR_CTOR(HTTPClientError)
};

// The server answered with an unusable HTTP status (raised by callers, never by the client).
class HTTPError : public virtual RequestException {
  public:
    QUILLET_REQUEST_ERROR_CTOR(HTTPError)
};

// The connection failed or broke: the service treats it as "offline".
class ConnectionError : public virtual RequestException {
  public:
    QUILLET_REQUEST_ERROR_CTOR(ConnectionError)
};

// Name resolution of the proxy or the host failed.
class ProxyError : public ConnectionError {
  public:
    explicit ProxyError(const std::string& message,
                        std::shared_ptr<const Request> request = nullptr,
                        std::shared_ptr<Response> response = nullptr, int curl_code = 0)
        : RequestException(message, request, response, curl_code),
          ConnectionError(message, request, response, curl_code) {}
};

// TLS failure.
class SSLError : public ConnectionError {
  public:
    explicit SSLError(const std::string& message, std::shared_ptr<const Request> request = nullptr,
                      std::shared_ptr<Response> response = nullptr, int curl_code = 0)
        : RequestException(message, request, response, curl_code),
          ConnectionError(message, request, response, curl_code) {}
};

// The request timed out.
class Timeout : public virtual RequestException {
  public:
    QUILLET_REQUEST_ERROR_CTOR(Timeout)
};

// The operation timed out: both a ConnectionError and a Timeout.
class ConnectTimeout : public ConnectionError, public Timeout {
  public:
    explicit ConnectTimeout(const std::string& message,
                            std::shared_ptr<const Request> request = nullptr,
                            std::shared_ptr<Response> response = nullptr, int curl_code = 0)
        : RequestException(message, request, response, curl_code),
          ConnectionError(message, request, response, curl_code),
          Timeout(message, request, response, curl_code) {}
};

// The redirect limit was reached.
class TooManyRedirects : public virtual RequestException {
  public:
    QUILLET_REQUEST_ERROR_CTOR(TooManyRedirects)
};

// The URL is malformed.
class InvalidURL : public virtual RequestException, public InvalidValueError {
  public:
    QUILLET_REQUEST_ERROR_CTOR(InvalidURL)
};

// A download stopped for its size before its end; its partial file was removed. Not a connection
// failure: asking again brings the same answer.
class DownloadRefused : public HTTPClientError {
  public:
    explicit DownloadRefused(const std::string& message, std::uint64_t size,
                             std::shared_ptr<const Request> request = nullptr,
                             std::shared_ptr<Response> response = nullptr, int curl_code = 0)
        : RequestException(message, request, response, curl_code),
          HTTPClientError(message, request, response, curl_code),
          size_(size) {}
    // NotEnoughSpace: the bytes that did not fit; DownloadTooLarge: the bound that was passed.
    std::uint64_t size() const { return size_; }

  private:
    std::uint64_t size_;
};

// The target's file system has too little free space for the download (its declared length, or
// the next block of a body that came without one), keeping a margin free.
class NotEnoughSpace : public DownloadRefused {
  public:
    explicit NotEnoughSpace(const std::string& message, std::uint64_t size,
                            std::shared_ptr<const Request> request = nullptr,
                            std::shared_ptr<Response> response = nullptr, int curl_code = 0)
        : RequestException(message, request, response, curl_code),
          DownloadRefused(message, size, request, response, curl_code) {}
};

// The body went past its bound (see DownloadLimits).
class DownloadTooLarge : public DownloadRefused {
  public:
    explicit DownloadTooLarge(const std::string& message, std::uint64_t size,
                              std::shared_ptr<const Request> request = nullptr,
                              std::shared_ptr<Response> response = nullptr, int curl_code = 0)
        : RequestException(message, request, response, curl_code),
          DownloadRefused(message, size, request, response, curl_code) {}
};

#undef QUILLET_REQUEST_ERROR_CTOR

}  // namespace quillet::http_client
