/*
 * Exercises the storage of access tokens from encryption to process exit. A token is encrypted
 * with a key derived from the master key and the device id and written to the user's database row;
 * reading goes the other way and then stays in a cache. The tests put an in-memory credential
 * store and a temporary database underneath, and check the stored text with encryption code of
 * their own. Setting the credential store also empties the keystore's caches, so the tests use
 * that call to stand for a restart. Any test that edits stored data directly needs it before the
 * next read.
 */
#include "keystore/keystore.hpp"

#include <botan/aead.h>
#include <botan/base64.h>
#include <botan/hex.h>
#include <botan/mac.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "const/client_const.hpp"
#include "const/provisioned.hpp"
#include "db/db.hpp"
#include "log/log.hpp"
#include "support/memory_credential_store.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

using namespace quillet;
using namespace quillet::keystore;
using quillet::testing::read_file;
using quillet::testing::TempDir;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(const std::string& h) {
    const auto v = Botan::hex_decode(h);
    return Bytes(v.begin(), v.end());
}
Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A credential store in memory that counts its calls and can be told to fail or to be slow.
class MemoryStore : public CredentialStore {
  public:
    std::optional<std::string> read_secret(const std::string& service,
                                           const std::string& account) override {
        // Counted before a fault is raised, so failed calls are included in the number.
        ++reads;
        if (read_error) throw CredentialStoreError(*read_error);
        // Sleeps before taking the lock, so several threads can be inside a read together and all
        // find the key missing.
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard g(m_);
        const auto it = items_.find({service, account});
        // No entry is an ordinary answer, distinct from the exception that stands for a broken
        // store.
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }
    void write_secret(const std::string& service, const std::string& account,
                      const std::string& secret) override {
        ++writes;
        if (write_error) throw CredentialStoreError(*write_error);
        std::lock_guard g(m_);
        items_[{service, account}] = secret;
    }
    // get, put, clear and size skip the counters and the injected faults, so a test can inspect or
    // prepare the store without disturbing what it measures.
    std::optional<std::string> get(const std::string& service, const std::string& account) {
        std::lock_guard g(m_);
        const auto it = items_.find({service, account});
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }
    void put(const std::string& service, const std::string& account, const std::string& secret) {
        std::lock_guard g(m_);
        items_[{service, account}] = secret;
    }
    void clear() {
        std::lock_guard g(m_);
        items_.clear();
    }
    std::size_t size() {
        std::lock_guard g(m_);
        return items_.size();
    }

    // Atomic because the calls count themselves outside the lock.
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    // The mutex does not cover these two texts, so set them only while no other thread is using
    // the store.
    std::optional<std::string> read_error;
    std::optional<std::string> write_error;
    std::atomic<bool> slow{false};

  private:
    std::mutex m_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

// HKDF-SHA-256 written out from RFC 5869 with HMAC alone, to check the keystore's derivation
// against something that does not share its code.
Bytes reference_hkdf(const Bytes& ikm, const std::string& salt, const std::string& info,
                     std::size_t length) {
    auto hmac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
    // Extract step: the salt is the HMAC key and the input key material is the message.
    hmac->set_key(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size());
    hmac->update(ikm);
    const auto prk = hmac->final();
    Bytes okm, t;
    // Expand step: each block is the HMAC of the previous block, the info and a one-byte counter
    // that starts at 1. A 32-byte key takes one round and 42 bytes take two. The counter allows
    // 255 blocks, or 8160 bytes, so `length` must stay within that.
    for (std::uint8_t i = 1; okm.size() < length; ++i) {
        hmac->set_key(prk);
        // Empty in the first round, as there is no previous block yet.
        hmac->update(t);
        hmac->update(info);
        hmac->update(i);
        const auto block = hmac->final();
        t.assign(block.begin(), block.end());
        okm.insert(okm.end(), t.begin(), t.end());
    }
    okm.resize(length);
    return okm;
}

// Encrypts `plain` the way a stored token is laid out, independently of the keystore.
std::string reference_encrypt(const Bytes& master, const std::string& device_id,
                              const std::string& plain) {
    // The device id is the salt, so every device has its own key under one master key. The info
    // text has to match the keystore's exactly or nothing decrypts.
    const auto key = reference_hkdf(master, device_id, "access token", 32);
    // A 24-byte nonce selects the XChaCha20 form of the cipher. It is constant so that the same
    // input gives the same text on each run.
    const Bytes nonce(24, 0x5a);
    auto enc = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::ENCRYPTION);
    enc->set_key(key);
    // Has to be set before start. It ties the text to the device without being stored in it.
    enc->set_associated_data_vec(bytes_of(device_id));
    enc->start(nonce);
    Botan::secure_vector<std::uint8_t> buf(plain.begin(), plain.end());
    // Encrypts in place and appends the 16-byte tag, so the buffer grows by 16.
    enc->finish(buf);
    return Botan::base64_encode(nonce) + "." + Botan::base64_encode(buf);
}

