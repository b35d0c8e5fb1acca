/*
 * Fetches the certificate chain of the local HTTPS API, checks it against the installed private
 * key and the clock, and installs it. tick_active() drives update(), which returns normally only
 * after a new chain has been written and recorded; every other answer of the server leaves it as
 * an exception. Because of that, a normal return is what leads to the "graceful" event on the bus.
 * The helpers at the top wrap OpenSSL objects and errors for check_certificate_chain(), which runs
 * before the current file is touched.
 */
#include "cert/updater.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "cert/cert.hpp"
#include "const/client_const.hpp"
#include "db/db.hpp"
#include "http_client/retry.hpp"
#include "log/log.hpp"
#include "util/clock.hpp"
#include "util/config.hpp"
#include "util/fs_native.hpp"
#include "util/platform.hpp"

namespace quillet::cert {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// These deleters let the pointer aliases below free their OpenSSL objects on every way out,
// including the exceptions thrown by invalid().
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL keeps its errors in a queue per thread; clearing it here keeps a failed parse from being
// reported by a later, unrelated OpenSSL call on the same thread.
[[noreturn]] void invalid(const std::string& why) {
    ERR_clear_error();
    throw InvalidCertificateError("unusable certificate chain: " + why);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The BIO reads `text` in place without a copy, so the viewed characters must outlive the returned
// pointer.
BioPtr memory_bio(std::string_view text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) invalid("out of memory");
    return bio;
}

// Seconds since the epoch of an ASN.1 time.
std::optional<std::int64_t> asn1_seconds(const ASN1_TIME* t) {
    std::tm tm{};
    // A null time has to be refused first, because ASN1_TIME_to_tm converts the current time when
    // given null.
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    namespace chr = std::chrono;
    // The tm fields are in UTC with years counted from 1900 and months from 0. Calendar arithmetic
    // is used because mktime would apply the local time zone. For 1970-01-02 00:01:00 the day
    // count is 1, giving 86400 + 60 = 86460.
    const chr::sys_days day = chr::year{tm.tm_year + 1900} /
                              chr::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                              chr::day{static_cast<unsigned>(tm.tm_mday)};
    return static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400 + tm.tm_hour * 3600 +
           tm.tm_min * 60 + tm.tm_sec;
}

// Blanks go first, then the quotes they may surround, so an ETag of "abc" in quotes becomes abc
// and can be compared with a bare checksum. Blanks inside the quotes stay.
std::string quote_stripped(std::string_view v) {
    while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
}

std::string read_whole_file(const std::string& path) {
    std::string out;
    std::error_code ec;
    native_fs::File file = native_fs::File::open(path, {}, ec);
    if (!file) throw std::system_error(ec, "open " + path);
    char buf[8192];
    for (;;) {
        std::size_t n = 0;
        try {
            n = file.read(buf, sizeof buf);
        } catch (const std::system_error& e) {
            throw std::system_error(e.code(), "read " + path);
        }
        if (n == 0) break;
        out.append(buf, n);
        // The test follows each append, so at most one buffer beyond the limit is held in memory;
        // a file of exactly MAX_CERT_ANSWER_BYTES is still accepted.
        if (out.size() > MAX_CERT_ANSWER_BYTES)
            throw std::runtime_error("private key file too large: " + path);
    }
    return out;
}

}  // namespace

// Works in three steps: cut the text into PEM blocks and parse each one, match the first
// certificate with the key, then test every validity period. The first failure throws.
void check_certificate_chain(const std::string& chain, const std::string& key_pem, double now) {
    std::vector<X509Ptr> certs;
    std::size_t pos = 0;
    for (;;) {
        while (pos < chain.size() && is_blank(chain[pos])) ++pos;
        if (pos == chain.size()) break;
        // OpenSSL's PEM reader skips over text in front of a block, so stray text has to be caught
        // here by requiring the marker exactly at `pos`.
        if (chain.compare(pos, kBegin.size(), kBegin) != 0)
            invalid(certs.empty() ? "not a PEM certificate"
                                  : "text after certificate " + std::to_string(certs.size()));
        const auto end = chain.find(kEnd, pos + kBegin.size());
        if (end == std::string::npos)
            invalid("certificate " + std::to_string(certs.size() + 1) + " is incomplete");
        const std::size_t stop = end + kEnd.size();
        // Only this one block is handed to the parser, which keeps `pos` the sole record of how
        // far the chain has been read.
        auto bio = memory_bio(std::string_view(chain).substr(pos, stop - pos));
        X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!x) invalid("certificate " + std::to_string(certs.size() + 1) + " cannot be read");
        certs.push_back(std::move(x));
        pos = stop;
    }
    if (certs.empty()) invalid("no certificate");

    auto key_bio = memory_bio(key_pem);
    PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!key) invalid("the installed private key cannot be read");
    // EVP_PKEY_eq returns 1 only for a match; a mismatch gives 0 and keys of different types a
    // negative value, so anything but 1 is refused.
    if (EVP_PKEY_eq(X509_get0_pubkey(certs.front().get()), key.get()) != 1)
        invalid("the certificate is not for the installed private key");

    // Certificate times are whole seconds, and rounding down keeps the last second valid to its
    // end: with not_after 1000, a `now` of 1000.9 becomes 1000 and passes, while 1001.0 is
    // expired.
    const auto at = static_cast<std::int64_t>(std::floor(now));
    for (std::size_t i = 0; i < certs.size(); ++i) {
        const auto not_before = asn1_seconds(X509_get0_notBefore(certs[i].get()));
        const auto not_after = asn1_seconds(X509_get0_notAfter(certs[i].get()));
        const std::string which = "certificate " + std::to_string(i + 1);
        if (!not_before || !not_after) invalid(which + " has an unreadable validity period");
        if (at < *not_before) invalid(which + " is not valid yet");
        if (at > *not_after) invalid(which + " has expired");
    }
    ERR_clear_error();
}

