#include "validator/domain_signature.hpp"

#include <botan/exceptn.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "const/client_const.hpp"
#include "const/provisioned.hpp"
#include "db/db.hpp"
#include "log/log.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/config.hpp"
#include "util/json_text.hpp"
#include "util/percent_format.hpp"
#include "util/platform.hpp"
#include "util/json_read.hpp"

namespace quillet::validator {

namespace {

namespace hc = http_client;

// Whether a JSON value counts as present: not null, false, zero or empty.
bool truthy(const OrderedJson& v) {
    switch (v.type()) {
        case OrderedJson::value_t::null:
        // This is what parse_domain_record returns for text that does not parse.
        case OrderedJson::value_t::discarded:
            return false;
        case OrderedJson::value_t::boolean:
            return v.get<bool>();
        case OrderedJson::value_t::number_integer:
            return v.get<std::int64_t>() != 0;
        case OrderedJson::value_t::number_unsigned:
            return v.get<std::uint64_t>() != 0;
        case OrderedJson::value_t::number_float:
            return v.get<double>() != 0;
        case OrderedJson::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case OrderedJson::value_t::array:
        case OrderedJson::value_t::object:
        case OrderedJson::value_t::binary:
            return !v.empty();
    }
    return false;
}

// The quoted representation of a JSON value for log lines: texts in quotes, maps and lists with
// ", " and ": ".
std::string repr(const OrderedJson& v) {
    switch (v.type()) {
        case OrderedJson::value_t::string:
            return log::quote(v.get_ref<const std::string&>());
        case OrderedJson::value_t::null:
            return "None";
        case OrderedJson::value_t::boolean:
            return v.get<bool>() ? "True" : "False";
        case OrderedJson::value_t::object: {
            std::string out = "{";
            for (const auto& [key, value] : v.items()) {
                // More than the opening bracket means an item is already there, so the separator
                // goes before every item but the first.
                if (out.size() > 1) out += ", ";
                out += log::quote(key) + ": " + repr(value);
            }
            return out + "}";
        }
        case OrderedJson::value_t::array: {
            std::string out = "[";
            for (const auto& item : v) {
                if (out.size() > 1) out += ", ";
                out += repr(item);
            }
            return out + "]";
        }
        default:
            return v.dump();
    }
}

log::FmtArg repr_arg(const OrderedJson& v) {
    const std::string r = repr(v);
    return log::FmtArg::text(r, r);
}

// The network location of a URL: what follows "://" up to the path, query or fragment; empty
// when there is no "://".
std::string netloc_of(const std::string& url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos) return "";
    const auto start = sep + 3;
    const auto end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The host of an origin, lower-cased, without user part or port ("https" when it has no scheme).
std::string origin_host(const std::string& origin) {
    std::string loc =
        netloc_of(origin.find("://") == std::string::npos ? "https://" + origin : origin);
    // The last "@" ends the user part, so "a@b@host" leaves "host".
    if (const auto at = loc.rfind('@'); at != std::string::npos) loc.erase(0, at + 1);
    // An IPv6 literal contains colons itself, so it is cut after its bracket: "[::1]:443" becomes
    // "[::1]".
    if (!loc.empty() && loc.front() == '[') {
        if (const auto close = loc.find(']'); close != std::string::npos) loc.erase(close + 1);
    } else if (const auto colon = loc.find(':'); colon != std::string::npos) {
        loc.erase(colon);
    }
    // Only ASCII letters are changed, whatever the locale; is_fetchable_host accepts no capitals.
    for (auto& c : loc)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return loc;
}

// Whether a record whose "expiration" is `expiration` (a number) has expired at `now`.
bool expired(const OrderedJson& expiration, std::int64_t now) {
    // Compared as unsigned, so a value beyond the signed range does not turn negative; the test of
    // now keeps its cast valid. Equality is not yet expired: at 100, an expiration of 99 has
    // passed and 100 has not.
    if (expiration.is_number_unsigned())
        return now > 0 && expiration.get<std::uint64_t>() < static_cast<std::uint64_t>(now);
    if (expiration.is_number_integer()) return expiration.get<std::int64_t>() < now;
    return expiration.get<double>() < static_cast<double>(now);
}

// Whether a lower-cased origin host may be put into a download address: a name of letters, digits,
// hyphens, underscores and dots, or a bracketed IPv6 literal. Anything else (percent escapes,
// blanks, backslashes, other bytes) could be read by the transfer as another host.
bool is_fetchable_host(const std::string& host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        // At least one character must stand between the brackets, so "[]" is refused. The loop
        // checks only which characters occur, not whether they form a valid address.
        if (host.size() < 3 || host.back() != ']') return false;
        for (std::size_t i = 1; i + 1 < host.size(); ++i) {
            const char c = host[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.'))
                return false;
        }
        return true;
    }
    for (const char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

// These statuses become NotFoundError in fetch_data, which lets fetch_signatures go on to its next
// address. A redirect belongs here because it is not followed.
bool is_not_found_status(long status) {
    switch (status) {
        case 302:
        case 400:
        case 401:
        case 403:
        case 404:
        case 410:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Turns a parse error into a discarded value, so callers test the result instead of catching.
OrderedJson parse_domain_record(const std::string& text) {
    try {
        return json_read::parse_ordered(text);
    } catch (const json_read::Error&) {
        return OrderedJson(OrderedJson::value_t::discarded);
    }
}

// Accepts letters, digits and underscores ending in "url" in any case: "url", "accessUrl" and
// "my_URL" pass, "url2" and "a-url" do not. The length test also keeps the n - 3 index in range.
bool is_subject_host_key(const std::string& key) {
    if (key.size() < 3) return false;
    for (const char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    const std::size_t n = key.size();
    return lower(key[n - 3]) == 'u' && lower(key[n - 2]) == 'r' && lower(key[n - 1]) == 'l';
}

DomainSignature::DomainSignature(EngineBus& bus, std::string fallback_server,
                                 DomainSignatureOptions options)
    : bus_(bus),
      fallback_server_(std::move(fallback_server)),
      key_pem_(options.public_key_pem.empty() ? std::string(provisioned::DOMAIN_PUBLIC_KEY)
                                              : options.public_key_pem),
      revision_(options.revision.value_or(provisioned::DOMAIN_KEY_REVISION)),
      primary_port_(options.primary_port),
      client_(nullptr, false),
      retry_origins_(std::max<std::size_t>(1, options.retry_origins)) {
    check_domain_public_key_form(key_pem_);
}

const DomainPublicKey& DomainSignature::key() {
    std::lock_guard g(key_m_);
    if (!key_) key_.emplace(key_pem_);
    return *key_;
}

// The handlers go first, so that no bus event arrives during the teardown; exit then waits for the
// threads, which still use this object.
DomainSignature::~DomainSignature() {
    for (auto id : subscriptions_) bus_.unsubscribe(id);
    exit();
}

void DomainSignature::subscribe() {
    // On "stop" the web server waits for the requests under way, some of which may wait for a
    // download: the downloads end there already, "exit" comes after it.
    subscriptions_.push_back(bus_.subscribe("stop", [this] { exit(); }));
    subscriptions_.push_back(bus_.subscribe("exit", [this] { exit(); }));
}

// Runs on "stop", on "exit" and from the destructor. Handles are moved out of the tables, so a
// repeated call does not join a thread twice.
void DomainSignature::exit() {
    std::vector<std::thread> threads;
    {
        std::lock_guard g(m_);
        shutdown_ = true;
        // Every download under way ends at its next progress call (within about a second).
        for (auto& [origin, download] : downloads_) {
            download->limit.cancel->store(true);
            // Moved out to be joined after the lock is released: run_download needs m_ to finish,
            // so joining under it would deadlock.
            if (download->thread.joinable()) threads.push_back(std::move(download->thread));
        }
        for (auto& t : finished_) threads.push_back(std::move(t));
        finished_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads) {
        // A download whose handle was taken above still pushes its now empty handle to finished_,
        // so handles without a thread do occur.
        if (!t.joinable()) continue;
        // A thread cannot join itself, which would happen if exit were reached from a download
        // thread.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

// A download thread cannot join itself, so run_download leaves its handle in finished_ and
// validate collects it here before it goes on to a new download.
void DomainSignature::join_finished() {
    std::vector<std::thread> threads;
    {
        std::lock_guard g(m_);
        threads.swap(finished_);
    }
    // Each has marked its download done and only returns.
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

// Goes from cheap to costly: allowed list, retry delay, known records, then a download. Exceptions
// thrown on the way are logged and answered with false, so for the caller a failed check and a
// refused host look the same.
bool DomainSignature::validate(const std::optional<std::string>& origin, const std::string& name,
                               std::optional<bool> cau, bool fetch) {
    try {
        // Moved ahead by the download time, so a record about to run out during the wait already
        // counts as expired. With a limit of ten seconds and a clock at 1000.7, now is 1010 and an
        // expiration of 1009 is refused.
        const std::int64_t now =
            static_cast<std::int64_t>(std::floor(get_clock().time())) + DOMAIN_SIGNATURE_TIMEOUT;
        const std::string host = netloc_of(name);
        // Records are kept by origin; without one, the full name is looked up instead.
        const std::string& key = origin ? *origin : name;
        if (!is_domain_allowed(host)) {
            log::warn("Domain signature name is not on the allowed list", CTX_UTIL);
            return false;
        }
        {
            std::lock_guard g(m_);
            // Caught at the end of this method, where it becomes a logged refusal.
            if (shutdown_) throw std::runtime_error("cannot schedule new checks after shutdown");
            // An origin whose download failed a moment ago is refused from memory: it neither
            // waits for nor causes another download.
            if (origin && retry_pending(*origin) && !cache_.count(key)) {
                log::debug("Domain signature of {!r} is not fetched again yet", CTX_UTIL, *origin);
                return false;
            }
        }
        // A record kept in memory or stored in the database is judged here, on the calling
        // thread: such a check never waits for a download.
        if (const auto known = check_local(key, host, cau, now)) return *known;
        // No valid record is known at this point, and without an origin there is no host to ask
        // for one.
        if (!origin || !fetch) {
            log::error("Rejecting untrusted domain: {!r}", CTX_UTIL, host);
            return false;
        }
        // Tested before a thread is spent; fetch_signatures repeats the test for callers that come
        // through check_domain.
        if (const std::string origin_name = origin_host(*origin); !is_fetchable_host(origin_name)) {
            log::warn("Domain signature is not fetched for the origin host {!r}", CTX_UTIL,
                      origin_name);
            log::error("Rejecting untrusted domain: {!r}", CTX_UTIL, host);
            return false;
        }

        // Called before the lock is taken because it locks m_ itself.
        join_finished();
        std::shared_ptr<Download> download;
        std::unique_lock l(m_);
        // The lock was free during the local check, so shutdown and the retry delay are tested
        // again: another check's download may have failed meanwhile.
        if (shutdown_) throw std::runtime_error("cannot schedule new checks after shutdown");
        if (retry_pending(*origin)) {
            log::debug("Domain signature of {!r} is not fetched again yet", CTX_UTIL, *origin);
            return false;
        }
        if (const auto it = downloads_.find(*origin); it != downloads_.end()) {
            // The download under way answers every check of its origin.
            download = it->second;
        } else {
            // Bounds the threads running at once. This refusal is not noted as a failed download,
            // so the origin gets no retry delay.
            if (downloads_.size() >= DOMAIN_SIGNATURE_DOWNLOADS) {
                l.unlock();
                log::warn(
                    "Domain signature of {!r} is not fetched: {} other downloads are under "
                    "way",
                    CTX_UTIL, *origin, DOMAIN_SIGNATURE_DOWNLOADS);
                return false;
            }
            download = std::make_shared<Download>();
            // Set once for the download, not per check: with ten seconds in all, a check that
            // joins after four waits at most six.
            download->limit.deadline = get_clock().monotonic() + DOMAIN_SIGNATURE_TIMEOUT;
            downloads_.emplace(*origin, download);
            // Started under the lock: the thread finds its handle in place when it ends.
            download->thread = std::thread(
                [this, o = *origin, host, now, download] { run_download(o, host, now, download); });
        }
        // A check waits at most until the download's time is over, which is at most ten
        // seconds from now.
        const double wait = download->limit.deadline - get_clock().monotonic();
        // cv_ is shared by all downloads, so the condition sorts out wake-ups meant for others.
        // The lower bound of zero covers a joined download whose deadline has already passed.
        get_clock().wait_for(cv_, LockRef(l), std::max(wait, 0.0),
                             [&] { return download->done || shutdown_; });
        // A finished download wins over a shutdown: its result is still used.
        if (!download->done && shutdown_)
            throw std::runtime_error("the check was shut down during the download");
        if (!download->done) {
            // No one waits past the download's time: it ends too, and leaves no work behind.
            download->limit.cancel->store(true);
            l.unlock();
            log::warn("Validation of {!r} domain timed out", CTX_UTIL, name);
            return false;
        }
        // Copied while the lock is held, since the download thread writes these fields under it;
        // logging and judging then run without it.
        const bool accepted = download->accepted;
        const std::optional<std::string> error = download->error;
        l.unlock();
        if (error) {
            log::warn("Validation of {!r} domain failed: {}", CTX_UTIL, name, *error);
            return false;
        }
        if (accepted) {
            std::optional<OrderedJson> kept;
            {
                std::lock_guard g(m_);
                // Accepted only means the record is valid, so each waiting check still judges its
                // own host. The lookup can come back empty for a check with a later now than the
                // one the download was judged by; the host is then rejected.
                kept = kept_subject(key, now);
            }
            if (kept) return judge(*kept, host, cau);
        }
        log::error("Rejecting untrusted domain: {!r}", CTX_UTIL, host);
        return false;
    } catch (const std::exception& e) {
        log::warn("Validation of {!r} domain failed: {}", CTX_UTIL, name, e.what());
    } catch (...) {
        log::warn("Validation of {!r} domain failed: {}", CTX_UTIL, name, "unknown error");
    }
    return false;
}

// Tells whether validate can answer without waiting for a download. The database is not consulted,
// so false means only that a download may be needed.
bool DomainSignature::answers_now(const std::optional<std::string>& origin) const {
    if (!origin) return true;  // nothing is downloaded without an origin
    const std::int64_t now =
        static_cast<std::int64_t>(std::floor(get_clock().time())) + DOMAIN_SIGNATURE_TIMEOUT;
    {
        std::lock_guard g(m_);
        if (shutdown_ || retry_pending(*origin)) return true;
        // Tests the expiry directly because kept_subject would erase an expired entry, which this
        // const method cannot do.
        if (const auto it = cache_.find(*origin);
            it != cache_.end() && !expired(it->second.expiration, now))
            return true;
    }
    return !is_fetchable_host(origin_host(*origin));
}

// Body of a download thread. The host and now come from the check that started it; the host serves
// only the log line, while now decides the expiry for every check that joined.
void DomainSignature::run_download(const std::string& origin, const std::string& host,
                                   std::int64_t now, const std::shared_ptr<Download>& download) {
    set_current_thread_name("DomainSignature");
    bool accepted = false;
    std::optional<std::string> error;
    // The failure travels to the waiting checks as text.
    try {
        accepted = download_record(origin, host, now, download->limit);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    try {
        // Noted before done is set, so a check arriving right after the result already meets the
        // retry delay. An error here is swallowed, or the waiting checks would not be told the
        // outcome.
        note_download(origin, accepted);
    } catch (...) {
    }
    {
        // The result, the done flag and the removal from downloads_ change under one lock, so a
        // check sees either a running download or its complete outcome.
        std::lock_guard g(m_);
        download->accepted = accepted;
        download->error = std::move(error);
        download->done = true;
        // Erased only if the entry is still this download and not another one for the same origin.
        if (const auto it = downloads_.find(origin);
            it != downloads_.end() && it->second == download)
            downloads_.erase(it);
        finished_.push_back(std::move(download->thread));
    }
    cv_.notify_all();
}

// Returns false when no valid record was found, while exceptions pass through to the caller. A
// signature that is present but not text makes check_signature throw.
bool DomainSignature::download_record(const std::string& origin, const std::string& host,
                                      std::int64_t now, const FetchLimit& limit) {
    const auto found = fetch_signatures(origin, limit);
    if (!found || !truthy(found->first) || !truthy(found->second) ||
        !check_signature(found->first, found->second, now))
        return false;
    log::info("Accepting {!r} domain signature: {!r}", CTX_UTIL, host, repr_arg(found->second));
    // Must come before the cache entry is set, and outside the lock: store calls forget, which
    // takes m_ and would erase the new entry.
    store(origin, found->first.get<std::string>(), found->second);
    std::lock_guard g(m_);
    // check_signature has made sure that the expiration is there and is a number, as expired
    // needs.
    cache_[origin] = Cached{found->second, found->second.at("expiration")};
    return true;
}

bool DomainSignature::is_cau_check_enabled() const {
    return get_local_config().domain_cau_check;
}

bool DomainSignature::is_domain_allowed(const std::string& host) const {
    const auto& domains = get_local_config().domains;
    // A missing or empty list allows every host; otherwise the host has to match an entry exactly,
    // port included.
    if (!domains || domains->empty()) return true;
    for (const auto& d : *domains)
        if (d == host) return true;
    return false;
}

// Pairs each host with whether it is an access address, which is so for every matching key except
// exactly "url". {"accessUrl": "a", "url": "b", "expiration": 5} gives (a, true) and (b, false).
std::vector<std::pair<std::string, bool>> DomainSignature::iter_subject(
    const OrderedJson& subject) {
    std::vector<std::pair<std::string, bool>> out;
    if (!subject.is_object()) return out;
    for (const auto& [key, value] : subject.items()) {
        if (!is_subject_host_key(key) || !value.is_string()) continue;
        out.emplace_back(value.get<std::string>(), key != "url");
    }
    return out;
}

bool DomainSignature::judge(const OrderedJson& subject, const std::string& host,
                            std::optional<bool> cau) {
    for (const auto& [name, is_access] : iter_subject(subject)) {
        // Skipping empty names matters because a URL without "://" yields an empty host, which
        // would otherwise match an empty entry.
        if (name.empty() || name != host) continue;
        // An unset cau accepts either kind. A set one must equal the entry's kind, but only while
        // the configuration enables the check.
        if (cau && *cau != is_access && is_cau_check_enabled()) {
            log::warn("Domain signature CAU is {}", CTX_UTIL, *cau ? "required" : "forbidden");
            // The search goes on because the same host may also stand under a key of the other
            // kind.
            continue;
        }
        return true;
    }
    log::error("Rejecting domain that is not included in the signature subject: {!r}", CTX_UTIL,
               host);
    return false;
}

// Call it with m_ held, since it reads and erases cache entries without locking. The subject is
// returned as a copy, so it outlives the lock.
std::optional<OrderedJson> DomainSignature::kept_subject(const std::string& key, std::int64_t now) {
    const auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    // The same expiry rule as check_signature; an expired record takes the full path, which logs
    // it and deletes it.
    if (!expired(it->second.expiration, now)) return it->second.subject;
    cache_.erase(it);
    return std::nullopt;
}

// Also needs m_ held. The monotonic clock keeps a change of the system time from shortening or
// stretching the delay.
bool DomainSignature::retry_pending(const std::string& origin) const {
    const auto it = retries_.find(origin);
    return it != retries_.end() && get_clock().monotonic() < it->second.not_before;
}

// A success clears the origin's history. Each failure in a row doubles the delay up to the
// maximum: from a first delay d it goes d, 2d, 4d and so on.
void DomainSignature::note_download(const std::string& origin, bool ok) {
    double delay = 0;
    {
        std::lock_guard g(m_);
        if (ok) {
            retries_.erase(origin);
            return;
        }
        auto it = retries_.find(origin);
        if (it == retries_.end()) {
            // The table is bounded: a page naming ever new origins forgets the oldest failures.
            if (retries_.size() >= retry_origins_) {
                // The order number grows with each failure, so the smallest one belongs to the
                // origin whose last failure lies furthest back.
                auto oldest = retries_.begin();
                for (auto r = retries_.begin(); r != retries_.end(); ++r)
                    if (r->second.order < oldest->second.order) oldest = r;
                retries_.erase(oldest);
            }
            it = retries_.emplace(origin, Retry{}).first;
        }
        Retry& retry = it->second;
        // A zero delay marks an entry without a noted failure.
        retry.delay = retry.delay == 0 ? DOMAIN_SIGNATURE_RETRY_DELAY
                                       : std::min(retry.delay * 2, DOMAIN_SIGNATURE_RETRY_MAX);
        retry.not_before = get_clock().monotonic() + retry.delay;
        retry.order = ++retry_order_;
        // Copied out so that the log call runs after the lock is released.
        delay = retry.delay;
    }
    log::warn("Domain signature of {!r} is not fetched again for {} seconds", CTX_UTIL, origin,
              static_cast<long>(delay));
}

// Clears only the memory; the database row is deleted separately.
void DomainSignature::forget(const std::string& origin) {
    std::lock_guard g(m_);
    cache_.erase(origin);
}

void DomainSignature::store(const std::string& origin, const std::string& signature,
                            const OrderedJson& subject) {
    // The cached subject goes first, so an error in the database write leaves no outdated one in
    // memory.
    forget(origin);
    db::add_domain(revision_, signature, json_text(subject), origin);
}

// Gives the check its own time limit counted from this call. Unlike validate, check_domain
// downloads on the calling thread and lets exceptions through.
bool DomainSignature::check_domain(const std::optional<std::string>& origin,
                                   const std::string& name, std::optional<bool> cau,
                                   std::int64_t now, bool fetch) {
    return check_domain(origin, name, cau, now, fetch,
                        FetchLimit{get_clock().monotonic() + DOMAIN_SIGNATURE_TIMEOUT});
}

bool DomainSignature::check_domain(const std::optional<std::string>& origin,
                                   const std::string& name, std::optional<bool> cau,
                                   std::int64_t now, bool fetch, const FetchLimit& limit) {
    const std::string host = netloc_of(name);
    if (!is_domain_allowed(host)) {
        log::warn("Domain signature name is not on the allowed list", CTX_UTIL);
        return false;
    }
    const std::string& key = origin ? *origin : name;
    if (const auto known = check_local(key, host, cau, now)) return *known;

    if (origin && fetch) {
        {
            std::lock_guard g(m_);
            if (retry_pending(*origin)) {
                log::debug("Domain signature of {!r} is not fetched again yet", CTX_UTIL, *origin);
                return false;
            }
        }
        bool accepted = false;
        try {
            accepted = download_record(*origin, host, now, limit);
        } catch (...) {
            // A download that ends in an exception counts as a failure too, so the retry delay
            // applies before the exception goes on.
            note_download(*origin, false);
            throw;
        }
        note_download(*origin, accepted);
        // Looks the new record up again with fetching off, so the recursion is one level deep and
        // cannot start a second download.
        if (accepted) return check_domain(origin, name, cau, now, false, limit);
    }
    log::error("Rejecting untrusted domain: {!r}", CTX_UTIL, host);
    return false;
}

// Three outcomes: no value means there is no valid record and a download may help, while true or
// false is the verdict of a valid record and final. It locks m_ itself, so the caller must not
// hold it.
std::optional<bool> DomainSignature::check_local(const std::string& key, const std::string& host,
                                                 std::optional<bool> cau, std::int64_t now) {
    std::optional<OrderedJson> cached;
    {
        std::lock_guard g(m_);
        cached = kept_subject(key, now);
    }
    if (cached) return judge(*cached, host, cau);

    if (const auto row = db::get_domain(key)) {
        const auto& [revision, signature, subject_text, stored_origin] = *row;
        const OrderedJson subject = parse_domain_record(subject_text);
        // A record signed for another key revision is dropped without verification. The signature
        // is checked again on each load from the database, and the cheaper tests come first.
        if (revision == revision_ && subject.is_object() && !subject.empty() &&
            check_signature(signature, subject, now)) {
            {
                std::lock_guard g(m_);
                cache_[stored_origin] = Cached{subject, subject.at("expiration")};
            }
            // A valid stored record is final: no download is tried while it is valid.
            return judge(subject, host, cau);
        }
        // A record that failed is removed from both places, so the next lookup does not find it
        // again.
        forget(stored_origin);
        db::delete_domain(stored_origin);
    }
    return std::nullopt;
}

// Only status 200 returns; any other becomes one of two exceptions, whose type decides in
// fetch_signatures how the search goes on.
hc::Response DomainSignature::fetch_data(const std::string& url, hc::Headers& headers,
                                         long max_time,
                                         std::shared_ptr<const std::atomic<bool>> cancel) {
    // Without redirects the answer comes from the host that was asked, and the content limit
    // bounds the size of a reply.
    auto response = client_.get(url, {.headers = &headers,
                                      .timeout = DOMAIN_SIGNATURE_TIMEOUT,
                                      .max_time = max_time,
                                      .cancel = std::move(cancel),
                                      .use_auth = false,
                                      .allow_redirects = false,
                                      .content_limit = DOMAIN_SIGNATURE_MAX_BYTES});
    const long status = response.status_code();
    if (status == 200) return response;
    if (is_not_found_status(status))
        throw NotFoundError("Server responded with " + std::to_string(status) + " status code");
    throw hc::HTTPError("Server responded with " + std::to_string(status) + " error code");
}

// Asks the origin's own host first and the fallback server second. A missing, unparsable or
// incomplete record moves on to the next address; no value is returned when none delivers both
// parts.
std::optional<std::pair<OrderedJson, OrderedJson>> DomainSignature::fetch_signatures(
    const std::string& origin, const FetchLimit& limit) {
    const std::string host = origin_host(origin);
    if (!is_fetchable_host(host)) {
        log::warn("Domain signature is not fetched for the origin host {!r}", CTX_UTIL, host);
        return std::nullopt;
    }
    const std::string revision = std::to_string(revision_);
    // origin_host has dropped any port of the origin, so only the configured one is added; the
    // fallback address does not get it.
    std::string cfs_url = HTTPS_PREFIX + host;
    if (primary_port_) cfs_url += ":" + std::to_string(*primary_port_);
    const std::string urls[] = {
        fill_named(DOMAIN_SIGNATURE_URL, {{"cfs_url", cfs_url}, {"revision", revision}}),
        fill_named(DOMAIN_SIGNATURE_FALLBACK_URL, {{"base_url", HTTPS_PREFIX + fallback_server_},
                                                   {"origin", host},
                                                   {"revision", revision}})};
    for (const auto& url : urls) {
        // The time limit covers every address together: a slow first address leaves the next
        // one only what remains.
        const double left = limit.deadline - get_clock().monotonic();
        // The cancel flag is read between addresses too, so a shutdown does not begin another
        // request.
        if (left <= 0 || limit.cancel->load()) {
            log::warn("Domain signature of {!r} was not fetched in time", CTX_UTIL, origin);
            break;
        }
        hc::Headers headers{{"User-Agent", get_user_agent_string()},
                            {"Connection", "Close"},
                            {"Accept", "application/json"}};
        std::optional<hc::Response> response;
        try {
            // Rounded up because the cast alone would turn the last 0.3 seconds into a limit of
            // zero.
            response.emplace(
                fetch_data(url, headers, static_cast<long>(std::ceil(left)), limit.cancel));
        } catch (const NotFoundError& e) {
            log::warn("Did not find domain signature at {!r}: {}", CTX_UTIL, url, e.what());
            continue;
        } catch (const hc::RequestException& e) {
            log::warn("Failed to fetch data from {!r}: {}", CTX_UTIL, url, e.what());
            // Unlike a missing record, a failed request ends the search, and a remaining address
            // is not tried.
            break;
        }
        const OrderedJson doc = parse_domain_record(response->content());
        if (doc.is_discarded()) {
            log::warn("Failed to parse response data from {!r}", CTX_UTIL, url);
            continue;
        }
        if (!doc.is_object() || !doc.contains("signature") || !doc.contains("subject")) {
            log::warn("Invalid domain signature value for {!r}", CTX_UTIL, url);
            continue;
        }
        return std::make_pair(doc["signature"], doc["subject"]);
    }
    return std::nullopt;
}

bool DomainSignature::check_signature(const OrderedJson& signature, const OrderedJson& subject,
                                      std::int64_t now) {
    if (!signature.is_string()) throw std::invalid_argument("the signature is not text");
    const std::string data = signed_bytes(subject);
    const auto raw = base64_decode(signature.get_ref<const std::string&>());
    try {
        {
            std::lock_guard g(m_);
            ++verifications_;
        }
        if (!key().verify(data, raw)) {
            log::warn("Domain signature is invalid for {!r} subject", CTX_UTIL, data);
            return false;
        }
    } catch (const Botan::Exception&) {
        log::exception("Domain signature could not be verified", CTX_UTIL);
        return false;
    } catch (const KeyError&) {
        log::exception("Domain signature could not be verified", CTX_UTIL);
        return false;
    }
    const bool complete = subject.is_object() && subject.contains("expiration") &&
                          subject.contains("accessUrl") && subject.contains("url") &&
                          subject.at("expiration").is_number();
    if (!complete) {
        log::warn("Domain signature is missing at least one of mandatory fields", CTX_UTIL);
        return false;
    }
    if (expired(subject.at("expiration"), now)) {
        log::info("Domain signature is expired", CTX_UTIL);
        return false;
    }
    if (!truthy(subject.at("accessUrl")) && !truthy(subject.at("url"))) {
        log::warn("Domain signature is empty", CTX_UTIL);
        return false;
    }
    return true;
}

std::uint64_t DomainSignature::verifications() const {
    // Download threads and checking threads raise the counter, so reading it takes the lock as
    // well.
    std::lock_guard g(m_);
    return verifications_;
}

}  // namespace quillet::validator
