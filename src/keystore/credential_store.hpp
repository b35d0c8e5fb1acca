// The operating system's credential store, reduced to the two operations the keystore needs: read
// the secret text kept for (service, account), and write one, replacing any earlier secret.
//
// Each platform has its own back end in a file of its own: the Secret Service over D-Bus
// (libsecret) on Linux and other free desktops, the Credential Manager on Windows, the user's
// keychain on macOS. Failures of a back end are raised as CredentialStoreError carrying the
// back end's own message.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillet::keystore {

// A failure of the credential store itself: no store on this system, the store did not answer,
// access refused, a stored value that cannot be used.
class CredentialStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // The secret kept for (service, account), or none when there is no such entry.
    virtual std::optional<std::string> read_secret(const std::string& service,
                                                   const std::string& account) = 0;
    // Stores `secret` for (service, account), replacing any earlier secret.
    virtual void write_secret(const std::string& service, const std::string& account,
                              const std::string& secret) = 0;
};

// The back end for the platform named by get_platform_name(), defined by this platform's back-end
// file: "Windows" gets the Credential Manager on Windows, "Mac" the user's keychain on macOS, and
// any other name the Secret Service on Linux; a name that does not fit the platform this program
// was built for gets a store that fails every operation.
std::shared_ptr<CredentialStore> make_credential_store(const std::string& platform_name);

// A store that fails every operation with CredentialStoreError(`reason`).
std::shared_ptr<CredentialStore> make_unavailable_credential_store(std::string reason);

// Each of the following is defined only in the build of its own platform.

// Windows: generic credentials of the current user, target name "<account>@<service>", the
// secret kept as UTF-16 text.
std::shared_ptr<CredentialStore> make_windows_credential_store();

// macOS: generic password items of the user's default keychain.
std::shared_ptr<CredentialStore> make_keychain_credential_store();

// Linux: how long one Secret Service call may take before it is cancelled (a daemon that never
// answers, or an unlock prompt that nobody can see).
inline constexpr std::chrono::milliseconds SECRET_SERVICE_TIMEOUT{20000};
// Linux: items of the Secret Service (libsecret), stored in the default collection with the
// attributes "service" and "account". The calls run in the helper program set below, or in this
// process when none is set.
std::shared_ptr<CredentialStore> make_secret_service_credential_store(
    std::chrono::milliseconds timeout = SECRET_SERVICE_TIMEOUT);

// Linux: the Secret Service library, the crypto library it brings and the threads of its object
// system stay with the process that loads them, about 1.5 MB, for a service that asks the
// keyring once or twice a run. The service therefore asks through a short-lived copy of itself:
// `program` started with SECRET_SERVICE_HELPER_ARG for each call, the request on its standard
// input and the answer on its standard output (both its end of a socket pair), never on its
// command line. Empty: the calls run in this process (the default).
void set_secret_service_helper(std::string program);
inline constexpr const char* SECRET_SERVICE_HELPER_ARG = "--secret-service-helper";
// Linux: the helper's side. Reads one request from descriptor `in`, makes the call in this
// process and writes the answer (the secret, its absence or the failure) to `out`. Returns the
// exit status: 0 when an answer was written, 2 for a request it cannot read.
int run_secret_service_helper(int in, int out);

}  // namespace quillet::keystore