Certificate::Certificate(EngineBus& bus, std::optional<std::string> cert_path,
                         const std::string& server_host)
    : TaskHandler(bus),
      cert_path_(std::move(cert_path)),
      base_url_(HTTPS_PREFIX + server_host),
      client_(nullptr, true) {}

// CERT_UPDATE_URL must contain the field: if find() came back with npos, replace() would throw
// std::out_of_range.
std::string Certificate::make_url() const {
    std::string url = CERT_UPDATE_URL;
    const std::string field = "%(base_url)s";
    url.replace(url.find(field), field.size(), base_url_);
    return url;
}

void Certificate::update(const std::string& cert_path) {
    // The If-None-Match tag is the MD5 recorded at the last install or restore, which is how the
    // server can tell that the chain is current and answer 304.
    http_client::Headers headers{{"User-Agent", get_user_agent_string()},
                                 {"If-None-Match", make_etag(CERT_FNAME)},
                                 {"Cache-Control", "max-age=0"},
                                 {"Connection", "Close"},
                                 {"Accept", "*/*"}};
    auto resp = client_.get(make_url(), {.headers = &headers,
                                         .timeout = CERT_UPDATE_CONNECT_TIMEOUT,
                                         .use_auth = false,
                                         .allow_redirects = true,
                                         .content_limit = MAX_CERT_ANSWER_BYTES});
    const long status = resp.status_code();
    if (status == 200) {
        const std::string& body = resp.content();
        // A chain that the web server could not use would take the local API down at its
        // restart: only a chain for the installed key, valid now, replaces the current one.
        const auto key_path = native_fs::to_path(cert_path).parent_path() / PRIVATE_KEY_FNAME;
        // The key is read from the folder of `cert_path`, and both the read and the check come
        // before any write, so a failure in either leaves the current chain installed.
        check_certificate_chain(body, read_whole_file(native_fs::from_path(key_path)),
                                get_clock().time());
        const std::string checksum = write_file_atomically(cert_path, body);
        // A differing ETag is only logged: the chain has already passed its check, and the
        // checksum recorded below is that of the file as written.
        if (const std::string* etag = resp.headers().find("ETag");
            etag && quote_stripped(*etag) != checksum)
            log::warn("Certificate checksum does not match one returned by server", CTX_CERT);
        // Without this record upgrade() would take the new file for an edited one and put the
        // provisioned chain back, and the next request would carry the old tag.
        db::set_object(CERT_FNAME, checksum);
        if (const std::string* lm = resp.headers().find("Last-Modified")) {
            if (const auto when = http_client::parse_http_date(*lm)) {
                const auto secs = static_cast<std::int64_t>(std::floor(*when));
                native_fs::set_times(cert_path, secs, secs);  // the times are a courtesy
            }
        }
        return;
    }
    if (status == 304) throw CertNotModifiedError("cert is up-to-date");
    if (status == 410) throw TaskExit("server does not require certificate update");
    if (status >= 500) throw TaskRetry("server error");
    throw http_client::HTTPError("server responded with " + std::to_string(status) +
                                 " status code");
}

void Certificate::tick_active() {
    if (!cert_path_) throw TaskExit("Server does not use SSL encryption");
    log::info("Checking for certificate update", CTX_CERT);
    // The std::exception handler must stay last, since it would also catch CertNotModifiedError. A
    // connection failure becomes a TaskRetry, whereas an HTTP error or an unusable chain is logged
    // and the tick ends without an event.
    try {
        update(*cert_path_);
    } catch (const CertNotModifiedError&) {
        log::info("Certificate is up to date", CTX_CERT);
        return;
    } catch (const http_client::ConnectionError& ex) {
        log::warn("Encountered networking error. {0}", CTX_CERT, ex.what());
        throw TaskRetry("network outage");
    } catch (const http_client::HTTPError& ex) {
        log::warn("Could not update cert, {0}", CTX_CERT, ex.what());
        return;
    } catch (const std::exception& ex) {
        log::exception("Could not update cert. {0}", CTX_CERT, ex.what());
        return;
    }
    log::info("Successfully updated certificate", CTX_CERT);
    // Reached only when a new chain was installed, so the web server is not restarted for an
    // unchanged or refused one.
    publish_from_tick(bus, "graceful");
}

void Certificate::tick_passive() {
    throw TaskRetry("network outage");
}

// Every other pair of states, such as active to passive, gives false.
bool Certificate::transition(TaskState state, TaskState next_state) {
    return state == TaskState::Passive && next_state == TaskState::Active;
}

Schedule cert_update_schedule() {
    const LocalConfig& cfg = get_local_config();
    return periodic(static_cast<double>(cfg.cert_update_interval), CERT_UPDATE_INITIAL_DELAY, 0);
}

Schedule cert_retry_schedule() {
    const LocalConfig& cfg = get_local_config();
    return exponential(static_cast<double>(cfg.retry_connection_interval), CERT_UPDATE_RETRY_FREQ,
                       static_cast<double>(cfg.cert_update_jitter));
}

// Both schedules are computed here, once, from the settings in force at the time of this call.
std::unique_ptr<BackgroundTask> make_certificate_task(EngineBus& bus,
                                                      std::shared_ptr<TaskHandler> handler) {
    return std::make_unique<BackgroundTask>(bus, std::move(handler), cert_update_schedule(),
                                            cert_retry_schedule(), "CERT");
}

}  // namespace quillet::cert
