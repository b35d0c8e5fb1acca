// Secret Service back end of the credential store (libsecret over the D-Bus session bus), in
// this process or through a helper process.
#include <dlfcn.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "keystore/credential_store.hpp"
#include "util/platform_posix.hpp"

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

// ---- The helper process ----
//
// Request and answer are lists of fields, each written as its length in decimal, ":", its bytes
// and "," (so that any byte may appear in a secret). Request: "read" or "write", the time limit in
// milliseconds, the service, the account, and for "write" the secret. Answer: "found" and the
// secret, "missing", "written", or "failed" and the message of the CredentialStoreError.

// Requests and answers are a few hundred bytes; anything longer is not ours.
constexpr std::size_t kMaxMessage = 1 << 16;
// How much longer than the call's own time limit the service waits for the helper's answer: the
// helper starts and loads the library first.
constexpr std::chrono::milliseconds kHelperStartAllowance{10000};

std::mutex g_helper_m;
std::string g_helper;  // the helper program; empty: calls run in this process

void append_field(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
    out += ',';
}

// The fields of `text`; none when it is not a whole list of fields.
std::optional<std::vector<std::string>> parse_fields(std::string_view text) {
    std::vector<std::string> fields;
    while (!text.empty()) {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon > 6) return std::nullopt;
        std::size_t size = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + colon, size);
        if (ec != std::errc() || end != text.data() + colon) return std::nullopt;
        if (text.size() - colon - 1 < size + 1 || text[colon + 1 + size] != ',')
            return std::nullopt;
        fields.emplace_back(text.substr(colon + 1, size));
        text.remove_prefix(colon + 1 + size + 1);
    }
    return fields;
}

// Writes all of `data`. On a socket a peer that is gone is a failure, never a SIGPIPE.
bool write_all(int fd, std::string_view data, bool socket = false) {
    while (!data.empty()) {
        const ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                                 : ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads `fd` until its end (or a read error, or more than a message can be: the parser refuses
// what was read then). False when `deadline` passes first.
bool read_to_end(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return false;
        if (ready < 0) return true;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
        ::explicit_bzero(buffer, sizeof buffer);
        if (n <= 0 || out.size() > kMaxMessage) return true;
    }
}

// Wipes a text that held a secret before its memory is given back.
void wipe(std::string& text) {
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Runs one call in the helper program; returns the answer's fields.
std::vector<std::string> call_helper(const std::string& program, std::chrono::milliseconds timeout,
                                     const std::vector<std::string_view>& request_fields) {
    std::string request;
    for (const auto field : request_fields) append_field(request, field);

    // One connected pair of sockets: the helper's standard input and output are its end. The
    // service's end sends the request, then ends its sending side, and reads the answer.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw CredentialStoreError(std::string("Secret Service: socketpair: ") +
                                   std::strerror(errno));
    Fd ours{pair[0]}, theirs{pair[1]};

    pid_t pid = 0;
    try {
        pid = detail::spawn_process({program, SECRET_SERVICE_HELPER_ARG},
                                    detail::current_environment(), theirs.fd, theirs.fd);
    } catch (const std::system_error& e) {
        throw CredentialStoreError(std::string("Secret Service: cannot start the helper: ") +
                                   e.what());
    }
    theirs.reset();
    // A helper that ended early makes the send fail; its missing answer is reported below.
    write_all(ours.fd, request, true);
    wipe(request);
    ::shutdown(ours.fd, SHUT_WR);

    std::string answer;
    const bool ended = read_to_end(
        ours.fd, answer, std::chrono::steady_clock::now() + timeout + kHelperStartAllowance);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended) {
        throw CredentialStoreError(std::string("Secret Service: no answer within ") +
                                   std::to_string(timeout.count() / 1000) + " s");
    }
    auto fields = parse_fields(answer);
    wipe(answer);
    if (!fields || fields->empty()) {
        throw CredentialStoreError(
            "Secret Service: the helper gave no answer (exit status " +
            std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")");
    }
    return std::move(*fields);
}

class HelperStore final : public CredentialStore {
  public:
    HelperStore(std::string program, std::chrono::milliseconds timeout)
        : program_(std::move(program)), timeout_(timeout) {}

    std::optional<std::string> read_secret(const std::string& service,
                                           const std::string& account) override {
        const std::string ms = std::to_string(timeout_.count());
        auto answer = call_helper(program_, timeout_, {"read", ms, service, account});
        if (answer[0] == "found" && answer.size() == 2) return std::move(answer[1]);
        if (answer[0] == "missing" && answer.size() == 1) return std::nullopt;
        fail(answer);
    }

    void write_secret(const std::string& service, const std::string& account,
                      const std::string& secret) override {
        const std::string ms = std::to_string(timeout_.count());
        const auto answer =
            call_helper(program_, timeout_, {"write", ms, service, account, secret});
        if (answer[0] == "written" && answer.size() == 1) return;
        fail(answer);
    }

  private:
    [[noreturn]] static void fail(const std::vector<std::string>& answer) {
        if (answer[0] == "failed" && answer.size() == 2) throw CredentialStoreError(answer[1]);
        throw CredentialStoreError("Secret Service: the helper gave an answer it should not");
    }

    std::string program_;
    std::chrono::milliseconds timeout_;
};

}  // namespace

void set_secret_service_helper(std::string program) {
    std::lock_guard g(g_helper_m);
    g_helper = std::move(program);
}

int run_secret_service_helper(int in, int out) {
    std::string request;
    if (!read_to_end(in, request, std::chrono::steady_clock::now() + kHelperStartAllowance))
        return 2;
    auto fields = parse_fields(request);
    wipe(request);
    if (!fields || fields->size() < 4) return 2;
    const std::string& op = (*fields)[0];
    long long ms = 0;
    const std::string& ms_text = (*fields)[1];
    const auto [end, ec] = std::from_chars(ms_text.data(), ms_text.data() + ms_text.size(), ms);
    if (ec != std::errc() || end != ms_text.data() + ms_text.size() || ms <= 0) return 2;
    if (!((op == "read" && fields->size() == 4) || (op == "write" && fields->size() == 5)))
        return 2;

    std::string answer;
    try {
        SecretServiceStore store{std::chrono::milliseconds(ms)};
        if (op == "read") {
            const auto secret = store.read_secret((*fields)[2], (*fields)[3]);
            append_field(answer, secret ? "found" : "missing");
            if (secret) append_field(answer, *secret);
        } else {
            store.write_secret((*fields)[2], (*fields)[3], (*fields)[4]);
            append_field(answer, "written");
        }
    } catch (const std::exception& e) {
        answer.clear();
        append_field(answer, "failed");
        append_field(answer, e.what());
    }
    const bool sent = write_all(out, answer);
    wipe(answer);
    for (auto& field : *fields) wipe(field);
    return sent ? 0 : 1;
}

std::shared_ptr<CredentialStore> make_secret_service_credential_store(
    std::chrono::milliseconds timeout) {
    std::string helper;
    {
        std::lock_guard g(g_helper_m);
        helper = g_helper;
    }
    if (!helper.empty()) return std::make_shared<HelperStore>(std::move(helper), timeout);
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
