/*
 * Completes the construction of the base request error, filling in a missing request from the
 * response.
 */
#include "http_client/exceptions.hpp"

#include "http_client/client.hpp"

namespace quillet::http_client {

RequestException::RequestException(const std::string& message,
                                   std::shared_ptr<const Request> request,
                                   std::shared_ptr<Response> response, int curl_code)
    : IOError(message),
      request_(std::move(request)),
      response_(std::move(response)),
      curl_code_(curl_code) {
    // A request given explicitly wins; with neither argument, request() stays null.
    if (!request_ && response_) request_ = response_->request_ptr();
}

}  // namespace quillet::http_client
