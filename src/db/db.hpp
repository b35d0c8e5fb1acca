// The local database: users, edited files, domain records, cookies and version-bound values.
//
// One SQLite connection is shared by every thread of the process and opened at first use. Every
// function holds the process-wide re-entrant lock `_conn_lock` for all of its database work,
// result fetching included, and runs in autocommit mode: each statement is durable when the
// function returns. SQLite errors are raised as DatabaseError (or a subclass) to the caller,
// except in create() and alter(), which swallow operational errors.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "db/db_const.hpp"

namespace quillet::db {

// ---- Errors ----

// Any failure reported by SQLite. `code()` is SQLite's extended result code (0 when the failure
// did not come from SQLite itself).
class DatabaseError : public std::runtime_error {
  public:
    explicit DatabaseError(const std::string& what, int code = 0)
        : std::runtime_error(what), code_(code) {}
    int code() const noexcept { return code_; }

  private:
    int code_;
};

// The database could not do its work: locked or busy, read-only, damaged or not a database,
// disk I/O error, disk full, cannot open, schema error.
class OperationalError : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};

// A constraint was violated (or a value had the wrong type for its column).
class IntegrityError : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};

// ---- Rows (tuples in column order) ----

// The integer handed to the web page for an edited file (0 .. 2^32 - 1).
using FileToken = std::int64_t;

// fsfile: local_path, fs_path, mtime, checksum, status, fs_refresh, lock_token, local_user_id,
// local_file_token.
using FileRow = std::tuple<std::string, std::string, std::int64_t, std::string, std::string,
                           std::string, std::string, std::int64_t, FileToken>;
// user: storage_type, username, fs_url, access_token (NULL until authorised), details,
// local_user_id.
using UserRow = std::tuple<std::string, std::string, std::string, std::optional<std::string>,
                           std::string, std::int64_t>;
// domains: revision, signature, subject, origin.
using DomainRow = std::tuple<std::int64_t, std::string, std::string, std::string>;
// get_file_status: local_file_token, status, fs_refresh.
using FileStatusRow = std::tuple<FileToken, std::string, std::string>;
// get_user_with_device_id: username, fs_url, access_token; all none when no row matches.
using DeviceUser =
    std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;
// get_sc_user: store URL, store id, store name, cfs_url.
using ScUser = std::tuple<std::string, std::string, std::string, std::string>;

// ---- Connection and schema ----

// Serialises all use of the shared connection. Callers that hold locks of their own take those
// first; this module calls nothing but the logger while holding it.
extern std::recursive_mutex _conn_lock;

// The shared connection, opened on the first call at `dbpath` or, when none is given, at
// get_db_path(). Later calls return the open connection whatever path they pass. A new database
// file is made readable by its owner only. Throws OperationalError when the file cannot be opened.
sqlite3* get_conn(const std::optional<std::string>& dbpath = std::nullopt);

// Tests only: closes the shared connection; with a path, opens a new one there at once.
void reset_for_tests(const std::optional<std::string>& dbpath = std::nullopt);

// Creates the five tables that are missing (user, fsfile, domains, cookies, objects).
// Operational errors (locked, read-only or damaged file, disk error) are swallowed.
void create();
// Runs the schema upgrades of this release (none); operational errors are swallowed.
void alter();
// Deletes every stored value written by another program version.
void delete_objects();

// ---- Edited files ----

// Inserts a file row and returns its new random token. A missing mtime is read from the file
// (get_lastmtime, which throws when the file cannot be examined) and a missing checksum computed
// (get_checksum, empty when unreadable), both before the lock is taken; missing status,
// fs_refresh and lock_token are the empty text.
FileToken add_file(const std::string& local_path, const std::string& fs_path,
                   std::int64_t local_user_id, std::optional<std::int64_t> mtime = std::nullopt,
                   std::optional<std::string> checksum = std::nullopt,
                   std::optional<std::string> status = std::nullopt,
                   std::optional<std::string> fs_refresh = std::nullopt,
                   std::optional<std::string> lock_token = std::nullopt);
