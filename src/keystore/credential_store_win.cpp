// Windows Credential Manager back end: one generic credential of the current user per
// (service, account), target name "<account>@<service>", the secret as UTF-8 bytes.
#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: wincred.h relies on its types.
#include <wincred.h>

#include <memory>
#include <string>

#include "keystore/credential_store.hpp"

#if defined(_MSC_VER)
#pragma comment(lib, "advapi32.lib")
#endif

namespace quillet::keystore {
namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                      static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) throw CredentialStoreError("Credential Manager: name is not UTF-8");
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                        w.data(), n);
    return w;
}

[[noreturn]] void fail(const char* what, DWORD code) {
    throw CredentialStoreError(std::string("Credential Manager: cannot ") + what +
                               " the secret (error " + std::to_string(code) + ")");
}

struct CredFreer {
    void operator()(PCREDENTIALW c) const { CredFree(c); }
};

class WindowsCredentialStore final : public CredentialStore {
  public:
    std::optional<std::string> read_secret(const std::string& service,
                                           const std::string& account) override {
        const std::wstring target = widen(account + "@" + service);
        PCREDENTIALW raw = nullptr;
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
            const DWORD code = GetLastError();
            if (code == ERROR_NOT_FOUND) return std::nullopt;
            fail("read", code);
        }
        const std::unique_ptr<CREDENTIALW, CredFreer> cred(raw);
        if (!cred->CredentialBlob || cred->CredentialBlobSize == 0) return std::string();
        return std::string(reinterpret_cast<const char*>(cred->CredentialBlob),
                           cred->CredentialBlobSize);
    }

    void write_secret(const std::string& service, const std::string& account,
                      const std::string& secret) override {
        std::wstring target = widen(account + "@" + service);
        std::wstring user = widen(account);
        std::string blob = secret;
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = target.data();
        cred.UserName = user.data();
        cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        const BOOL ok = CredWriteW(&cred, 0);
        const DWORD code = ok ? 0 : GetLastError();
        SecureZeroMemory(blob.data(), blob.size());
        if (!ok) fail("write", code);
    }
};

}  // namespace

std::shared_ptr<CredentialStore> make_windows_credential_store() {
    return std::make_shared<WindowsCredentialStore>();
}

}  // namespace quillet::keystore

#endif