std::string reference_decrypt(const Bytes& master, const std::string& device_id,
                              const std::string& text) {
    const auto dot = text.find('.');
    const auto nonce = Botan::base64_decode(text.substr(0, dot));
    auto buf = Botan::base64_decode(text.substr(dot + 1));
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_EQ(nonce.size(), 24u);
    const auto key = reference_hkdf(master, device_id, "access token", 32);
    auto dec = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::DECRYPTION);
    dec->set_key(key);
    dec->set_associated_data_vec(bytes_of(device_id));
    dec->start(nonce);
    // Throws when the tag does not match, so reaching the return proves that key, nonce, device id
    // and text belong together.
    dec->finish(buf);
    return std::string(buf.begin(), buf.end());
}

// DEV_A and DEV_B differ in the last character only, and no test adds a row for DEV_UNKNOWN.
const std::string DEV_A = "0b6f8a3e-5a51-4f7e-9d43-2c1b7e9a0001";
const std::string DEV_B = "0b6f8a3e-5a51-4f7e-9d43-2c1b7e9a0002";
const std::string DEV_UNKNOWN = "0b6f8a3e-5a51-4f7e-9d43-2c1b7e9affff";

// Gives each test an empty database, an empty credential store and a log in a temporary folder.
// Teardown runs in the reverse order of setup, and the folder, being a member, goes only after
// that.
class Keystore : public ::testing::Test {
  protected:
    void SetUp() override {
        log::init(log::DEBUG, {.folder = (dir_ / "logs").string(), .capture_stderr = false});
        db::reset_for_tests((dir_ / "broval_edit.db").string());
        db::create();
        store_ = std::make_shared<MemoryStore>();
        set_credential_store_for_tests(store_);
    }
    void TearDown() override {
        set_credential_store_for_tests(nullptr);
        db::reset_for_tests();
        log::shutdown();
    }

    void add_user(const std::string& name, const std::string& device_id,
                  const std::string& url = "https://acme.broval.test") {
        // A failed ASSERT leaves only this helper: the test is marked as failed but goes on.
        ASSERT_TRUE(db::add_cfs_user(name, url, device_id).has_value());
    }
    // Returns the column as it stands, normally the encrypted text and not the token.
    std::optional<std::string> stored(const std::string& device_id) {
        return db::get_user_with_device_id(device_id).access_token;
    }
    // Writes the column behind the keystore's back, as an older program or a damaged file
    // would, and makes the keystore forget what it cached.
    void put_raw(const std::string& device_id, const std::optional<std::string>& text) {
        // The write comes first and the caches are dropped after it, so the next read has to fetch
        // this text.
        db::update_user_with_device_id(text, device_id);
        set_credential_store_for_tests(store_);
    }
    std::optional<std::string> master_text() {
        return store_->get(provisioned::KEYRING_SERVICE, "broval");
    }
    Bytes master() {
        const auto t = master_text();
        EXPECT_TRUE(t.has_value());
        // The decoded bytes come in a vector with Botan's own allocator, hence the copy into
        // Bytes. A missing key has already been reported above and decodes as empty text.
        const auto v = Botan::base64_decode(t.value_or(""));
        return Bytes(v.begin(), v.end());
    }
    std::string error_log() { return read_file(dir_ / "logs" / "error.log"); }

