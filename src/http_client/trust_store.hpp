// The certificates that outgoing TLS connections trust, parsed once and shared by every transfer.
//
// Parsing a CA bundle costs tens of milliseconds of CPU (Debian's bundle holds about 150
// certificates), which a fresh transfer would otherwise pay before each request. A TrustStore
// keeps the parsed store of one bundle file (plus an optional hashed directory, whose
// certificates are read only when a chain needs them) and hands the same store to every
// transfer. It looks at the file's size and modification time at each
// use, so that a bundle replaced or rewritten (a CA update) or another file named is parsed
// afresh for the transfers that follow; transfers under way keep the store they began with.
//
// The store verifies as the transfer library would with the same file: trusted certificates are
// tried first when building a chain, and a trusted intermediate anchors a chain on its own.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>

typedef struct x509_store_st X509_STORE;

namespace quillet::http_client {

// Where trusted certificates come from: a bundle of PEM certificates and, optionally, a folder
// of certificates named by their subject hash (empty: none).
struct TrustSource {
    std::string file;
    std::string dir;
    bool operator==(const TrustSource&) const = default;
};

struct X509StoreDeleter {
    void operator()(X509_STORE* store) const;
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

class TrustStore {
  public:
    // A reference of the store for `source`, loaded now when none is kept for it or its file
    // changed since; none when the file cannot be read or holds no certificate (a transfer
    // must then fail rather than trust nothing or everything). Thread-safe.
    std::optional<X509StorePtr> acquire(const TrustSource& source);
    // Number of times a bundle was parsed (tests and benchmarks).
    unsigned loads() const;

  private:
    struct FileId {
        unsigned long long size = 0;
        long long mtime = 0;  // in the file system clock's ticks
        bool operator==(const FileId&) const = default;
    };
    static std::optional<FileId> identify(const std::string& file);

    mutable std::mutex m_;
    TrustSource source_;
    FileId id_;
    X509StorePtr store_;
    unsigned loads_ = 0;
};

// Where the process's transfers look for trusted certificates now: the bundle that the standard
// SSL_CERT_FILE variable names, when set, else the transfer library's built-in bundle; and the
// library's built-in folder.
TrustSource current_trust_source();

// The store shared by every transfer of the process.
TrustStore& process_trust_store();

}  // namespace quillet::http_client
