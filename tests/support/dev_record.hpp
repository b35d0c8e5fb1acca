// A signed domain record for tests that run the service program: the page's host serves it as its
// own, signed with the build's development key.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "fake_server.hpp"
#include "support/test_support.hpp"
#include "validator/signed_subject.hpp"

namespace quillet::testing {

// Has `server` serve, for key revision `revision`, a record naming `host` as the domain's own host
// for the next hour, signed with the private key in `key_file`.
inline void serve_signed_record(FakeFileServer& server, const std::string& host,
                                const std::string& key_file, int revision) {
    const validator::DomainPrivateKey key(read_file(key_file));
    validator::OrderedJson subject;
    subject["url"] = host;
    subject["accessUrl"] = "";
    subject["expiration"] = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
    server.set_signature(revision, validator::signed_document(key, subject).dump());
}

}  // namespace quillet::testing
