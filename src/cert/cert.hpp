// The local HTTPS certificate files: where they are, and their restore at start-up.
#pragma once
#include <optional>
#include <string>
#include <utility>

namespace quillet::cert {

// Paths of "cert.txt" and "pkey.txt" in the configuration folder when TLS is on, else none.
std::pair<std::optional<std::string>, std::optional<std::string>> get_ssl_cert_and_key();

// True when the file cannot be read or its MD5 differs from the one recorded under `object_name`.
bool check_upgrade(const std::string& path, const std::string& object_name);

// The recorded checksum in double quotes, or "\"\"" when none is recorded.
std::string make_etag(const std::string& object_name);

// Restores the provisioned private key and certificate chain when their files are missing,
// damaged or edited, and records the MD5 of what was written.
void upgrade();

// Writes `content` to `path` through a temporary file renamed into place (owner-only access), so
// that a failed write leaves the previous file; returns the MD5 of the written file.
std::string write_file_atomically(const std::string& path, const std::string& content);

}  // namespace quillet::cert