    TempDir dir_;
    std::shared_ptr<MemoryStore> store_;
};

// Returns the message so that a test can compare it in one line. Other exception types pass
// through and fail the test, and the text for "nothing thrown" matches no keystore message.
std::string keystore_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const KeystoreError& e) {
        return e.what();
    }
    return "<no KeystoreError>";
}

// ---- Key derivation ----

TEST(Hkdf, MatchesRfc5869Vectors) {
    struct Case {
        const char* name;
        std::string ikm, salt, info;
        std::size_t length;
        std::string okm;
    };
    // 42 bytes need two 32-byte blocks with the second cut to 10, so both the chaining and the cut
    // are checked.
    const Case cases[] = {
        {"basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
         "f0f1f2f3f4f5f6f7f8f9", 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"empty salt and info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::hkdf_sha256(hex(c.ikm), hex(c.salt), hex(c.info), c.length), hex(c.okm))
            << c.name;
    }
}

// ---- Storing and reading ----

TEST_F(Keystore, StoredTokenReadsBackAndHasTheDocumentedForm) {
    add_user("alice", DEV_A);
    // Covers an empty token, characters that also occur in Base64, text outside ASCII and a long
    // value.
    const std::string tokens[] = {"abc_1-def2-ghi_3", "", "ya29.a0Af+H6/SM=", "é-ü",
                                  std::string(3000, 'x')};
    for (const auto& token : tokens) {
        set_access_token(DEV_A, token);
        const auto text = stored(DEV_A);
        ASSERT_TRUE(text.has_value());
        const auto n = token.size();
        // The 24-byte nonce takes 32 characters and the dot one, which makes 33. Token and 16-byte
        // tag take 4 characters for every 3 bytes, rounded up. For the first token n is 16, so 4 *
        // (34 / 3) = 44 and the text has 77 characters; an empty token gives 57.
        EXPECT_EQ(text->size(), 33 + 4 * ((n + 16 + 2) / 3)) << token.substr(0, 20);
        EXPECT_EQ(text->find('.'), 32u);
        // Searching for an empty string always succeeds, so the empty token is replaced by a byte
        // that Base64 cannot contain.
        EXPECT_EQ(text->find(token.empty() ? "\x01" : token), std::string::npos);
        // Otherwise the import would take the stored text for a clear token and encrypt it a
        // second time.
        EXPECT_FALSE(is_clear_text_token(*text));
        EXPECT_EQ(get_access_token(DEV_A), token);
        // Readable by anyone who follows the layout with the master key: HKDF-SHA-256 salted
        // with the device id, XChaCha20-Poly1305 with the device id as associated data.
        EXPECT_EQ(reference_decrypt(master(), DEV_A, *text), token);
    }
}

TEST_F(Keystore, TextWrittenElsewhereWithTheSameLayoutIsRead) {
    add_user("alice", DEV_A);
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    // The key must be in place before put_raw, which empties the caches; the read then picks up
    // both the key and the text.
    store_->put(provisioned::KEYRING_SERVICE, "broval", Botan::base64_encode(key));
    put_raw(DEV_A, reference_encrypt(key, DEV_A, "tok-from-before"));
    EXPECT_EQ(get_access_token(DEV_A), "tok-from-before");
    // An existing key is used as it is and never written back.
    EXPECT_EQ(store_->writes, 0);
}

TEST_F(Keystore, FirstUseCreatesOneMasterKey) {
    add_user("alice", DEV_A);
    add_user("bob", DEV_B);
    // Adding users does not create a key; the first token does.
    EXPECT_EQ(store_->size(), 0u);
    set_access_token(DEV_A, "t-1");
    const auto text = master_text();
    ASSERT_TRUE(text.has_value());
    // 32 bytes are ten groups of three and two bytes over, so Base64 gives 44 characters ending in
    // a single '='.
    EXPECT_EQ(text->size(), 44u);
    EXPECT_EQ(text->back(), '=');
    EXPECT_EQ(Botan::base64_decode(*text).size(), 32u);
    EXPECT_EQ(store_->size(), 1u);

    set_access_token(DEV_B, "t-2");
    set_credential_store_for_tests(store_);  // a new process: caches empty, key still stored
    EXPECT_EQ(get_access_token(DEV_A), "t-1");
    EXPECT_EQ(get_access_token(DEV_B), "t-2");
    // Two devices and a simulated restart share one key. A second write would replace it and make
    // the earlier token unreadable.
    EXPECT_EQ(store_->writes, 1);
    EXPECT_EQ(master_text(), text);
}

TEST_F(Keystore, SameTokenTwiceGivesDifferentTexts) {
    add_user("alice", DEV_A);
    set_access_token(DEV_A, "same-token");
    const auto first = stored(DEV_A);
    set_access_token(DEV_A, "same-token");
    const auto second = stored(DEV_A);
    ASSERT_TRUE(first && second);
    // The first 32 characters are the nonce, which has to be new for each write. With the same
    // key, nonce and token the whole text would repeat.
    EXPECT_NE(first->substr(0, 32), second->substr(0, 32));
    EXPECT_NE(*first, *second);
    EXPECT_EQ(get_access_token(DEV_A), "same-token");
}

TEST_F(Keystore, NewTokenReplacesTheCachedOne) {
    add_user("alice", DEV_A);
    // A miss is cached as well, so storing a token has to replace the remembered miss and not just
    // the database row.
    EXPECT_EQ(keystore_error_of([] { get_access_token(DEV_A); }), MSG_TOKEN_NOT_FOUND);
    set_access_token(DEV_A, "first-token");
    EXPECT_EQ(get_access_token(DEV_A), "first-token");
    set_access_token(DEV_A, "second-token");
    EXPECT_EQ(get_access_token(DEV_A), "second-token");
}

TEST_F(Keystore, DamagedOrForeignTextsReadAsCorrupted) {
    add_user("alice", DEV_A);
    add_user("bob", DEV_B);
    set_access_token(DEV_A, "token-of-alice");
    set_access_token(DEV_B, "token-of-bob");
    const std::string good = *stored(DEV_A);
    const auto dot = good.find('.');

    // A byte of the tag flipped, re-encoded as valid Base64: only authentication can catch it.
    auto body = Botan::base64_decode(good.substr(dot + 1));
    // The tag follows the ciphertext, so the last byte of the body belongs to it.
    body.back() ^= 0x01;
    const std::string tag_flipped = good.substr(0, dot + 1) + Botan::base64_encode(body);
    std::string last_changed = good;
    // Choosing between two letters makes sure that the character really changes.
    last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';
    std::string before_padding = good;
    const auto pos = before_padding.find_last_not_of('=');
    before_padding[pos] = before_padding[pos] == 'A' ? 'B' : 'A';

    const Bytes m = master();
    // Every fault has to end in the same message, wherever it is noticed. The text of another
    // device is intact but bound to the other id by key and associated data. A 12-byte nonce is a
    // length the cipher itself accepts. The last case is encrypted with the real master key, so it
    // passes authentication and fails only because the result is not UTF-8.
    const std::pair<const char*, std::string> cases[] = {
        {"no dot", good.substr(0, dot) + good.substr(dot + 1)},
        {"last character changed", last_changed},
        {"character before padding changed", before_padding},
        {"tag bit flipped", tag_flipped},
        {"text of another device", *stored(DEV_B)},
        {"bad Base64", "!!!!." + good.substr(dot + 1)},
        {"12-byte nonce", Botan::base64_encode(Bytes(12, 1)) + good.substr(dot)},
        {"nothing after the dot", good.substr(0, dot + 1)},
        {"second dot", good + ".AAAA"},
        {"clear text", "abc_1-def2-ghi_3"},
        {"not UTF-8 once decrypted", reference_encrypt(m, DEV_A, "bad\xff\xfe")},
    };
    for (const auto& [name, text] : cases) {
        // Also empties the caches, so no case sees the result of the one before.
        put_raw(DEV_A, text);
        EXPECT_EQ(keystore_error_of([] { get_access_token(DEV_A); }), MSG_TOKEN_CORRUPTED) << name;
    }
    put_raw(DEV_A, reference_encrypt(m, DEV_A, "fine-again"));
    EXPECT_EQ(get_access_token(DEV_A), "fine-again");
}

TEST_F(Keystore, UnknownDeviceOrMissingTokenIsNotFoundAndStoringWritesNothing) {
    add_user("alice", DEV_A);  // authorised never: NULL token
    add_user("", DEV_B);       // a row without a user name does not count
    // If the row counted, this text would read as corrupted; the expected answer is that there is
    // no token.
    put_raw(DEV_B, "whatever");
    for (const auto& device : {DEV_A, DEV_B, DEV_UNKNOWN}) {
        EXPECT_EQ(keystore_error_of([&] { get_access_token(device); }), MSG_TOKEN_NOT_FOUND)
            << device;
    }

    const auto before = db::get_all_cfs_users();
    // Storing for an unknown device is silent: it neither throws nor adds a row, so a caller
    // cannot tell from the call that nothing was kept.
    EXPECT_NO_THROW(set_access_token(DEV_UNKNOWN, "tok-en"));
    EXPECT_EQ(db::get_all_cfs_users(), before);
    EXPECT_EQ(keystore_error_of([] { get_access_token(DEV_UNKNOWN); }), MSG_TOKEN_NOT_FOUND);
}

TEST_F(Keystore, TokenThatIsNotUtf8CannotBeStored) {
    add_user("alice", DEV_A);
    set_access_token(DEV_A, "kept-token");
    // \xc3 opens a two-byte character and '(' cannot continue it. The token is refused before
    // anything changes, so the earlier one is still returned.
    EXPECT_EQ(keystore_error_of([] { set_access_token(DEV_A, "bad\xc3("); }), MSG_CANNOT_UPDATE);
    EXPECT_EQ(get_access_token(DEV_A), "kept-token");
}

TEST_F(Keystore, LostMasterKeyMakesOldTokensCorruptedAndNewOnesWork) {
    add_user("alice", DEV_A);
    set_access_token(DEV_A, "old-token");
    const auto old_key = master_text();
    // Both copies of the key have to go: the stored one here and the cached one with the next
    // call.
    store_->clear();
    set_credential_store_for_tests(store_);  // restart
    // Finding no key, this read creates a new one, under which the old text fails authentication.
    // That is why the message is about a corrupted token and not a missing one.
    EXPECT_EQ(keystore_error_of([] { get_access_token(DEV_A); }), MSG_TOKEN_CORRUPTED);
    EXPECT_TRUE(master_text().has_value());
    EXPECT_NE(master_text(), old_key);
    set_access_token(DEV_A, "new-token");
    EXPECT_EQ(get_access_token(DEV_A), "new-token");
}

// ---- Credential-store failures ----

TEST_F(Keystore, CredentialStoreFailuresPassThroughUnchanged) {
    add_user("alice", DEV_A);
    // The row needs a token, or get_access_token would stop at "not found" before it asked the
    // store.
    put_raw(DEV_A, reference_encrypt(Bytes(32, 7), DEV_A, "tok-en"));
    struct Case {
        const char* name;
        std::optional<std::string> read_error, write_error, stored_key;
        std::function<void()> call;
        std::string expected;
    };
    // Reading can fail on a write: with no key stored, get_access_token makes one and tries to
    // save it.
    const Case cases[] = {
        {"read fails on get", "bus gone", std::nullopt, std::nullopt,
         [] { get_access_token(DEV_A); }, "bus gone"},
        {"read fails on set", "bus gone", std::nullopt, std::nullopt,
         [] { set_access_token(DEV_A, "x-y"); }, "bus gone"},
        {"write of a new key fails", std::nullopt, "locked", std::nullopt,
         [] { get_access_token(DEV_A); }, "locked"},
        {"stored key is not Base64", std::nullopt, std::nullopt, "*not base64*",
         [] { get_access_token(DEV_A); }, "The master key in the credential store is not Base64"},
    };
    for (const auto& c : cases) {
        store_->clear();
        if (c.stored_key) store_->put(provisioned::KEYRING_SERVICE, "broval", *c.stored_key);
        store_->read_error = c.read_error;
        store_->write_error = c.write_error;
        // Without this a master key cached by an earlier case would hide the fault being tested.
        set_credential_store_for_tests(store_);
        try {
            c.call();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const KeystoreError& e) {
            // A store failure must keep its own type, so that callers can tell it from a problem
            // with the token. ADD_FAILURE records the mistake and lets the remaining cases run.
            ADD_FAILURE() << c.name << ": turned into KeystoreError " << e.what();
        } catch (const CredentialStoreError& e) {
            EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
        }
    }
    // A missing token is known without asking the store.
    store_->read_error = "bus gone";
    EXPECT_EQ(keystore_error_of([] { get_access_token(DEV_UNKNOWN); }), MSG_TOKEN_NOT_FOUND);
}

// ---- Caches ----

TEST_F(Keystore, AfterTheFirstReadNeitherStoreNorDatabaseIsUsed) {
    add_user("alice", DEV_A);
    set_access_token(DEV_A, "cached-token");
    // Empties the caches, so the next read goes through both the store and the database and fills
    // them again.
    set_credential_store_for_tests(store_);
    EXPECT_EQ(get_access_token(DEV_A), "cached-token");
    EXPECT_EQ(keystore_error_of([] { get_access_token(DEV_B); }), MSG_TOKEN_NOT_FOUND);
    // Taken after the caches are filled; any later read of the store would raise the count.
    const int reads = store_->reads;

    // Swap in a database without tables: any query now fails.
    TempDir other;
    db::reset_for_tests((other / "empty.db").string());
    // Proves that the database is really unusable, so the successful reads below can only come
    // from the cache.
    EXPECT_THROW(db::get_user_with_device_id(DEV_A), db::DatabaseError);
    store_->read_error = "store must not be asked";

    for (int i = 0; i < 5; ++i) EXPECT_EQ(get_access_token(DEV_A), "cached-token");
    EXPECT_EQ(keystore_error_of([] { get_access_token(DEV_B); }), MSG_TOKEN_NOT_FOUND);
    EXPECT_EQ(store_->reads, reads);
    // A device seen for the first time does go to the database.
    EXPECT_THROW(get_access_token(DEV_UNKNOWN), db::DatabaseError);
}

TEST_F(Keystore, ConcurrentFirstUsesCreateOneMasterKey) {
    constexpr int N = 8;
    std::vector<std::string> devices;
    for (int i = 0; i < N; ++i) {
        // One digit is appended, so N above 10 would give ids of uneven length.
        devices.push_back("d0000000-0000-4000-8000-00000000000" + std::to_string(i));
        add_user("user" + std::to_string(i), devices.back());
    }
    // Stretches the time between finding no key and storing a new one, so that a missing lock is
    // likely to show as extra writes.
    store_->slow = true;
    std::latch start(N);
    std::vector<std::string> got(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) {
        // `i` is captured by value because the loop changes it while threads are running. Each
        // thread writes only its own slot of `got`, so no lock is needed.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            set_access_token(devices[i], "token-" + std::to_string(i));
            got[i] = get_access_token(devices[i]);
        });
    }
    for (auto& t : threads) t.join();
    // With two keys written, the later would replace the earlier, and tokens encrypted under the
    // lost one could not be read after a restart.
    EXPECT_EQ(store_->writes, 1);
    for (int i = 0; i < N; ++i) EXPECT_EQ(got[i], "token-" + std::to_string(i));
    // The reads inside the threads may have used cached values; these have to decrypt the stored
    // texts with the stored key.
    set_credential_store_for_tests(store_);
    for (int i = 0; i < N; ++i)
        EXPECT_EQ(get_access_token(devices[i]), "token-" + std::to_string(i));
}