std::optional<FileRow> get_file(const std::string& local_path, std::int64_t local_user_id);
// Fills missing values as add_file does, then overwrites every column but the token of the rows
// with that (local_path, local_user_id).
void update_file(const std::string& local_path, const std::string& fs_path,
                 std::int64_t local_user_id, std::optional<std::int64_t> mtime = std::nullopt,
                 std::optional<std::string> checksum = std::nullopt,
                 std::optional<std::string> status = std::nullopt,
                 std::optional<std::string> fs_refresh = std::nullopt,
                 std::optional<std::string> lock_token = std::nullopt);
void delete_file(const std::string& local_path, std::int64_t local_user_id);
std::vector<FileRow> get_all_files();
// True when a row locked on the server ("locked" or "locked+uploaded") has exactly this fs_path
// and belongs to a user whose fs_url is exactly cfs_url (case-sensitive).
bool is_file_busy(const std::string& cfs_url, const std::string& fs_path);
// The token of the first row with that pair; none (with a warning) when missing or zero.
std::optional<FileToken> get_file_token(const std::string& local_path, std::int64_t local_user_id);
// (token, status, fs_refresh) of every row whose token is listed; none for an empty list, which
// never touches the database.
std::optional<std::vector<FileStatusRow>> get_file_status(const std::vector<FileToken>& tokens);
void update_fs_refresh_with_token_id(FileToken token,
                                     std::optional<std::string> fs_refresh = std::nullopt);

// ---- Users ----

// Adds a "CFS" user (no token yet, the device id as details) and returns the id of the first row
// of that (username, cfs_url), or none.
std::optional<std::int64_t> add_cfs_user(const std::string& username, const std::string& cfs_url,
                                         const std::string& device_id);
// Column lookups of the first row of (username, fs_url); none (with a warning) when there is no
// row or the value is NULL, empty or zero.
std::optional<std::string> get_uuid(const std::string& username, const std::string& cfs_url);
std::optional<std::int64_t> get_cfs_local_user_id(const std::string& username,
                                                  const std::string& cfs_url);
std::optional<UserRow> get_user_details(std::int64_t local_user_id);
std::vector<UserRow> get_all_cfs_users(const std::string& store_type = STORAGE_TYPE_CFS);
// Sets access_token on every user row whose details equal device_id.
void update_user_with_device_id(const std::optional<std::string>& access_token,
                                const std::string& device_id);
DeviceUser get_user_with_device_id(const std::string& device_id);
void delete_user(const std::string& username, const std::string& fs_url);

// Users of the second kind: fs_url is store_id + "@" + store_url, details a JSON object with
// "cfs_url" and "store_name".
std::optional<std::int64_t> add_sc_user(const std::string& username, const std::string& cfs_url,
                                        const std::string& store_url, const std::string& store_id,
                                        const std::string& store_name,
                                        const std::optional<std::string>& oauth_token);
std::optional<std::int64_t> get_sc_local_user_id(const std::string& username,
                                                 const std::string& store_url,
                                                 const std::string& store_id);
// None when there is no such row; throws std::invalid_argument when the row is not of that kind.
std::optional<ScUser> get_sc_user(std::int64_t local_user_id);
void update_ecc_token(const std::string& username, const std::string& store_url,
                      const std::string& store_id, const std::optional<std::string>& token);

// ---- Domains, cookies, version-bound values ----

std::optional<DomainRow> get_domain(const std::string& origin);
// Inserts the record, replacing any record of the same origin.
void add_domain(std::int64_t revision, const std::string& signature, const std::string& subject,
                const std::string& origin);
void delete_domain(const std::string& origin);

// The user's cookie map as JSON text (stored as bytes), or none.
std::optional<std::string> get_cookies(std::int64_t local_user_id);
// Replaces the user's cookie text.
void set_cookies(std::int64_t local_user_id, const std::string& cookies);
void delete_cookies(std::int64_t local_user_id);

// Values keyed by name and the running program version: values of other versions are invisible.
std::optional<std::string> get_object(const std::string& name);
void set_object(const std::string& name, const std::string& value);

}  // namespace quillet::db
