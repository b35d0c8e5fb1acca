/*
 * Keeps the certificate and key files of the local HTTPS API in step with MD5 checksums recorded
 * in the database under each file's name. upgrade() replaces a file whose checksum no longer
 * matches its record with the provisioned content, then records the new checksum. The updater
 * records the chain it downloads under the same name, so upgrade() leaves that chain in place.
 */
#include "cert/cert.hpp"

#include <filesystem>
#include <system_error>

#include "const/client_const.hpp"
#include "const/provisioned.hpp"
#include "db/db.hpp"
#include "util/config.hpp"
#include "util/files.hpp"
#include "util/fs_native.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;

namespace quillet::cert {

std::pair<std::optional<std::string>, std::optional<std::string>> get_ssl_cert_and_key() {
    if (!get_local_config().ssl) return {std::nullopt, std::nullopt};
    const fs::path dir = native_fs::to_path(get_config_dir());
    return {native_fs::from_path(dir / CERT_FNAME), native_fs::from_path(dir / PRIVATE_KEY_FNAME)};
}

bool check_upgrade(const std::string& path, const std::string& object_name) {
    const std::string checksum = get_checksum(path, HASH_MD5);
    // Without this test an unreadable file with nothing recorded would compare empty with empty
    // below and pass as unchanged.
    if (checksum.empty()) return true;
    return db::get_object(object_name).value_or("") != checksum;
}

std::string make_etag(const std::string& object_name) {
    return "\"" + db::get_object(object_name).value_or("") + "\"";
}

std::string write_file_atomically(const std::string& path, const std::string& content) {
    const std::string tmp = path + ".tmp";
    std::error_code ec;
    native_fs::File file = native_fs::File::open(
        tmp, {.read = false, .write = true, .create = native_fs::Create::create_or_truncate}, ec);
    if (!file) throw std::system_error(ec, "open " + tmp);
    // Until the rename succeeds only the temporary file has been touched, so closing and removing
    // it is the whole undo.
    const auto fail = [&](const std::error_code& err, const std::string& what) {
        file.close();
        native_fs::remove_file(tmp);
        throw std::system_error(err, what + tmp);
    };
    try {
        file.write_all(content.data(), content.size());
    } catch (const std::system_error& e) {
        fail(e.code(), "write ");
    }
    try {
        // The sync comes before the rename, so that `path` does not come to name content that is
        // not yet on disk.
        file.sync();
    } catch (const std::system_error& e) {
        fail(e.code(), "sync ");
    }
    if (const std::error_code err = file.close()) fail(err, "sync ");
    if (const std::error_code err = native_fs::rename_replace(tmp, path)) fail(err, "rename ");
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
