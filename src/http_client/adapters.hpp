// One HTTP request carried out over a libcurl easy handle.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <curl/curl.h>

#include "http_client/auth.hpp"

namespace quillet::http_client {

class Request;
class Response;

// A libcurl failure: the pair (libcurl error code, libcurl error message).
class CurlError : public std::runtime_error {
  public:
    CurlError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

// Runs libcurl's global initialisation once per process (thread-safe).
void ensure_curl_global_init();

// Tests only: replaces the low-speed time (60 s) after which a transfer moving less than 1 byte
// per second is aborted, so that a stalled transfer can be tested quickly. Nullopt restores it.
void set_low_speed_time_for_tests(std::optional<long> seconds);

// How many transfers the process has finished (completed or failed) since it started.
std::uint64_t finished_transfers();

// Owns one libcurl easy handle for exactly one request; never reused.
class CurlAdapter {
  public:
    explicit CurlAdapter(std::shared_ptr<const OAuth2> auth = nullptr, bool allow_redirects = true);
    ~CurlAdapter();
    CurlAdapter(const CurlAdapter&) = delete;
    CurlAdapter& operator=(const CurlAdapter&) = delete;

    const std::shared_ptr<const OAuth2>& auth() const { return auth_; }
    void set_auth(std::shared_ptr<const OAuth2> auth) { auth_ = std::move(auth); }
    bool allow_redirects() const { return allow_redirects_; }
    // The easy handle (null once closed).
    CURL* curl() const { return handle_.get(); }

    // Sets every option for `request` and runs the transfer to its end. A libcurl failure raises
    // CurlError; a POST text that is not non-empty JSON raises std::invalid_argument before
    // anything is sent.
    void perform(Request& request, Response& response, const std::string& url);

    // Response code of the last response received, 0 when none arrived.
    long http_code() const;
    // Content-Type of the last response, or none.
    std::optional<std::string> content_type() const;
    // Releases the handle (the status and content type stay readable).
    void close();

  private:
    struct HandleDeleter {
        void operator()(CURL* h) const { curl_easy_cleanup(h); }
    };
    struct ListDeleter {
        void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    };
    template <class T>
    void setopt(CURLoption option, T value);
    void record_info();

    std::unique_ptr<CURL, HandleDeleter> handle_;
    std::unique_ptr<curl_slist, ListDeleter> header_list_;
    std::shared_ptr<const OAuth2> auth_;
    bool allow_redirects_;
    std::string post_text_;
    char error_buffer_[CURL_ERROR_SIZE] = {};
    long http_code_ = 0;
    std::optional<std::string> content_type_;
};

}  // namespace quillet::http_client
