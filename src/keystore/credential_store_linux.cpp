// Secret Service back end of the credential store (libsecret over the D-Bus session bus).
#if !defined(_WIN32) && !defined(__APPLE__)

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "keystore/credential_store.hpp"

namespace quillet::keystore {
namespace {

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct PasswordFree {
    void operator()(gchar* p) const { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

// Items are found by the two attributes alone, so entries written by another build of the
// service under the same names stay readable.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "org.broval.Quillet.Credential";
        v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

// A cancellable that cancels itself when `timeout` passes before the object is destroyed. A
// Secret Service call can otherwise wait without end: a daemon that is started on demand but
// never answers, or an unlock prompt shown on no screen. This bounds real I/O, so it runs on the
// real clock.
class Deadline {
  public:
    explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
        watcher_ = std::thread([this, timeout] {
            std::unique_lock lock(m_);
            if (!cv_.wait_for(lock, timeout, [this] { return done_; })) {
                expired_ = true;
                g_cancellable_cancel(cancellable_);
            }
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* get() const { return cancellable_; }
    bool expired() {
        std::lock_guard lock(m_);
        return expired_;
    }

  private:
    GCancellable* cancellable_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool expired_ = false;
    std::thread watcher_;
};

class SecretServiceStore final : public CredentialStore {
  public:
    explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    std::optional<std::string> read_secret(const std::string& service,
                                           const std::string& account) override {
        Deadline deadline(timeout_);
        GError* raw = nullptr;
        PasswordPtr password(secret_password_lookup_sync(schema(), deadline.get(), &raw, "service",
                                                         service.c_str(), "account",
                                                         account.c_str(), nullptr));
        ErrorPtr error(raw);
        if (error) fail("read", error.get(), deadline);
        if (!password) return std::nullopt;
        return std::string(password.get());
    }

    void write_secret(const std::string& service, const std::string& account,
                      const std::string& secret) override {
        Deadline deadline(timeout_);
        const std::string label = service + " (" + account + ")";
        GError* raw = nullptr;
        const gboolean ok = secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), deadline.get(),
            &raw, "service", service.c_str(), "account", account.c_str(), nullptr);
        ErrorPtr error(raw);
        if (error) fail("write", error.get(), deadline);
        if (!ok) throw CredentialStoreError("Secret Service: cannot write the secret");
    }

  private:
    [[noreturn]] void fail(const char* what, const GError* error, Deadline& deadline) {
        if (deadline.expired()) {
            throw CredentialStoreError(std::string("Secret Service: no answer within ") +
                                       std::to_string(timeout_.count() / 1000) + " s (" + what +
                                       ")");
        }
        throw CredentialStoreError(std::string("Secret Service: ") +
                                   (error->message ? error->message : "unknown error"));
    }

    std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_credential_store(
    std::chrono::milliseconds timeout) {
    return std::make_shared<SecretServiceStore>(timeout);
}

}  // namespace quillet::keystore

#endif
