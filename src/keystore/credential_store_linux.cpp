// Secret Service back end of the credential store (libsecret over the D-Bus session bus).
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "keystore/credential_store.hpp"

namespace quillet::keystore {
namespace {

// The Secret Service library (and the object system it brings) is loaded on first use rather
// than with the program: a service that holds no token never pays its memory.
struct SecretLibrary {
    // Calls go through these pointers rather than through link-time symbols, so the program starts
    // even where the library is not installed. The variadic part takes attribute name and value
    // pairs and must end with a null pointer.
    gchar* (*password_lookup_sync)(const SecretSchema*, GCancellable*, GError**, ...);
    gboolean (*password_store_sync)(const SecretSchema*, const gchar*, const gchar*, const gchar*,
                                    GCancellable*, GError**, ...);
    void (*password_free)(gchar*);
    GCancellable* (*cancellable_new)();
    void (*cancellable_cancel)(GCancellable*);
    void (*object_unref)(gpointer);
    void (*error_free)(GError*);
};

// The function-local static makes the first caller load the library while concurrent callers wait.
// If loading throws, the static stays unset and the next call tries again. The handle is never
// closed, so the pointers stay valid until the process ends.
const SecretLibrary& secret_library() {
    static const SecretLibrary lib = [] {
        // RTLD_NOW makes an unresolved dependency fail here rather than in the middle of a later
        // call.
        void* h = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            // Reading dlerror() also clears it, so the text is fetched once and kept.
            const char* why = ::dlerror();
            throw CredentialStoreError(std::string("Secret Service: cannot load libsecret: ") +
                                       (why ? why : "unknown error"));
        }
        // dlsym on a handle also searches the libraries it depends on, which is how the g_
        // functions are found although only libsecret is opened.
        auto sym = [h](const char* name) {
            void* p = ::dlsym(h, name);
            if (!p)
                throw CredentialStoreError(std::string("Secret Service: missing symbol ") + name);
            return p;
        };
        SecretLibrary l{};
        l.password_lookup_sync =
            reinterpret_cast<decltype(l.password_lookup_sync)>(sym("secret_password_lookup_sync"));
        l.password_store_sync =
            reinterpret_cast<decltype(l.password_store_sync)>(sym("secret_password_store_sync"));
        l.password_free = reinterpret_cast<decltype(l.password_free)>(sym("secret_password_free"));
        l.cancellable_new = reinterpret_cast<decltype(l.cancellable_new)>(sym("g_cancellable_new"));
        l.cancellable_cancel =
            reinterpret_cast<decltype(l.cancellable_cancel)>(sym("g_cancellable_cancel"));
        l.object_unref = reinterpret_cast<decltype(l.object_unref)>(sym("g_object_unref"));
        l.error_free = reinterpret_cast<decltype(l.error_free)>(sym("g_error_free"));
        return l;
    }();
    return lib;
}

struct GErrorFree {
    // unique_ptr skips its deleter for null, so a call that reported no error never gets here.
    void operator()(GError* e) const { secret_library().error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct PasswordFree {
    void operator()(gchar* p) const { secret_library().password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

// Items are found by the two attributes alone, so entries written by another build of the
// service under the same names stay readable.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "org.broval.Quillet.Credential";
        // Without this flag a lookup would also compare the schema name.
        v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // A null name ends the attribute list.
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
    // The thread starts in the constructor body, once the lock, the condition and both flags it
    // uses have been built.
    explicit Deadline(std::chrono::milliseconds timeout)
        : cancellable_(secret_library().cancellable_new()) {
        watcher_ = std::thread([this, timeout] {
            std::unique_lock lock(m_);
            // The predicate guards against spurious wake-ups and against a notify sent before the
            // wait began. With a timeout of 5000 ms and a call that ends after 200 ms, done_
            // becomes true, wait_for returns true and nothing is cancelled.
            if (!cv_.wait_for(lock, timeout, [this] { return done_; })) {
                // The flag is set before the cancel and under the lock, so a caller whose call
                // fails through this cancel reads expired() as true.
                expired_ = true;
                secret_library().cancellable_cancel(cancellable_);
            }
        });
    }
    // The order matters: done_ is set under the lock so the watcher cannot miss it, join() waits
    // until the watcher has finished with the cancellable, and only then is the reference dropped.
    ~Deadline() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        watcher_.join();
        secret_library().object_unref(cancellable_);
    }
    // The watcher holds a pointer to this object, so it must stay where it was built.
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
        // A blocking call, ended early by the deadline's cancellable.
        PasswordPtr password(secret_library().password_lookup_sync(
            schema(), deadline.get(), &raw, "service", service.c_str(), "account", account.c_str(),
            nullptr));
        // Owned before any check, so the error is also freed when fail() throws; fail() copies the
        // message first.
        ErrorPtr error(raw);
        if (error) fail("read", error.get(), deadline);
        // Null without an error means that no item matches, which is not a failure.
        if (!password) return std::nullopt;
        return std::string(password.get());
    }

    void write_secret(const std::string& service, const std::string& account,
                      const std::string& secret) override {
        Deadline deadline(timeout_);
        // Text for people who browse the keyring, such as "svc (bob)"; lookups go by the
        // attributes and ignore it.
        const std::string label = service + " (" + account + ")";
        GError* raw = nullptr;
        // An item already stored with the same attributes is updated, so repeated writes leave no
        // duplicates.
        const gboolean ok = secret_library().password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), deadline.get(),
            &raw, "service", service.c_str(), "account", account.c_str(), nullptr);
        ErrorPtr error(raw);
        if (error) fail("write", error.get(), deadline);
        if (!ok) throw CredentialStoreError("Secret Service: cannot write the secret");
    }

  private:
    // Expiry is tested first because a cancelled call reports only that it was cancelled, which
    // would hide the real cause.
    [[noreturn]] void fail(const char* what, const GError* error, Deadline& deadline) {
        if (deadline.expired()) {
            // Whole seconds, rounded down: 1500 ms is reported as 1 s.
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

// Nothing is loaded or contacted here; a missing library shows up as an exception from the first
// read or write. The timeout applies to each call separately.
std::shared_ptr<CredentialStore> make_secret_service_credential_store(
    std::chrono::milliseconds timeout) {
    return std::make_shared<SecretServiceStore>(timeout);
}

std::shared_ptr<CredentialStore> make_credential_store(const std::string& platform_name) {
    // Every name except these two is served by the Secret Service, so an unfamiliar Unix-like
    // platform gets a working back end rather than a refusal.
    if (platform_name != "Windows" && platform_name != "Mac") {
        return make_secret_service_credential_store();
    }
    return make_unavailable_credential_store("No credential store for platform '" + platform_name +
                                             "'");
}

}  // namespace quillet::keystore
