#include "http_client/trust_store.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <curl/curl.h>

namespace quillet::http_client {

void X509StoreDeleter::operator()(X509_STORE* store) const {
    X509_STORE_free(store);
}

std::optional<TrustStore::FileId> TrustStore::identify(const std::string& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return std::nullopt;
    const auto mtime = std::filesystem::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return FileId{static_cast<unsigned long long>(size),
                  static_cast<long long>(mtime.time_since_epoch().count())};
}

std::optional<X509StorePtr> TrustStore::acquire(const TrustSource& source) {
    const auto id = source.file.empty() ? std::optional<FileId>(FileId{}) : identify(source.file);
    if (!id || (source.file.empty() && source.dir.empty())) return std::nullopt;
    std::lock_guard g(m_);
    if (!store_ || !(source_ == source) || !(id_ == *id)) {
        store_.reset();
        X509StorePtr fresh(X509_STORE_new());
        if (!fresh) return std::nullopt;
        // As the transfer library sets up its own store when it verifies the peer.
        X509_STORE_set_flags(fresh.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
        const char* file = source.file.empty() ? nullptr : source.file.c_str();
        const char* dir = source.dir.empty() ? nullptr : source.dir.c_str();
        ++loads_;
        if (X509_STORE_load_locations(fresh.get(), file, dir) != 1) return std::nullopt;
        source_ = source;
        id_ = *id;
        store_ = std::move(fresh);
    }
    if (X509_STORE_up_ref(store_.get()) != 1) return std::nullopt;
    return X509StorePtr(store_.get());
}

unsigned TrustStore::loads() const {
    std::lock_guard g(m_);
    return loads_;
}

TrustSource current_trust_source() {
    TrustSource source;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
        source.file = ca;
    else if (info && info->cainfo)
        source.file = info->cainfo;
    if (info && info->capath) source.dir = info->capath;
    return source;
}

TrustStore& process_trust_store() {
    static TrustStore store;
    return store;
}

}  // namespace quillet::http_client
