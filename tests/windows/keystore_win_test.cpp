// The Credential Manager back end for real (wine keeps a Credential Manager of its own): store,
// read, a missing entry, a stored value that is not Base64, and the master key made on first use.
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: wincred.h relies on its types.
#include <wincred.h>

#include <cstring>
#include <string>
#include <vector>

#include "keystore/credential_store.hpp"
#include "keystore/master_key.hpp"

using namespace quillet::keystore;

namespace {

// A service name of this test alone; every entry made under it is deleted at the end.
class CredentialManager : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        service_ = std::string("quillet-test.") + info->name() + "." +
                   std::to_string(GetCurrentProcessId());
    }
    void TearDown() override {
        for (const auto& account : accounts_) {
            CredDeleteW(target(account).c_str(), CRED_TYPE_GENERIC, 0);
        }
    }

    // Remembers (service, account) for deletion.
    const std::string& account(const std::string& name) {
        accounts_.push_back(name);
        return accounts_.back();
    }
    std::wstring target(const std::string& account) const {
        const std::string t = account + "@" + service_;
        return std::wstring(t.begin(), t.end());
    }
    // Writes a generic credential's blob directly, as another program could.
    void write_raw(const std::string& acct, const void* blob, DWORD size) {
        std::wstring t = target(acct);
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = t.data();
        cred.CredentialBlobSize = size;
        cred.CredentialBlob = static_cast<LPBYTE>(const_cast<void*>(blob));
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        ASSERT_TRUE(CredWriteW(&cred, 0)) << GetLastError();
    }
    // The blob as stored, byte for byte.
    std::vector<unsigned char> read_raw(const std::string& acct) {
        PCREDENTIALW cred = nullptr;
        if (!CredReadW(target(acct).c_str(), CRED_TYPE_GENERIC, 0, &cred)) return {};
        std::vector<unsigned char> out(cred->CredentialBlob,
                                       cred->CredentialBlob + cred->CredentialBlobSize);
        CredFree(cred);
        return out;
    }

    std::string service_;
    std::vector<std::string> accounts_;
    std::shared_ptr<CredentialStore> store_ = make_credential_store("Windows");
};

TEST_F(CredentialManager, StoredSecretReadsBackWholeAsUtf16Text) {
    // A secret and an account name outside any ANSI code page: Cyrillic, CJK and a character
    // beyond the Basic Multilingual Plane (a surrogate pair in UTF-16).
    const std::string acct = account("br\xc3\xb6val-\xe6\x9d\xb1");
    const std::string secret = "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87-\xe9\x8d\xb5-\xf0\x9f\x94\x91";
    store_->write_secret(service_, acct, secret);
    EXPECT_EQ(store_->read_secret(service_, acct), secret);

    // Kept as UTF-16LE text, as the system's own tools show a generic credential's password.
    const std::wstring wide = L"\u043a\u043b\u044e\u0447-\u9375-\U0001F511";
    std::vector<unsigned char> expected(wide.size() * sizeof(wchar_t));
    std::memcpy(expected.data(), wide.data(), expected.size());
    // The target name is "<account>@<service>" in UTF-16, found by the system's own lookup.
    const std::string t = acct + "@" + service_;
    std::wstring wtarget(MultiByteToWideChar(CP_UTF8, 0, t.data(), int(t.size()), nullptr, 0),
                         L'\0');
    MultiByteToWideChar(CP_UTF8, 0, t.data(), int(t.size()), wtarget.data(), int(wtarget.size()));
    PCREDENTIALW cred = nullptr;
    ASSERT_TRUE(CredReadW(wtarget.c_str(), CRED_TYPE_GENERIC, 0, &cred)) << GetLastError();
    const std::vector<unsigned char> stored(cred->CredentialBlob,
                                            cred->CredentialBlob + cred->CredentialBlobSize);
    CredFree(cred);
    EXPECT_EQ(stored, expected);
}

TEST_F(CredentialManager, WritingAgainReplacesTheSecret) {
    const std::string& acct = account("broval");
    store_->write_secret(service_, acct, "first");
    store_->write_secret(service_, acct, "second");
    EXPECT_EQ(store_->read_secret(service_, acct), "second");
}

TEST_F(CredentialManager, MissingEntryReadsAsNone) {
    EXPECT_EQ(store_->read_secret(service_, "nobody"), std::nullopt);
    // Another account of the same service does not stand in for it.
    store_->write_secret(service_, account("broval"), "x");
    EXPECT_EQ(store_->read_secret(service_, "nobody"), std::nullopt);
}

TEST_F(CredentialManager, BlobThatIsNotUtf16TextFailsAsAStoreError) {
    const std::string& odd = account("odd");
    write_raw(odd, "abc", 3);  // an odd number of bytes
    EXPECT_THROW(store_->read_secret(service_, odd), CredentialStoreError);
    const std::string& lone = account("lone");
    const wchar_t half[] = {0xD83D, L'a'};  // a high surrogate without its pair
    write_raw(lone, half, sizeof half);
    EXPECT_THROW(store_->read_secret(service_, lone), CredentialStoreError);
}

TEST_F(CredentialManager, OtherPlatformNamesGetAStoreThatFailsEveryOperation) {
    const auto other = make_credential_store("Linux");
    EXPECT_THROW(other->read_secret(service_, "broval"), CredentialStoreError);
    EXPECT_THROW(other->write_secret(service_, "broval", "x"), CredentialStoreError);
    EXPECT_TRUE(read_raw("broval").empty());
}

std::size_t random_calls = 0;
void counting_random(std::uint8_t* out, std::size_t n) {
    ++random_calls;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
}

TEST_F(CredentialManager, MissingMasterKeyIsMadeOnceAndStoredAsBase64) {
    const std::string& acct = account("broval");
    random_calls = 0;
    const auto first = read_or_create_master_key(*store_, service_, acct, counting_random);
    EXPECT_TRUE(first.created);
    ASSERT_EQ(first.bytes.size(), MASTER_KEY_BYTES);
    EXPECT_EQ(first.bytes[0], 0xA0);
    EXPECT_EQ(first.bytes[31], 0xBF);

    const auto text = store_->read_secret(service_, acct);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8=");

    const auto again = read_or_create_master_key(*store_, service_, acct, counting_random);
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.bytes, first.bytes);
    EXPECT_EQ(random_calls, 1u);
}

TEST_F(CredentialManager, EmptyMasterKeyEntryIsReplacedByANewKey) {
    const std::string& acct = account("broval");
    write_raw(acct, nullptr, 0);
    const auto key = read_or_create_master_key(*store_, service_, acct, counting_random);
    EXPECT_TRUE(key.created);
    EXPECT_EQ(store_->read_secret(service_, acct)->size(), 44u);
}

TEST_F(CredentialManager, MasterKeyThatIsNotBase64FailsAndStaysAsItIs) {
    // Replacing it would make every token encrypted under it unreadable.
    const char* cases[] = {"not base64!", "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8",
                           "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8=\r\n"};
    for (const char* value : cases) {
        SCOPED_TRACE(value);
        const std::string& acct = account("broval");
        store_->write_secret(service_, acct, value);
        random_calls = 0;
        EXPECT_THROW(read_or_create_master_key(*store_, service_, acct, counting_random),
                     CredentialStoreError);
        EXPECT_EQ(random_calls, 0u);
        EXPECT_EQ(store_->read_secret(service_, acct), value);
    }
}

}  // namespace
