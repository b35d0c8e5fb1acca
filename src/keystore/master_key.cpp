/*
 * Turns the master key into text and back, and fetches it from the credential store or makes one
 * on first use. read_or_create_master_key decodes the stored text, or else draws fresh bytes,
 * encodes them and writes them before returning. The Base64 pair works on groups of 3 bytes and 4
 * characters, and both directions share one alphabet, so a written key reads back as the same
 * bytes.
 */
#include "keystore/master_key.hpp"

#include <algorithm>
#include <array>

namespace quillet::keystore {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decode_table() {
    std::array<std::int8_t, 256> t{};
    // Marks bytes outside the alphabet, "=" included; 0 cannot serve because it is the value of
    // "A".
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto DECODE = decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
    std::string out;
    // Rounds up to whole groups: 32 bytes give 34 / 3 * 4 = 44 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        // One leftover byte fills two characters, two fill three: 0x4D alone gives "TQ==".
        std::uint32_t v = data[i] << 16;
        if (rest == 2) v |= data[i + 1] << 8;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // A non-empty text has at least 4 characters by now, so the index is in range.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // "=" only in the padding places of the last group.
            if (last && k >= 4 - padding) {
                // Padding counts as zero bits, which keeps the real bits in place: "TQ==" ends as
                // 0x4D0000 and yields the one byte 0x4D.
                v <<= 6;
                continue;
            }
            const std::int8_t d = DECODE[static_cast<unsigned char>(c)];
            if (d < 0) return std::nullopt;
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (!last || padding < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (!last || padding < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

MasterKey read_or_create_master_key(CredentialStore& store, const std::string& service,
                                    const std::string& account, const RandomFill& random) {
    const auto stored = store.read_secret(service, account);
    // An empty text would decode without error to a key of no bytes, so it counts as absent.
    if (stored && !stored->empty()) {
        auto decoded = base64_decode(*stored);
        if (!decoded) {
            throw CredentialStoreError("The master key in the credential store is not Base64");
        }
        return {std::move(*decoded), false};
    }
    MasterKey key{std::vector<std::uint8_t>(MASTER_KEY_BYTES), true};
    random(key.bytes.data(), key.bytes.size());
    std::string encoded = base64_encode(key.bytes);
    // Written before it is returned: if the store throws, no caller gets a key that was not saved.
    store.write_secret(service, account, encoded);
    std::fill(encoded.begin(), encoded.end(), '\0');
    return key;
}

}  // namespace quillet::keystore
