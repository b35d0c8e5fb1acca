#include "cert/cert.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "const/client_const.hpp"
#include "const/provisioned.hpp"
#include "db/db.hpp"
#include "util/config.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;

namespace quillet::cert {

std::pair<std::optional<std::string>, std::optional<std::string>> get_ssl_cert_and_key() {
    if (!get_local_config().ssl) return {std::nullopt, std::nullopt};
    const fs::path dir = get_config_dir();
    return {(dir / CERT_FNAME).string(), (dir / PRIVATE_KEY_FNAME).string()};
}

bool check_upgrade(const std::string& path, const std::string& object_name) {
    const std::string checksum = get_checksum(path, HASH_MD5);
    if (checksum.empty()) return true;
    return db::get_object(object_name).value_or("") != checksum;
}

std::string make_etag(const std::string& object_name) {
    return "\"" + db::get_object(object_name).value_or("") + "\"";
}

std::string write_file_atomically(const std::string& path, const std::string& content) {
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + tmp);
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::system_error(err, std::generic_category(), "write " + tmp);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), "sync " + tmp);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), "rename " + tmp);
    }
    return get_checksum(path, HASH_MD5);
}

void upgrade() {
    const auto [cert_path, key_path] = get_ssl_cert_and_key();
    if (!cert_path || !key_path) return;
    if (check_upgrade(*key_path, PRIVATE_KEY_FNAME))
        db::set_object(PRIVATE_KEY_FNAME, write_file_atomically(*key_path, provisioned::KEY));
    if (check_upgrade(*cert_path, CERT_FNAME))
        db::set_object(CERT_FNAME, write_file_atomically(*cert_path, provisioned::CRT));
}

}  // namespace quillet::cert
