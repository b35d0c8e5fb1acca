// Windows Credential Manager back end: one generic credential of the current user per
// (service, account), target name "<account>@<service>", user name the account, the secret kept
// as UTF-16LE text (how the Credential Manager's own tools show a generic credential's password).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: wincred.h relies on its types.
#include <wincred.h>

#include <cstring>
#include <memory>
#include <string>

#include "keystore/credential_store.hpp"

#if defined(_MSC_VER)
#pragma comment(lib, "advapi32.lib")
#endif

namespace quillet::keystore {
namespace {

// Keeps secrets in the Credential Manager, converting between the UTF-8 of the callers and the
// UTF-16 of the Windows API. A write widens the names and the secret, checks the size, hands over
// one credential and wipes the wide copy. A read fetches the credential, copies its blob into an
// aligned string, wipes both wide buffers and returns the narrowed text. A missing entry gives an
// empty optional, and other failures become CredentialStoreError. The store keeps no state between
// calls.
std::wstring widen(const std::string& s, const char* what) {
    // The API rejects a length of zero, which would be misreported below as invalid UTF-8.
    if (s.empty()) return {};
    // With no output buffer the call only measures. The flag makes malformed input fail instead of
    // being replaced: the two bytes of "é" give n = 1, a lone 0xE9 byte gives 0.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                      static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0)
        throw CredentialStoreError(std::string("Credential Manager: ") + what + " is not UTF-8");
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                        w.data(), n);
    return w;
}

std::string narrow(const wchar_t* s, std::size_t length) {
    if (length == 0) return {};
    // Measures first, as widen does; the flag makes an unpaired surrogate an error rather than a
    // replacement character.
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s, static_cast<int>(length),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        throw CredentialStoreError("Credential Manager: the stored secret is not UTF-16 text");
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s, static_cast<int>(length), out.data(), n,
                        nullptr, nullptr);
    return out;
}

[[noreturn]] void fail(const char* what, DWORD code) {
    throw CredentialStoreError(std::string("Credential Manager: cannot ") + what +
                               " the secret (error " + std::to_string(code) + ")");
}

struct CredFreer {
    // CredReadW returns the structure, its strings and the blob as one block, so this single call
    // frees them all.
    void operator()(PCREDENTIALW c) const { CredFree(c); }
};

// Overwrites a buffer that held a secret before it is freed.
template <class Text>
void wipe(Text& text) {
    // The size is in bytes, not characters. SecureZeroMemory is used because a plain memset before
    // a free may be optimised away.
    if (!text.empty()) SecureZeroMemory(text.data(), text.size() * sizeof(text[0]));
}

class WindowsCredentialStore final : public CredentialStore {
  public:
    std::optional<std::string> read_secret(const std::string& service,
                                           const std::string& account) override {
        // Must be built exactly as in write_secret, or stored entries would no longer be found.
        const std::wstring target = widen(account + "@" + service, "the entry name");
        PCREDENTIALW raw = nullptr;
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
            // Read at once, before another API call can replace the code.
            const DWORD code = GetLastError();
            if (code == ERROR_NOT_FOUND) return std::nullopt;
            fail("read", code);
        }
        const std::unique_ptr<CREDENTIALW, CredFreer> cred(raw);
        const DWORD size = cred->CredentialBlobSize;
        // The entry exists but holds nothing: an empty secret, not a missing one.
        if (!cred->CredentialBlob || size == 0) return std::string();
        // Two bytes make one unit, so a blob of 7 bytes is refused while 8 bytes become 4 units.
        if (size % sizeof(wchar_t) != 0) {
            throw CredentialStoreError("Credential Manager: the stored secret is not UTF-16 text");
        }
        // The blob need not be aligned for wchar_t: copy it out first.
        std::wstring wide(size / sizeof(wchar_t), L'\0');
        std::memcpy(wide.data(), cred->CredentialBlob, size);
        // Clears the API's own copy before CredFree releases the block.
        SecureZeroMemory(cred->CredentialBlob, size);
        // narrow throws on malformed text, so the wide copy is wiped on both paths.
        try {
            std::string secret = narrow(wide.data(), wide.size());
            wipe(wide);
            return secret;
        } catch (...) {
            wipe(wide);
            throw;
        }
    }

    void write_secret(const std::string& service, const std::string& account,
                      const std::string& secret) override {
        // These strings are not const because CREDENTIALW takes writable pointers; they must
        // outlive the CredWriteW call, which reads through them.
        std::wstring target = widen(account + "@" + service, "the entry name");
        std::wstring user = widen(account, "the account name");
        std::wstring blob = widen(secret, "the secret");
        // The limit counts UTF-16 bytes, not the UTF-8 length the caller sees: 2560 bytes hold
        // 1280 units, and a character outside the basic plane uses two.
        if (blob.size() * sizeof(wchar_t) > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
            wipe(blob);
            throw CredentialStoreError("Credential Manager: the secret is too long");
        }
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = target.data();
        cred.UserName = user.data();
        // Size in bytes without a terminator, matching how read_secret derives the length.
        cred.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        // The entry outlasts the logon session but stays on this computer.
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        // Replaces an existing credential with the same target name and type.
        const BOOL ok = CredWriteW(&cred, 0);
        // The code is saved before the wipe, and the wipe comes before fail(), whose exception
        // would otherwise skip it.
        const DWORD code = ok ? 0 : GetLastError();
        wipe(blob);
        if (!ok) fail("write", code);
    }
};

}  // namespace

std::shared_ptr<CredentialStore> make_windows_credential_store() {
    return std::make_shared<WindowsCredentialStore>();
}

std::shared_ptr<CredentialStore> make_credential_store(const std::string& platform_name) {
    // Only this exact name selects the Credential Manager; any other gets a store built with a
    // message naming the platform.
    if (platform_name == "Windows") return make_windows_credential_store();
    return make_unavailable_credential_store("No credential store for platform '" + platform_name +
                                             "'");
}

}  // namespace quillet::keystore
