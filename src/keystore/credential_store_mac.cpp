// macOS back end: one generic password item of the user's default keychain per
// (service, account), the secret as UTF-8 bytes. Links with the Security and CoreFoundation
// frameworks.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "keystore/credential_store.hpp"

namespace quillet::keystore {
namespace {

// Reads and writes secrets as keychain items, with failures turned into CredentialStoreError and a
// missing item into an empty optional. Both operations start from the same item_query dictionary,
// so a read looks for exactly what a write stored. A read adds options that ask for the data,
// while a write tries an update and adds the item if there is none. Core Foundation objects sit in
// CFPtr from creation, so they are released on the exception paths too. The store keeps no state
// between calls.
struct CFReleaser {
    void operator()(CFTypeRef r) const {
        if (r) CFRelease(r);
    }
};
// Core Foundation references are pointer typedefs, while unique_ptr wants the pointed-to type;
// removing the pointer makes get() return the original reference type, such as CFStringRef.
template <class Ref>
using CFPtr = std::unique_ptr<std::remove_pointer_t<Ref>, CFReleaser>;

// The length is passed explicitly, so no terminator is needed. The final false says that the bytes
// carry no byte order mark. A null result is taken as invalid UTF-8.
CFPtr<CFStringRef> cf_string(const std::string& s) {
    CFPtr<CFStringRef> out(
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(s.data()),
                                static_cast<CFIndex>(s.size()), kCFStringEncodingUTF8, false));
    if (!out) throw CredentialStoreError("Keychain: name is not UTF-8");
    return out;
}

std::string to_utf8(CFStringRef s) {
    if (!s) return {};
    // The maximum covers the worst case but not the terminator, hence the extra byte: 10 UTF-16
    // units at up to 3 bytes each need 30 + 1 = 31.
    const CFIndex max =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::vector<char> buf(static_cast<std::size_t>(max));
    if (!CFStringGetCString(s, buf.data(), max, kCFStringEncodingUTF8)) return {};
    return std::string(buf.data());
}

// The verb completes "cannot ... the secret". The system may have no text for a status; to_utf8
// then gives an empty string and the number is used instead, as in "error -25308".
[[noreturn]] void fail(const char* what, OSStatus status) {
    const CFPtr<CFStringRef> text(SecCopyErrorMessageString(status, nullptr));
    std::string message = to_utf8(text.get());
    if (message.empty()) message = "error " + std::to_string(status);
    throw CredentialStoreError(std::string("Keychain: cannot ") + what + " the secret: " + message);
}

// The attributes that name one item: class, service and account.
CFPtr<CFMutableDictionaryRef> item_query(const std::string& service, const std::string& account) {
    // Capacity 0 means no fixed limit, so callers can add their own keys. The callbacks make the
    // dictionary retain its values, which lets svc and acct be released on return.
    CFPtr<CFMutableDictionaryRef> q(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (!q) throw CredentialStoreError("Keychain: out of memory");
    const auto svc = cf_string(service);
    const auto acct = cf_string(account);
    CFDictionarySetValue(q.get(), kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(q.get(), kSecAttrService, svc.get());
    CFDictionarySetValue(q.get(), kSecAttrAccount, acct.get());
    return q;
}

class KeychainStore final : public CredentialStore {
  public:
    std::optional<std::string> read_secret(const std::string& service,
                                           const std::string& account) override {
        const auto query = item_query(service, account);
        // Asking for data with a limit of one makes the result a single CFData rather than an
        // array or a dictionary of attributes.
        CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
        CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
        CFTypeRef raw = nullptr;
        const OSStatus status = SecItemCopyMatching(query.get(), &raw);
        // The copied result belongs to the caller, so it is wrapped before the status checks can
        // return or throw.
        const CFPtr<CFTypeRef> result(raw);
        if (status == errSecItemNotFound) return std::nullopt;
        if (status != errSecSuccess) fail("read", status);
        // An item that exists but yields no data reads as an empty secret, distinct from the
        // nullopt of a missing item.
        if (!result || CFGetTypeID(result.get()) != CFDataGetTypeID()) return std::string();
        const auto data = static_cast<CFDataRef>(result.get());
        // Copied by length while result still owns the bytes, so embedded zero bytes survive.
        return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                           static_cast<std::size_t>(CFDataGetLength(data)));
    }

    void write_secret(const std::string& service, const std::string& account,
                      const std::string& secret) override {
        const CFPtr<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                                 reinterpret_cast<const UInt8*>(secret.data()),
                                                 static_cast<CFIndex>(secret.size())));
        if (!data) throw CredentialStoreError("Keychain: out of memory");

        // The update call takes the search and the changes as separate dictionaries, so the query
        // must not hold the secret yet.
        const auto query = item_query(service, account);
        CFPtr<CFMutableDictionaryRef> update(
            CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks));
        if (!update) throw CredentialStoreError("Keychain: out of memory");
        CFDictionarySetValue(update.get(), kSecValueData, data.get());

        // Updating first replaces the secret of an existing item in place; adding first would fail
        // with a duplicate error on every later write.
        OSStatus status = SecItemUpdate(query.get(), update.get());
        if (status == errSecItemNotFound) {
            // With the data added, the search dictionary becomes the full description of the new
            // item.
            CFDictionarySetValue(query.get(), kSecValueData, data.get());
            status = SecItemAdd(query.get(), nullptr);
        }
        // Checks whichever call ran last, the update or the add.
        if (status != errSecSuccess) fail("write", status);
    }
};

}  // namespace

std::shared_ptr<CredentialStore> make_keychain_credential_store() {
    return std::make_shared<KeychainStore>();
}

std::shared_ptr<CredentialStore> make_credential_store(const std::string& platform_name) {
    // The match is exact and case-sensitive; any other name gets a store built with a message that
    // quotes it.
    if (platform_name == "Mac") return make_keychain_credential_store();
    return make_unavailable_credential_store("No credential store for platform '" + platform_name +
                                             "'");
}

}  // namespace quillet::keystore
