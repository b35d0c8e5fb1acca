/*
 * Turns an access token into the Authorization header of a request: the token comes from a fixed
 * text or a function, and the virtual header_value decides the scheme around it.
 */
#include "http_client/auth.hpp"

namespace quillet::http_client {

OAuth2::OAuth2(std::optional<std::string> token) : token_(std::move(token)) {}

OAuth2::OAuth2(const char* token) {
    if (token) token_ = std::string(token);
}

OAuth2::OAuth2(TokenFunction token_function) : token_function_(std::move(token_function)) {}

std::optional<std::string> OAuth2::token() const {
    // An empty std::function tests false here, and the token is then none.
    if (token_function_) return token_function_();
    return token_;
}

void OAuth2::apply(Headers& headers) const {
    auto t = token();
    if (!t || t->empty()) return;
    headers["Authorization"] = header_value(*t);
}

std::string OAuth2::header_value(const std::string& token) const {
    return "OAUTH oauth_token=" + token + ",oauth_version=2.0";
}

std::string Bearer::header_value(const std::string& token) const {
    return "Bearer " + token;
}

}  // namespace quillet::http_client
