// The local database: users, domain records, cookies and version-bound values, and the schema of
// every table (the edited-file table is read and written by edit/repository only).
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
#include <vector>

#include "db/db_const.hpp"
#include "db/statement.hpp"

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

// ---- Rows ----

// user: one row of the user table.
struct UserRow {
    std::string storage_type;
    std::string username;
    std::string fs_url;
    std::optional<std::string> access_token;  // NULL until authorised
    std::string details;
    std::int64_t local_user_id = 0;
    bool operator==(const UserRow&) const = default;
};
// domains: one signed domain record.
struct DomainRow {
    std::int64_t revision = 0;
    std::string signature;
    std::string subject;
    std::string origin;
    bool operator==(const DomainRow&) const = default;
};
// get_user_with_device_id: all none when no row matches.
struct DeviceUser {
    std::optional<std::string> username;
    std::optional<std::string> fs_url;
    std::optional<std::string> access_token;
    bool operator==(const DeviceUser&) const = default;
};
// get_sc_user.
struct ScUser {
    std::string store_url;
    std::string store_id;
    std::string store_name;
    std::string cfs_url;
    bool operator==(const ScUser&) const = default;
};

// Reads a user row from a statement whose columns are those of SQL_GET_USER_DETAILS.
UserRow read_user_row(const Stmt& s);

// ---- Connection and schema ----

// Serialises all use of the shared connection. Callers that hold locks of their own take those
// first; this module calls nothing but the logger while holding it.
extern std::recursive_mutex _conn_lock;

// The shared connection as a Database for typed statements (opened at first use, as get_conn).
Database& process_database();

// The shared connection, opened on the first call at `dbpath` or, when none is given, at
// get_db_path(). Later calls return the open connection whatever path they pass. A new database
// file is made readable by its owner only. A statement waits up to 5 seconds for a lock another
// connection holds before it fails. Throws OperationalError when the file cannot be opened.
sqlite3* get_conn(const std::optional<std::string>& dbpath = std::nullopt);

// Tests only: closes the shared connection; with a path, opens a new one there at once.
void reset_for_tests(const std::optional<std::string>& dbpath = std::nullopt);

// Creates the tables that are missing (user, fsfile, domains, cookies, objects).
// Operational errors (locked, read-only or damaged file, disk error) are swallowed.
void create();
// Runs the schema upgrades of this release (none); operational errors are swallowed.
void alter();
// Deletes every stored value written by another program version.
void delete_objects();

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
