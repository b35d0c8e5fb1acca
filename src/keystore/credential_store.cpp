/*
 * Provides a credential store whose reads and writes both throw CredentialStoreError with the one
 * reason given at its creation.
 */
#include "keystore/credential_store.hpp"

#include <utility>

namespace quillet::keystore {
namespace {

class UnavailableStore final : public CredentialStore {
  public:
    explicit UnavailableStore(std::string reason) : reason_(std::move(reason)) {}
    std::optional<std::string> read_secret(const std::string&, const std::string&) override {
        // Throws instead of returning none, which would tell the caller that the store works but
        // has no such entry.
        throw CredentialStoreError(reason_);
    }
    void write_secret(const std::string&, const std::string&, const std::string&) override {
        throw CredentialStoreError(reason_);
    }

  private:
    std::string reason_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_unavailable_credential_store(std::string reason) {
    return std::make_shared<UnavailableStore>(std::move(reason));
}

}  // namespace quillet::keystore
