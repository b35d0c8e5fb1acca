// Fuzzes the check of a certificate chain downloaded from the update server:
// check_certificate_chain.
//
// Input: the body of the answer, as the server sent it. The installed key is a fixed P-256 test
// key (the seed "leaf_for_key" is a certificate for it, valid 2026 to 2126) and "now" is fixed in
// 2030.
//
// Beyond crashes and sanitizer reports, the harness checks what the installer relies on: an
// accepted body is PEM certificates and nothing else, so it starts with a BEGIN line and ends with
// an END line once blanks are trimmed. Refusals are InvalidCertificateError only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cert/updater.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// A throw-away key for this harness only.
constexpr const char* kKey =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIHoZg3KeN1UdEGcPH05jjElgk9QVPa3hI/g7NRC8wQVaoAoGCCqGSM49\n"
    "AwEHoUQDQgAE8G1/YI3XiDhY/uKeKxVZlbOOtH4LKghuohBbqWnmm/S/fhXyiLAl\n"
    "ALzxgJn7nWqL0XAjj/sxjPAha3wV6+wbLQ==\n"
    "-----END EC PRIVATE KEY-----\n";

constexpr double kNow = 1893456000.0;  // 2030-01-01 00:00:00 UTC

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    bool accepted = false;
    try {
        quillet::cert::check_certificate_chain(body, kKey, kNow);
        accepted = true;
    } catch (const quillet::cert::InvalidCertificateError&) {
    }
    if (accepted) {
        std::string_view v(body);
        const auto first = v.find_first_not_of(" \t\r\n");
        const auto last = v.find_last_not_of(" \t\r\n");
        check(first != std::string_view::npos);
        v = v.substr(first, last - first + 1);
        check(v.substr(0, 27) == "-----BEGIN CERTIFICATE-----");
        check(v.size() >= 25 && v.substr(v.size() - 25) == "-----END CERTIFICATE-----");
    }
    return 0;
}