// ---- Import of clear-text tokens ----

TEST_F(Keystore, ImportEncryptsClearTextTokensOnly) {
    struct Case {
        std::string value;
        bool encrypted;
    };
    // The values taken as clear text are non-empty groups joined by single hyphens, made of
    // letters, digits and underscores, with letters outside ASCII included. Encrypted text
    // contains a dot and so never qualifies. A trailing newline, an empty group or invalid UTF-8
    // also rules a value out.
    const Case cases[] = {
        {"abc_1-def2-ghi_3", true},
        {"123-456", true},
        {"é-ü", true},
        {"токен-значение_1", true},
        {"nohyphen", false},
        {"ends-", false},
        {"-starts", false},
        {"a--b", false},
        {"a.b-c", false},
        {"a+b-c", false},
        {"a/b-c", false},
        {"a=b-c", false},
        {"a b-c", false},
        {"abc-def\n", false},
        {"bad\xff-utf8", false},
        {"", false},
    };
    std::vector<std::string> devices;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Counting from 10 keeps the suffix at two digits for all 16 cases, so the ids have equal
        // length.
        devices.push_back("e0000000-0000-4000-8000-0000000000" + std::to_string(10 + i));
        add_user("user" + std::to_string(i), devices[i]);
        put_raw(devices[i], cases[i].value);
    }
    add_user("never-authorised", DEV_A);  // NULL token

    import_access_tokens();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto now = stored(devices[i]);
        if (c.encrypted) {
            ASSERT_TRUE(now.has_value());
            EXPECT_NE(*now, c.value);
            EXPECT_EQ(get_access_token(devices[i]), c.value);
        } else {
            // The marker keeps a column that became NULL apart from the case whose value is an
            // empty string.
            EXPECT_EQ(now.value_or("<null>"), c.value) << "changed: " << c.value;
        }
    }
    EXPECT_FALSE(stored(DEV_A).has_value());

    const auto log = error_log();
    EXPECT_NE(log.find("Updated 'user0' access token for https://acme.broval.test"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Updated 'user3' access token for"), std::string::npos);
    // user4 holds "nohyphen", which is skipped, and a skipped row gets no message.
    EXPECT_EQ(log.find("Updated 'user4'"), std::string::npos);
    EXPECT_NE(log.find("MAIN"), std::string::npos);

    // A second run finds nothing left in clear text.
    const auto before = db::get_all_cfs_users();
    import_access_tokens();
    // The import can therefore run at every start: rows already encrypted are neither encrypted
    // again nor logged.
    EXPECT_EQ(db::get_all_cfs_users(), before);
    EXPECT_EQ(error_log(), log);

    // The first four cases are the ones that were encrypted; their names may appear in the log but
    // their values must not.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log.find(cases[i].value), std::string::npos)
            << "token logged: " << cases[i].value;
    }
}

