// Names and values of the local database.
#pragma once

namespace quillet {

// Holds the table and column names, the user kinds and the SQL that the database functions run.
// The statements spell table and column names out instead of building them from the constants, so
// a rename must change both. Parameters are bound by position and result columns are read by
// index, so the order of question marks and of selected columns is a contract with the calling
// code.
inline constexpr const char* DBNAME = "broval_edit.db";

// Tables.
inline constexpr const char* TBL_USER = "user";
inline constexpr const char* TBL_FSFILE = "fsfile";
inline constexpr const char* TBL_DOMAINS = "domains";
inline constexpr const char* TBL_COOKIES = "cookies";
inline constexpr const char* TBL_OBJECTS = "objects";

// Columns of "user", in row order.
inline constexpr const char* COL_STORAGE_TYPE = "storage_type";
inline constexpr const char* COL_USERNAME = "username";
inline constexpr const char* COL_FS_URL = "fs_url";
inline constexpr const char* COL_ACCESS_TOKEN = "access_token";
inline constexpr const char* COL_DETAILS = "details";
inline constexpr const char* COL_LOCAL_USER_ID = "local_user_id";

// Columns of "fsfile", in row order (the last but one is COL_LOCAL_USER_ID).
inline constexpr const char* COL_LOCAL_PATH = "local_path";
inline constexpr const char* COL_FS_PATH = "fs_path";
inline constexpr const char* COL_MTIME = "mtime";
inline constexpr const char* COL_CHECKSUM = "checksum";
inline constexpr const char* COL_STATUS = "status";
inline constexpr const char* COL_FS_REFRESH = "fs_refresh";
inline constexpr const char* COL_LOCK_TOKEN = "lock_token";
inline constexpr const char* COL_LOCAL_FILE_TOKEN = "local_file_token";

// Columns of "domains".
inline constexpr const char* COL_REVISION = "revision";
inline constexpr const char* COL_SIGNATURE = "signature";
inline constexpr const char* COL_SUBJECT = "subject";
inline constexpr const char* COL_ORIGIN = "origin";

// Columns of "cookies" (the second is COL_LOCAL_USER_ID).
inline constexpr const char* COL_COOKIES = "cookies";

// Columns of "objects".
inline constexpr const char* COL_VALUE = "value";
inline constexpr const char* COL_NAME = "name";
inline constexpr const char* COL_VERSION = "version";

// User kinds.
inline constexpr const char* STORAGE_TYPE_CFS = "CFS";
inline constexpr const char* STORAGE_TYPE_SC = "SC";

// Schema: every table only when it is missing, as one script.
inline constexpr const char* SQL_CREATE =
    "CREATE TABLE IF NOT EXISTS user ("
    "storage_type, username, fs_url, access_token, details, "
    "local_user_id INTEGER PRIMARY KEY AUTOINCREMENT);"
    "CREATE TABLE IF NOT EXISTS fsfile ("
    "local_path, fs_path, mtime, checksum, status, fs_refresh, lock_token, local_user_id, "
    "local_file_token, "
    "FOREIGN KEY (local_user_id) REFERENCES user (local_user_id));"
    "CREATE TABLE IF NOT EXISTS domains ("
    "revision, signature, subject, origin PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS cookies ("
    "cookies, local_user_id INTEGER PRIMARY KEY, "
    "FOREIGN KEY (local_user_id) REFERENCES user (local_user_id));"
    "CREATE TABLE IF NOT EXISTS objects ("
    "value, name, version, PRIMARY KEY (name, version));";

// Schema upgrades of this release: none.
inline constexpr const char* SQL_ALTER = "";

// IS NOT treats NULL as an ordinary value, so a row whose version is NULL is deleted too; with <>
// the comparison would yield NULL and the row would stay.
inline constexpr const char* SQL_DELETE_OBJECTS = "DELETE FROM objects WHERE version IS NOT ?";
inline constexpr const char* SQL_GET_OBJECT =
    "SELECT value FROM objects WHERE name = ? AND version = ? LIMIT 1";
// The key is (name, version), so a second write under the same version replaces the value, while
// the same name under another version stays as a row of its own.
inline constexpr const char* SQL_SET_OBJECT =
    "INSERT OR REPLACE INTO objects (value, name, version) VALUES (?, ?, ?)";

// local_user_id is left out, so SQLite assigns a fresh one. No other column is unique, so OR
// REPLACE finds nothing to replace here: adding the same username and fs_url twice gives two rows
// with different ids.
inline constexpr const char* SQL_INSERT_USER =
    "INSERT OR REPLACE INTO user (storage_type, username, fs_url, access_token, details) "
    "VALUES (?, ?, ?, ?, ?)";
inline constexpr const char* SQL_GET_UUID =
    "SELECT details FROM user WHERE username = ? AND fs_url = ?";
inline constexpr const char* SQL_GET_LOCAL_USER_ID =
    "SELECT local_user_id FROM user WHERE username = ? AND fs_url = ?";
// Keep this column list identical to that of SQL_GET_USERS_OF_TYPE: read_user_row expects this
// layout, and both queries return whole user rows.
inline constexpr const char* SQL_GET_USER_DETAILS =
    "SELECT storage_type, username, fs_url, access_token, details, local_user_id FROM user "
    "WHERE local_user_id = ?";
inline constexpr const char* SQL_GET_USERS_OF_TYPE =
    "SELECT storage_type, username, fs_url, access_token, details, local_user_id FROM user "
    "WHERE storage_type = ?";
// The token is bound first, the device id second. Every row whose details equal the id changes; a
// NULL token clears the stored one.
inline constexpr const char* SQL_UPDATE_USER_WITH_DEVICE_ID =
    "UPDATE user SET access_token = ? WHERE details = ?";
inline constexpr const char* SQL_GET_USER_WITH_DEVICE_ID =
    "SELECT username, fs_url, access_token FROM user WHERE details = ? LIMIT 1";
inline constexpr const char* SQL_UPDATE_USER_TOKEN =
    "UPDATE user SET access_token = ? WHERE username = ? AND fs_url = ?";
inline constexpr const char* SQL_DELETE_USER = "DELETE FROM user WHERE username = ? AND fs_url = ?";

inline constexpr const char* SQL_GET_DOMAIN =
    "SELECT revision, signature, subject, origin FROM domains WHERE origin = ?";
// origin is the primary key, so a new record replaces the whole old row of that origin; the
// statement does not compare revisions.
inline constexpr const char* SQL_ADD_DOMAIN =
    "INSERT OR REPLACE INTO domains (revision, signature, subject, origin) VALUES (?, ?, ?, ?)";
inline constexpr const char* SQL_DELETE_DOMAIN = "DELETE FROM domains WHERE origin = ?";

inline constexpr const char* SQL_GET_COOKIES =
    "SELECT cookies FROM cookies WHERE local_user_id = ?";
// local_user_id is the primary key, so a user has at most one cookie row and a write replaces it
// whole.
inline constexpr const char* SQL_SET_COOKIES =
    "INSERT OR REPLACE INTO cookies (cookies, local_user_id) VALUES (?, ?)";
inline constexpr const char* SQL_DELETE_COOKIES = "DELETE FROM cookies WHERE local_user_id = ?";

}  // namespace quillet
