// The check of signed file-server domains: for each web origin the file server publishes a JSON
// document naming the host names of its domain, with an expiry time, signed with the maker's
// P-384 key. Records that verify are kept in the "domains" table; a host is legitimate when the
// valid record of its origin lists it.
//
// A record that verified is kept in memory until it expires or is deleted or replaced; a check
// whose record is kept is answered on the calling thread, at the cost of neither a database read
// nor a signature verification (the host, the allowed-domain list and the access-URL rule are
// still judged at every check). A record stored in the database is read and verified on the
// calling thread too. Only a download waits: each origin has at most one under way, on a thread
// of its own, which every check of that origin waits for; at most DOMAIN_SIGNATURE_DOWNLOADS run
// at once, and a check of another origin past that is refused at once. A download has ten
// seconds; its callers wait no longer, and a download no one waits for any more ends.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/bus.hpp"
#include "http_client/client.hpp"
#include "http_client/exceptions.hpp"
#include "validator/signed_subject.hpp"
#include "validator/validators.hpp"

namespace quillet::validator {

inline constexpr const char* DOMAIN_SIGNATURE_URL =
    "%(cfs_url)s/rest/public/1.0/workgroup/signature?revision=%(revision)s";
inline constexpr const char* DOMAIN_SIGNATURE_FALLBACK_URL =
    "%(base_url)s/quillet/signatures/%(origin)s.%(revision)s.json";
// The time limit of a record download over all the addresses it tries, the caller's wait for a
// check, and the margin added to the current time in the expiry test.
inline constexpr int DOMAIN_SIGNATURE_TIMEOUT = 10;
// Largest signature document read; a larger answer is a failed download.
inline constexpr std::size_t DOMAIN_SIGNATURE_MAX_BYTES = 64 * 1024;
// After a download of an origin's record failed, the origin is not downloaded again for this many
// seconds; each further failure doubles the delay, up to DOMAIN_SIGNATURE_RETRY_MAX. A record
// that verifies (or a restart) ends it.
inline constexpr double DOMAIN_SIGNATURE_RETRY_DELAY = 60;
inline constexpr double DOMAIN_SIGNATURE_RETRY_MAX = 15 * 60;
// Most origins whose retry delay is remembered; past it the oldest failure is forgotten.
inline constexpr std::size_t DOMAIN_SIGNATURE_RETRY_ORIGINS = 1024;
// Most record downloads under way at once (each of another origin).
inline constexpr std::size_t DOMAIN_SIGNATURE_DOWNLOADS = 4;

// A signature document or a stored subject parsed keeping its key order; discarded when it is not
// JSON or nests deeper than 64 levels.
OrderedJson parse_domain_record(const std::string& text);

// True for a subject key made of ASCII letters, digits and underscores that ends in "url", letters
// compared without regard to case.
bool is_subject_host_key(const std::string& key);

// The server has no signature for the origin (it answered 302, 400, 401, 403, 404 or 410).
class NotFoundError : public virtual http_client::RequestException {
  public:
    explicit NotFoundError(const std::string& message) : http_client::RequestException(message) {}
};

// The limit of one record download: the time on the process clock's monotonic scale by which
// every address must have answered, and the flag that, once true, ends the transfer under way.
struct FetchLimit {
    double deadline = 0;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

struct DomainSignatureOptions {
    std::string public_key_pem;            // empty: the provisioned key
    std::optional<std::int64_t> revision;  // none: the provisioned revision
    // Tests only: the port of the primary address (which is otherwise the origin host's 443).
    std::optional<int> primary_port;
    // Most origins whose retry delay is remembered.
    std::size_t retry_origins = DOMAIN_SIGNATURE_RETRY_ORIGINS;
};

class DomainSignature : public DomainSignatureCheck {
  public:
    // Checks the key's form (KeyError when it is not a P-384 public key); the key itself is built
    // at the first signature verification, which start-up thus does not pay for.
    DomainSignature(EngineBus& bus, std::string fallback_server,
                    DomainSignatureOptions options = {});
    // Unsubscribes and shuts the check down (see exit()).
    ~DomainSignature() override;
    DomainSignature(const DomainSignature&) = delete;
    DomainSignature& operator=(const DomainSignature&) = delete;

    // Listens on the bus's "stop" and "exit" channels, each of which shuts the check down.
    void subscribe();

    // Whether `name` ("https://" plus host) belongs to a domain with a valid signed record, looked
    // up by `origin` (or by `name` when there is none); see DomainSignatureCheck. Never throws.
    bool validate(const std::optional<std::string>& origin, const std::string& name,
                  std::optional<bool> cau = std::nullopt, bool fetch = true) override;
    // True when validate() for `origin` needs no download: none is given, its record is kept in
    // memory, it is in its retry delay, its host is not one that is downloaded from, or the check
    // is shut down. A record stored in the database but not yet read counts as unknown (false).
    bool answers_now(const std::optional<std::string>& origin) const override;
    // Shuts the check down: the downloads under way end at once (within about a second), their
    // threads are joined, the checks waiting for them and every later validate answer false.
    void exit();

