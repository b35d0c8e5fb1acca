// A credential store kept in memory, for tests and benchmarks that need a keystore without a
// desktop keyring.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "keystore/credential_store.hpp"

namespace quillet::testing {

class MemoryCredentialStore : public keystore::CredentialStore {
public:
    std::optional<std::string> read_secret(const std::string& service,
                                           const std::string& account) override {
        std::lock_guard g(m_);
        auto it = secrets_.find({service, account});
        if (it == secrets_.end()) return std::nullopt;
        return it->second;
    }
    void write_secret(const std::string& service, const std::string& account,
                      const std::string& secret) override {
        std::lock_guard g(m_);
        secrets_[{service, account}] = secret;
    }

private:
    std::mutex m_;
    std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

}  // namespace quillet::testing