TEST_F(Keystore, ImportLogsEachFailureAndGoesOn) {
    add_user("alice", DEV_A, "https://one.broval.test");
    add_user("bob", DEV_B, "https://two.broval.test");
    put_raw(DEV_A, "secret_alice-token");
    put_raw(DEV_B, "secret_bob-token");
    store_->read_error = "no credential store here";

    // A failure for one user must not stop the others or the program's start, so
    // import_access_tokens reports it in the log only.
    EXPECT_NO_THROW(import_access_tokens());

    // A token that could not be encrypted stays as it was, so nothing is lost and a later run can
    // try again.
    EXPECT_EQ(stored(DEV_A), "secret_alice-token");
    EXPECT_EQ(stored(DEV_B), "secret_bob-token");
    const auto log = error_log();
    EXPECT_NE(
        log.find("Unexpected error while importing 'alice' token for https://one.broval.test"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Unexpected error while importing 'bob' token for https://two.broval.test"),
              std::string::npos);
    EXPECT_NE(log.find("no credential store here"), std::string::npos);
    // Searches for the start of the token, so a shortened token in the log would be found too.
    EXPECT_EQ(log.find("secret_alice"), std::string::npos);
    EXPECT_EQ(log.find("secret_bob"), std::string::npos);

    // Once the store answers, the next start encrypts them.
    store_->read_error.reset();
    import_access_tokens();
    EXPECT_EQ(get_access_token(DEV_A), "secret_alice-token");
    EXPECT_EQ(get_access_token(DEV_B), "secret_bob-token");
    EXPECT_NE(error_log().find("Updated 'bob' access token for https://two.broval.test"),
              std::string::npos);
}

// ---- Process exit ----

// The child's side: a fresh process whose first use of the keystore stores and reads a token
// (so a derived key sits in the cache), then ends normally through the static destructors.
TEST(KeystoreExitChild, DISABLED_Run) {
    // The DISABLED_ prefix keeps this out of ordinary runs, and the variable stops it when someone
    // enables disabled tests by hand.
    ASSERT_NE(std::getenv("QUILLET_KEYSTORE_EXIT_CHILD"), nullptr)
        << "run only by KeystoreExit.ProcessWithCachedKeysEndsCleanly";
    TempDir dir;
    set_credential_store_for_tests(std::make_shared<quillet::testing::MemoryCredentialStore>());
    db::reset_for_tests((dir / "broval_edit.db").string());
    db::create();
    ASSERT_TRUE(db::add_cfs_user("alice", "https://acme.broval.test", DEV_A));
    set_access_token(DEV_A, "cached-key-token");
    EXPECT_EQ(get_access_token(DEV_A), "cached-key-token");
    // Only the database is detached. The credential store and the cached keys stay in place,
    // because their destruction at exit is what the parent test watches.
    db::reset_for_tests();
}

TEST(KeystoreExit, ProcessWithCachedKeysEndsCleanly) {
    TempDir out;
    // Static destructors run only when a process ends, so the test starts its own binary again,
    // limited to the child test, and looks at how it exits.
    quillet::testing::ChildProcess child(
        {std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_also_run_disabled_tests", "--gtest_filter=KeystoreExitChild.DISABLED_Run"},
        {{"QUILLET_KEYSTORE_EXIT_CHILD", "1"}}, out.str());
    const auto status = child.wait(std::chrono::seconds(60));
    // Kills a hanging child before the ASSERT below leaves the test, so it is not left running.
    if (!status) child.signal(SIGKILL);
    ASSERT_TRUE(status.has_value()) << "child still running after 60 s";
    // A crash in a destructor comes after the child has reported success, so only the exit status
    // shows it.
    EXPECT_EQ(*status, 0) << child.stdout_text() << child.stderr_text();
    // A filter that matches nothing also exits with 0; this line proves that the child test really
    // ran.
    EXPECT_NE(child.stdout_text().find("[  PASSED  ] 1 test"), std::string::npos)
        << child.stdout_text();
}

}  // namespace
