// Typed statements over one SQLite connection: every value is a bound parameter, every row is read
// by a reader that names its columns, and every use holds the connection's lock.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::db {

// A connection and the re-entrant lock that serialises every use of it. The connection may be
// opened lazily: handle() is called with the lock held.
class Database {
  public:
    virtual ~Database() = default;
    virtual std::recursive_mutex& lock() = 0;
    // The open connection; throws OperationalError when it cannot be opened.
    virtual sqlite3* handle() = 0;
};

// Raises the error class (db.hpp) that matches an SQLite result code.
[[noreturn]] void throw_sqlite_error(sqlite3* db, int rc);

// A prepared statement, finalised with the object. Use it only while holding the lock.
class Stmt {
  public:
    Stmt(sqlite3* db, std::string_view sql);
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    void bind(int i, const std::string& v);
    void bind(int i, const char* v) { bind(i, std::string(v)); }
    void bind(int i, std::int64_t v);
    void bind(int i, std::nullopt_t);
    template <class T>
    void bind(int i, const std::optional<T>& v) {
        if (v)
            bind(i, *v);
        else
            bind(i, std::nullopt);
    }
    // Bytes stored as a blob.
    void bind_blob(int i, const std::string& bytes);
    template <class... A>
    void bind_all(const A&... args) {
        int i = 0;
        (bind(++i, args), ...);
    }

    // Next row: true when there is one.
    bool step();
    void run() {
        while (step()) {
        }
    }

    bool is_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
    // NULL, zero, or an empty text or blob.
    bool is_falsy(int i) const;
    std::string text(int i) const;
    std::optional<std::string> optional_text(int i) const {
        if (is_null(i)) return std::nullopt;
        return text(i);
    }
    std::string blob(int i) const;
    std::int64_t int64(int i) const { return sqlite3_column_int64(s_, i); }

  private:
    void check(int rc);
    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
};

// First row of a query read by `read`, or none.
template <class Read, class... A>
auto query_one(Database& db, const char* sql, Read read, const A&... args)
    -> std::optional<decltype(read(std::declval<const Stmt&>()))> {
    std::lock_guard g(db.lock());
    Stmt s(db.handle(), sql);
    s.bind_all(args...);
    if (!s.step()) return std::nullopt;
    return read(s);
}

// Every row of a query, each read by `read`.
template <class Read, class... A>
auto query_all(Database& db, const char* sql, Read read, const A&... args)
    -> std::vector<decltype(read(std::declval<const Stmt&>()))> {
    std::lock_guard g(db.lock());
    Stmt s(db.handle(), sql);
    s.bind_all(args...);
    std::vector<decltype(read(std::declval<const Stmt&>()))> rows;
    while (s.step()) rows.push_back(read(s));
    return rows;
}

// A statement that returns no rows.
template <class... A>
void execute(Database& db, const char* sql, const A&... args) {
    std::lock_guard g(db.lock());
    Stmt s(db.handle(), sql);
    s.bind_all(args...);
    s.run();
}

}  // namespace quillet::db
