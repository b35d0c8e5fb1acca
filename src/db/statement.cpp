/*
 * Wraps SQLite's prepare, bind, step and column calls so that a failed prepare, bind or step
 * becomes an exception. Values are bound before the first step, and columns are read only after
 * step() has returned true. Parameter indexes start at 1, column indexes at 0.
 */
#include "db/statement.hpp"

#include "db/db.hpp"

namespace quillet::db {

// Call this straight after the failing call: code and message come from the connection's last
// error, which a later call on it may overwrite.
void throw_sqlite_error(sqlite3* db, int rc) {
    const int ext = db ? sqlite3_extended_errcode(db) : rc;
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The low byte is the primary code: 2067, a unique violation, gives 2067 & 0xff = 19,
    // SQLITE_CONSTRAINT.
    switch (rc & 0xff) {
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
            throw IntegrityError(msg, ext);
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_SCHEMA:
        case SQLITE_NOTADB:
            throw OperationalError(msg, ext);
        default:
            throw DatabaseError(msg, ext);
    }
}

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s_, nullptr);
    if (rc != SQLITE_OK) throw_sqlite_error(db_, rc);
}

void Stmt::bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string may be passed.
    check(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Stmt::bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(s_, i, v));
}

void Stmt::bind(int i, std::nullopt_t) {
    check(sqlite3_bind_null(s_, i));
}

void Stmt::bind_blob(int i, const std::string& bytes) {
    check(sqlite3_bind_blob64(s_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

bool Stmt::step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_sqlite_error(db_, rc);
}

// Text is judged by its length, so the text "0" is not falsy while the integer 0 is.
bool Stmt::is_falsy(int i) const {
    switch (sqlite3_column_type(s_, i)) {
        case SQLITE_NULL:
            return true;
        case SQLITE_INTEGER:
            return sqlite3_column_int64(s_, i) == 0;
        case SQLITE_FLOAT:
            return sqlite3_column_double(s_, i) == 0.0;
        default:
            return sqlite3_column_bytes(s_, i) == 0;
    }
}

std::string Stmt::text(int i) const {
    const auto* p = sqlite3_column_text(s_, i);
    // Ask for the size after the text, since fetching the text may convert the value and change
    // its byte count.
    const int n = sqlite3_column_bytes(s_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
             : std::string();
}

std::string Stmt::blob(int i) const {
    const void* p = sqlite3_column_blob(s_, i);
    const int n = sqlite3_column_bytes(s_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n))
             : std::string();
}

void Stmt::check(int rc) {
    if (rc != SQLITE_OK) throw_sqlite_error(db_, rc);
}

}  // namespace quillet::db
