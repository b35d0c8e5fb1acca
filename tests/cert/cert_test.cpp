/*
 * Checks how the built-in certificate and key reach the disk at program start, and when a file
 * already there is kept. The decision rests on two things that must agree: the MD5 of the file and
 * the checksum stored in the database under "cert.txt" or "pkey.txt". Where the file is missing,
 * the two differ or nothing is recorded, cert::upgrade writes the built-in content and records its
 * checksum. Where they agree the file stays, which is how a downloaded certificate outlives a
 * restart. Each test starts with an empty home folder and a new database.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "cert/cert.hpp"
#include "const/provisioned.hpp"
#include "db/db.hpp"
#include "log/log.hpp"
#include "support/test_support.hpp"
#include "util/config.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"

using namespace quillet;
using quillet::testing::read_file;
using quillet::testing::ScopedHome;
using quillet::testing::write_file;
namespace fs = std::filesystem;

namespace {

// get_checksum reads a file, so the text goes through a scratch file that the next call
// overwrites.
std::string md5_of_text(const std::string& text, const fs::path& scratch) {
    write_file(scratch, text);
    return get_checksum(scratch.string(), HASH_MD5);
}

class CertRestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_local_config_for_tests(LocalConfig{});
        db::reset_for_tests(get_db_path());
        db::create();
        // Both paths are present because the default configuration has TLS on; without TLS they
        // are empty and could not be dereferenced.
        auto [c, k] = cert::get_ssl_cert_and_key();
        cert_path = *c;
        key_path = *k;
    }
    void TearDown() override {
        db::reset_for_tests();
        set_local_config_for_tests(std::nullopt);
    }
    ScopedHome home;
    std::string cert_path, key_path;
};

}  // namespace

TEST_F(CertRestoreTest, FirstStartWritesBothFilesAndRecordsTheirChecksums) {
    EXPECT_EQ(cert::make_etag("cert.txt"), "\"\"");
    EXPECT_TRUE(cert::check_upgrade(cert_path, "cert.txt"));  // missing file
    cert::upgrade();
    EXPECT_EQ(read_file(cert_path), provisioned::CRT);
    EXPECT_EQ(read_file(key_path), provisioned::KEY);
    EXPECT_EQ(fs::path(cert_path).parent_path(), fs::path(get_config_dir()));
    EXPECT_EQ((fs::status(key_path).permissions() & fs::perms::others_read), fs::perms::none);
    const auto cert_md5 = md5_of_text(provisioned::CRT, home.dir() / "scratch");
    EXPECT_EQ(db::get_object("cert.txt"), cert_md5);
    EXPECT_EQ(db::get_object("pkey.txt"), md5_of_text(provisioned::KEY, home.dir() / "scratch"));
    EXPECT_EQ(cert::make_etag("cert.txt"), "\"" + cert_md5 + "\"");
    EXPECT_FALSE(cert::check_upgrade(cert_path, "cert.txt"));
}

TEST_F(CertRestoreTest, HandEditedCertificateIsRestoredAndTheKeyLeftAlone) {
    cert::upgrade();
    const auto key_inode = fs::status(key_path).type();
    // Replacing a file through a temporary one gives it a new inode, so an equal st_ino shows that
    // the key was not written again.
    struct stat before {};
    ::stat(key_path.c_str(), &before);
    write_file(cert_path, "-----BEGIN CERTIFICATE-----\nedited\n");
    cert::upgrade();
    struct stat after {};
    ::stat(key_path.c_str(), &after);
    EXPECT_EQ(read_file(cert_path), provisioned::CRT);
    EXPECT_EQ(before.st_ino, after.st_ino) << "the key file was rewritten";
    EXPECT_EQ(key_inode, fs::file_type::regular);
}

TEST_F(CertRestoreTest, DownloadedCertificateSurvivesARestart) {
    cert::upgrade();
    // A renewed certificate recorded by the updater is kept at the next start.
    const std::string renewed = "-----BEGIN CERTIFICATE-----\nrenewed\n-----END CERTIFICATE-----\n";
    // The write returns the checksum of what it wrote. Recording it makes file and database agree;
    // without the record the next upgrade would put the built-in certificate back.
    db::set_object("cert.txt", cert::write_file_atomically(cert_path, renewed));
    cert::upgrade();
    EXPECT_EQ(read_file(cert_path), renewed);
}

TEST_F(CertRestoreTest, NewProgramVersionRewritesBothFiles) {
    cert::upgrade();
    write_file(cert_path, "old version's certificate");
    write_file(key_path, "old version's key");
    // The first start of another version finds no recorded checksums.
    sqlite3_exec(db::get_conn(), "DELETE FROM objects", nullptr, nullptr, nullptr);
    cert::upgrade();
    EXPECT_EQ(read_file(cert_path), provisioned::CRT);
    EXPECT_EQ(read_file(key_path), provisioned::KEY);
}

TEST_F(CertRestoreTest, WithoutTlsNothingIsWritten) {
    LocalConfig cfg;
    cfg.ssl = false;
    set_local_config_for_tests(cfg);
    // The paths now come back empty, so the checks below use those that SetUp took while TLS was
    // on.
    auto [c, k] = cert::get_ssl_cert_and_key();
    EXPECT_FALSE(c);
    EXPECT_FALSE(k);
    cert::upgrade();
    EXPECT_FALSE(fs::exists(cert_path));
    EXPECT_FALSE(fs::exists(key_path));
    EXPECT_FALSE(db::get_object("cert.txt"));
}

TEST_F(CertRestoreTest, FailedWriteLeavesThePreviousFileAndRecordsNothing) {
    cert::upgrade();
    const auto recorded = db::get_object("cert.txt");
    // A folder where the temporary file would go makes the write fail.
    fs::create_directory(cert_path + ".tmp");
    // The edit makes the checksum differ from the recorded one. Without it upgrade would have
    // nothing to write and would not throw.
    write_file(cert_path, "edited");
    EXPECT_THROW(cert::upgrade(), std::system_error);
    EXPECT_EQ(read_file(cert_path), "edited");
    // The checksum is recorded only after a successful write, so the mismatch remains for the next
    // start to find.
    EXPECT_EQ(db::get_object("cert.txt"), recorded);
}
