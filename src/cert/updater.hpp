// The certificate updater: the "CERT" task asks the update server for the current certificate
// chain of the local HTTPS API once a period, installs a new one and has the web server restarted
// with it.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "http_client/client.hpp"
#include "task/task.hpp"

namespace quillet::cert {

// Where the current chain is asked for; "%(base_url)s" is "https://" and the update server host.
inline constexpr const char* CERT_UPDATE_URL = "%(base_url)s/quillet/2.X/cert";
// The largest answer read from the update server; a chain is a few kilobytes.
inline constexpr std::size_t MAX_CERT_ANSWER_BYTES = 64 * 1024;
// Connection time limit of the update request, in seconds.
inline constexpr long CERT_UPDATE_CONNECT_TIMEOUT = 30;

// The update server reports the certificate as current.
class CertNotModifiedError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A downloaded chain that cannot serve the local HTTPS API (not PEM certificates, not for the
// installed key, or not valid now). Nothing is installed.
class InvalidCertificateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Checks that `chain` is usable with the PEM private key `key_pem` at `now` (seconds since the
// epoch): one or more PEM certificates and nothing else but blanks between and around them, the
// first one for that key, and every one of them valid at `now` (not before <= now <= not after).
// Raises InvalidCertificateError saying what is wrong.
void check_certificate_chain(const std::string& chain, const std::string& key_pem, double now);

class Certificate : public TaskHandler {
  public:
    // `cert_path`: "cert.txt", or none when the API runs without TLS; the private key is
    // "pkey.txt" in the same folder. `server_host`: the update server's host (and port).
    Certificate(EngineBus& bus, std::optional<std::string> cert_path,
                const std::string& server_host);

    // Asks for the current chain and installs a new one (see the implementation for each answer).
    // Raises CertNotModifiedError (304), TaskExit (410), TaskRetry (500 and above),
    // http_client::HTTPError (any other status), InvalidCertificateError (an unusable chain), and
    // the client's transport errors.
    void update(const std::string& cert_path);
    // CERT_UPDATE_URL filled with base_url.
    std::string make_url() const;

    void tick_active() override;
    // Offline: wait on the retry schedule instead of the long period.
    void tick_passive() override;
    // True for passive to active, so that a check runs as soon as the network is back.
    bool transition(TaskState state, TaskState next_state) override;

    const std::optional<std::string>& cert_path() const { return cert_path_; }
    const std::string& base_url() const { return base_url_; }

  private:
    std::optional<std::string> cert_path_;
    std::string base_url_;
    http_client::HTTPClient client_;
};

// Schedules of the "CERT" task from the settings of this run: the first check after
// CERT_UPDATE_INITIAL_DELAY seconds, then every "cert_update_interval" seconds; retries after
// "retry_connection_interval" seconds doubling up to CERT_UPDATE_RETRY_FREQ, each plus up to
// "cert_update_jitter" seconds.
Schedule cert_update_schedule();
Schedule cert_retry_schedule();

// The background task "CERT" driving `handler` on those schedules (not yet subscribed).
std::unique_ptr<BackgroundTask> make_certificate_task(EngineBus& bus,
                                                      std::shared_ptr<TaskHandler> handler);

}  // namespace quillet::cert