    bool is_cau_check_enabled() const;
    bool is_domain_allowed(const std::string& host) const;
    // (host name, is-access) of every subject key that names a host, in key order.
    static std::vector<std::pair<std::string, bool>> iter_subject(const OrderedJson& subject);

    // A whole check on the calling thread, download included (tests and benchmarks). A download
    // has DOMAIN_SIGNATURE_TIMEOUT seconds from the start of the check unless `limit` says
    // otherwise.
    bool check_domain(const std::optional<std::string>& origin, const std::string& name,
                      std::optional<bool> cau, std::int64_t now, bool fetch);
    bool check_domain(const std::optional<std::string>& origin, const std::string& name,
                      std::optional<bool> cau, std::int64_t now, bool fetch,
                      const FetchLimit& limit);
    // The signature and subject of the first address that has them, or none. Nothing is fetched
    // for an origin whose host is neither a plain host name nor a bracketed IPv6 literal; no
    // further address is tried once the limit's time has run out or its flag is set.
    std::optional<std::pair<OrderedJson, OrderedJson>> fetch_signatures(const std::string& origin,
                                                                        const FetchLimit& limit);
    // GET within `max_time` seconds, ended early when `cancel` turns true: the 200 answer,
    // NotFoundError for 302/400/401/403/404/410, HTTPError for any other status; request errors
    // as the client raises them.
    http_client::Response fetch_data(const std::string& url, http_client::Headers& headers,
                                     long max_time,
                                     std::shared_ptr<const std::atomic<bool>> cancel = nullptr);
    // Verifies the signature of the subject's signed bytes, then its mandatory fields, expiry
    // and hosts. Base64Error when the signature text is wrongly padded.
    bool check_signature(const OrderedJson& signature, const OrderedJson& subject,
                         std::int64_t now);

    std::int64_t revision() const { return revision_; }
    // Number of signature verifications made so far (tests and benchmarks).
    std::uint64_t verifications() const;

  private:
    // A record download under way, shared by the checks of its origin.
    struct Download {
        FetchLimit limit;
        std::thread thread;
        bool done = false;                 // the fields below are set
        bool accepted = false;             // a record verified and is kept
        std::optional<std::string> error;  // the text of the failure that ended it
    };
    struct Cached {
        OrderedJson subject;
        OrderedJson expiration;
    };
    // The retry delay of an origin whose download failed.
    struct Retry {
        double not_before = 0;    // monotonic time of the process clock
        double delay = 0;         // seconds, doubled at each failure
        std::uint64_t order = 0;  // when it was last set, to forget the oldest first
    };

    // The body of a download thread: the download, then its outcome for the waiting checks.
    void run_download(const std::string& origin, const std::string& host, std::int64_t now,
                      const std::shared_ptr<Download>& download);
    // Downloads, verifies, stores and keeps the record of `origin`; true when one verified.
    bool download_record(const std::string& origin, const std::string& host, std::int64_t now,
                         const FetchLimit& limit);
    // The answer from the record kept in memory or stored in the database; none when there is
    // no valid one (an invalid stored one is deleted).
    std::optional<bool> check_local(const std::string& key, const std::string& host,
                                    std::optional<bool> cau, std::int64_t now);
    // Joins the threads of downloads that have ended.
    void join_finished();
    bool judge(const OrderedJson& subject, const std::string& host, std::optional<bool> cau);
    // The subject of the record kept for `key` unless it has expired at `now` (an expired one is
    // dropped); m_ held.
    std::optional<OrderedJson> kept_subject(const std::string& key, std::int64_t now);
    void forget(const std::string& origin);
    // Whether `origin` is in its retry delay; m_ held.
    bool retry_pending(const std::string& origin) const;
    // Notes a failed download of `origin` (starting or lengthening its retry delay), or a record
    // that verified (ending it).
    void note_download(const std::string& origin, bool ok);
    void store(const std::string& origin, const std::string& signature, const OrderedJson& subject);
    // The verification key, built at the first call (KeyError when it does not load).
    const DomainPublicKey& key();

    EngineBus& bus_;
    std::string fallback_server_;
    std::string key_pem_;
    std::mutex key_m_;
    std::optional<DomainPublicKey> key_;  // built by key()
    std::int64_t revision_;
    std::optional<int> primary_port_;
    http_client::HTTPClient client_;
    std::vector<EngineBus::SubscriptionId> subscriptions_;

    // Guards the downloads, the shut-down flag, the kept records and the retry delays.
    mutable std::mutex m_;
    std::condition_variable_any cv_;  // a download ended, or the check shut down
    bool shutdown_ = false;
    std::map<std::string, std::shared_ptr<Download>> downloads_;  // under way, by origin
    std::vector<std::thread> finished_;    // threads of ended downloads, to be joined
    std::map<std::string, Cached> cache_;  // verified records by their origin
    std::size_t retry_origins_;
    std::map<std::string, Retry> retries_;  // origins whose download failed
    std::uint64_t retry_order_ = 0;
    std::uint64_t verifications_ = 0;
};

}  // namespace quillet::validator
