// Authorization of outgoing requests with an OAuth access token.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "http_client/utils.hpp"

namespace quillet::http_client {

// Writes "Authorization: OAUTH oauth_token={token},oauth_version=2.0". The token is a fixed text
// or a function asked again for every request; none or an empty token adds nothing.
class OAuth2 {
  public:
    using TokenFunction = std::function<std::optional<std::string>()>;

    explicit OAuth2(std::optional<std::string> token);
    explicit OAuth2(const char* token);
    explicit OAuth2(TokenFunction token_function);
    virtual ~OAuth2() = default;

    // The current token (calls the token function when one was given).
    std::optional<std::string> token() const;
    // Adds the "Authorization" header to `headers` unless the token is none or empty.
    void apply(Headers& headers) const;
    // The header value for `token`.
    virtual std::string header_value(const std::string& token) const;

  private:
    std::optional<std::string> token_;
    TokenFunction token_function_;
};

// Writes "Authorization: Bearer {token}".
class Bearer : public OAuth2 {
  public:
    using OAuth2::OAuth2;
    std::string header_value(const std::string& token) const override;
};

}  // namespace quillet::http_client
