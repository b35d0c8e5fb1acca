#include "db/db.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string_view>
#include <utility>

#include "const/client_const.hpp"
#include "const/version.hpp"
#include "log/log.hpp"
#include "util/files.hpp"
#include "util/fs_native.hpp"
#include "util/paths.hpp"

namespace quillet::db {

std::recursive_mutex _conn_lock;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

struct ConnCloser {
    void operator()(sqlite3* c) const { sqlite3_close_v2(c); }
};
std::unique_ptr<sqlite3, ConnCloser> _conn;

// Raises the error class that matches an SQLite result code.
[[noreturn]] void throw_sqlite_error(sqlite3* db, int rc) {
    const int ext = db ? sqlite3_extended_errcode(db) : rc;
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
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

// Makes sure the database file exists and is readable by its owner only: it holds the users'
// session cookies and tokens. Errors are left to the open that follows.
void restrict_db_file(const std::string& path) {
    std::error_code ec;
    native_fs::File file = native_fs::File::open(path,
                                                 {.read = true,
                                                  .write = true,
                                                  .create = native_fs::Create::open_or_create,
                                                  .no_follow = true,
                                                  .create_mode = 0600},
                                                 ec);
    if (!file) return;
    try {
        const native_fs::Info st = file.info();
        if (st.is_regular() && (st.mode & 077) != 0) file.set_mode(st.mode & 0700);
    } catch (const std::system_error&) {
        // left to the open that follows
    }
}

void open_conn(const std::string& path) {
    restrict_db_file(path);
    sqlite3* raw = nullptr;
    // No SQLite mutex on the connection: _conn_lock serialises every use of it.
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, ConnCloser> conn(raw);
    if (rc != SQLITE_OK) throw_sqlite_error(conn.get(), rc);
    sqlite3_extended_result_codes(conn.get(), 1);
    _conn = std::move(conn);
}

// A prepared statement, finalised with the object. Use it only while holding _conn_lock.
class Stmt {
  public:
    Stmt(sqlite3* db, std::string_view sql) : db_(db) {
        const int rc =
            sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s_, nullptr);
        if (rc != SQLITE_OK) throw_sqlite_error(db_, rc);
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    void bind(int i, const std::string& v) {
        check(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    }
    void bind(int i, const char* v) { bind(i, std::string(v)); }
    void bind(int i, std::int64_t v) { check(sqlite3_bind_int64(s_, i, v)); }
    void bind(int i, std::nullopt_t) { check(sqlite3_bind_null(s_, i)); }
    template <class T>
    void bind(int i, const std::optional<T>& v) {
        if (v)
            bind(i, *v);
        else
            bind(i, std::nullopt);
    }
    // Bytes stored as a blob.
    void bind_blob(int i, const std::string& bytes) {
        check(sqlite3_bind_blob64(s_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    }
    template <class... A>
    void bind_all(const A&... args) {
        int i = 0;
        (bind(++i, args), ...);
    }

    // Next row: true when there is one.
    bool step() {
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw_sqlite_error(db_, rc);
    }
    void run() {
        while (step()) {
        }
    }

    bool is_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
    // NULL, zero, or an empty text or blob.
    bool is_falsy(int i) const {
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
    std::string text(int i) const {
        const auto* p = sqlite3_column_text(s_, i);
        const int n = sqlite3_column_bytes(s_, i);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
                 : std::string();
    }
    std::string blob(int i) const {
        const void* p = sqlite3_column_blob(s_, i);
        const int n = sqlite3_column_bytes(s_, i);
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n))
                 : std::string();
    }
    std::int64_t int64(int i) const { return sqlite3_column_int64(s_, i); }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw_sqlite_error(db_, rc);
    }
    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
};

template <class T>
T column(const Stmt& s, int i);
template <>
std::string column<std::string>(const Stmt& s, int i) {
    return s.text(i);
}
template <>
std::optional<std::string> column<std::optional<std::string>>(const Stmt& s, int i) {
    if (s.is_null(i)) return std::nullopt;
    return s.text(i);
}
template <>
std::int64_t column<std::int64_t>(const Stmt& s, int i) {
    return s.int64(i);
}

template <class Tuple, std::size_t... I>
Tuple read_row(const Stmt& s, std::index_sequence<I...>) {
    return Tuple{column<std::tuple_element_t<I, Tuple>>(s, static_cast<int>(I))...};
}
template <class Tuple>
Tuple read_row(const Stmt& s) {
    return read_row<Tuple>(s, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// First row of a query, or none.
template <class Row, class... A>
std::optional<Row> query_one(const char* sql, const A&... args) {
    Guard g(_conn_lock);
    Stmt s(get_conn(), sql);
    s.bind_all(args...);
    if (!s.step()) return std::nullopt;
    return read_row<Row>(s);
}

// Every row of a query.
template <class Row, class... A>
std::vector<Row> query_all(const char* sql, const A&... args) {
    Guard g(_conn_lock);
    Stmt s(get_conn(), sql);
    s.bind_all(args...);
    std::vector<Row> rows;
    while (s.step()) rows.push_back(read_row<Row>(s));
    return rows;
}

// A statement that returns no rows.
template <class... A>
void execute(const char* sql, const A&... args) {
    Guard g(_conn_lock);
    Stmt s(get_conn(), sql);
    s.bind_all(args...);
    s.run();
}

// The single column of the first row; none when there is no row or the value is NULL, empty or
// zero.
template <class T, class... A>
std::optional<T> lookup_column(const char* sql, const A&... args) {
    Guard g(_conn_lock);
    Stmt s(get_conn(), sql);
    s.bind_all(args...);
    if (!s.step() || s.is_falsy(0)) return std::nullopt;
    return column<T>(s, 0);
}

void warn_user_column(const std::string& username, const std::string& url) {
    log::warn("{}", CTX_DB,
              "Column not found for user: " + username + " and filestore: " + log::quote(url));
}

std::optional<std::int64_t> lookup_local_user_id(const std::string& username,
                                                 const std::string& url) {
    auto id = lookup_column<std::int64_t>(SQL_GET_LOCAL_USER_ID, username, url);
    if (!id) warn_user_column(username, url);
    return id;
}

// Inserts a user row and looks its id up again, all under one hold of the lock.
std::optional<std::int64_t> insert_user(const char* kind, const std::string& username,
                                        const std::string& url,
                                        const std::optional<std::string>& token,
                                        const std::string& details) {
    Guard g(_conn_lock);
    execute(SQL_INSERT_USER, kind, username, url, token, details);
    const auto id = lookup_local_user_id(username, url);
    log::info("{}", CTX_DB,
              "Row inserted for user: " + username +
                  " with row id: " + (id ? std::to_string(*id) : std::string("None")));
    if (!id) {
        log::error("{}", CTX_DB,
                   "Row not added for user: " + username + " and filestore: " + log::quote(url));
    }
    return id;
}

std::string sc_url(const std::string& store_url, const std::string& store_id) {
    return store_id + "@" + store_url;
}

// 32 uniformly random bits.
FileToken draw_file_token() {
    static std::mutex m;
    static std::mt19937 gen = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937(seq);
    }();
    std::lock_guard g(m);
    return static_cast<FileToken>(static_cast<std::uint32_t>(gen()));
}

// Runs a schema script; operational errors are logged and swallowed so that a locked or damaged
// database does not stop start-up (later operations will report it).
void run_schema_script(const char* script, const char* what) {
    Guard g(_conn_lock);
    try {
        sqlite3* c = get_conn();
        char* err = nullptr;
        const int rc = sqlite3_exec(c, script, nullptr, nullptr, &err);
        sqlite3_free(err);
        if (rc != SQLITE_OK) throw_sqlite_error(c, rc);
    } catch (const OperationalError& e) {
        log::warn("{} failed: {}", CTX_DB, what, e.what());
    }
}

struct FileValues {
    std::int64_t mtime;
    std::string checksum;
    std::string status;
    std::string fs_refresh;
    std::string lock_token;
};

// Fills what the caller left out from the local copy itself; no lock is held here, so a long
// checksum does not block other threads.
FileValues fill_file_values(const std::string& local_path, std::optional<std::int64_t> mtime,
                            std::optional<std::string> checksum, std::optional<std::string> status,
                            std::optional<std::string> fs_refresh,
                            std::optional<std::string> lock_token) {
    FileValues v;
    v.mtime = mtime ? *mtime : get_lastmtime(local_path);
    v.checksum = checksum ? std::move(*checksum) : get_checksum(local_path);
    v.status = status.value_or(STATUS_DEFAULT);
    v.fs_refresh = fs_refresh.value_or(FS_REFRESH_DEFAULT);
    v.lock_token = lock_token.value_or(LOCK_TOKEN_DEFAULT);
    return v;
}

}  // namespace

// ---- Connection and schema ----

sqlite3* get_conn(const std::optional<std::string>& dbpath) {
    Guard g(_conn_lock);
    if (!_conn) open_conn(dbpath ? *dbpath : get_db_path());
    return _conn.get();
}

void reset_for_tests(const std::optional<std::string>& dbpath) {
    Guard g(_conn_lock);
    _conn.reset();
    if (dbpath) open_conn(*dbpath);
}

void create() {
    run_schema_script(SQL_CREATE, "Creating the database tables");
}

void alter() {
    run_schema_script(SQL_ALTER, "Upgrading the database tables");
}

void delete_objects() {
    execute(SQL_DELETE_OBJECTS, VERSION);
}

// ---- Edited files ----

FileToken add_file(const std::string& local_path, const std::string& fs_path,
                   std::int64_t local_user_id, std::optional<std::int64_t> mtime,
                   std::optional<std::string> checksum, std::optional<std::string> status,
                   std::optional<std::string> fs_refresh, std::optional<std::string> lock_token) {
    const FileValues v = fill_file_values(local_path, mtime, std::move(checksum), std::move(status),
                                          std::move(fs_refresh), std::move(lock_token));
    const FileToken token = draw_file_token();
    execute(SQL_ADD_FILE, local_path, fs_path, v.mtime, v.checksum, v.status, v.fs_refresh,
            v.lock_token, local_user_id, token);
    return token;
}

std::optional<FileRow> get_file(const std::string& local_path, std::int64_t local_user_id) {
    return query_one<FileRow>(SQL_GET_FILE, local_path, local_user_id);
}

void update_file(const std::string& local_path, const std::string& fs_path,
                 std::int64_t local_user_id, std::optional<std::int64_t> mtime,
                 std::optional<std::string> checksum, std::optional<std::string> status,
                 std::optional<std::string> fs_refresh, std::optional<std::string> lock_token) {
    const FileValues v = fill_file_values(local_path, mtime, std::move(checksum), std::move(status),
                                          std::move(fs_refresh), std::move(lock_token));
    execute(SQL_UPDATE_FILE, local_path, fs_path, v.mtime, v.checksum, v.status, v.fs_refresh,
            v.lock_token, local_user_id, local_path, local_user_id);
}

void delete_file(const std::string& local_path, std::int64_t local_user_id) {
    execute(SQL_DELETE_FILE, local_path, local_user_id);
}

std::vector<FileRow> get_all_files() {
    return query_all<FileRow>(SQL_GET_ALL_FILES);
}

bool is_file_busy(const std::string& cfs_url, const std::string& fs_path) {
    Guard g(_conn_lock);
    Stmt s(get_conn(), SQL_IS_FILE_BUSY);
    s.bind_all(STATUS_LOCKED, STATUS_LOCKED_AND_UPLOADED, cfs_url, fs_path);
    return s.step();
}

std::optional<FileToken> get_file_token(const std::string& local_path, std::int64_t local_user_id) {
    auto token = lookup_column<std::int64_t>(SQL_GET_FILE_TOKEN, local_path, local_user_id);
    if (!token) {
        log::warn("{}", CTX_DB,
                  "Column not found for local_path: " + log::quote(local_path) +
                      " and local_user_id: " + std::to_string(local_user_id));
    }
    return token;
}

std::optional<std::vector<FileStatusRow>> get_file_status(const std::vector<FileToken>& tokens) {
    if (tokens.empty()) return std::nullopt;
    // Only the number of placeholders depends on the input; the tokens themselves are bound.
    std::string sql = SQL_GET_FILE_STATUS_PREFIX;
    for (std::size_t i = 0; i < tokens.size(); ++i) sql += i ? ", ?" : "?";
    sql += ")";
    Guard g(_conn_lock);
    Stmt s(get_conn(), sql);
    for (std::size_t i = 0; i < tokens.size(); ++i) s.bind(static_cast<int>(i + 1), tokens[i]);
    std::vector<FileStatusRow> rows;
    while (s.step()) rows.push_back(read_row<FileStatusRow>(s));
    return rows;
}

void update_fs_refresh_with_token_id(FileToken token, std::optional<std::string> fs_refresh) {
    execute(SQL_UPDATE_FS_REFRESH, fs_refresh.value_or(FS_REFRESH_DEFAULT), token);
}

// ---- Users ----

std::optional<std::int64_t> add_cfs_user(const std::string& username, const std::string& cfs_url,
                                         const std::string& device_id) {
    return insert_user(STORAGE_TYPE_CFS, username, cfs_url, std::nullopt, device_id);
}

std::optional<std::string> get_uuid(const std::string& username, const std::string& cfs_url) {
    auto uuid = lookup_column<std::string>(SQL_GET_UUID, username, cfs_url);
    if (!uuid) warn_user_column(username, cfs_url);
    return uuid;
}

std::optional<std::int64_t> get_cfs_local_user_id(const std::string& username,
                                                  const std::string& cfs_url) {
    return lookup_local_user_id(username, cfs_url);
}

std::optional<UserRow> get_user_details(std::int64_t local_user_id) {
    return query_one<UserRow>(SQL_GET_USER_DETAILS, local_user_id);
}

std::vector<UserRow> get_all_cfs_users(const std::string& store_type) {
    return query_all<UserRow>(SQL_GET_USERS_OF_TYPE, store_type);
}

void update_user_with_device_id(const std::optional<std::string>& access_token,
                                const std::string& device_id) {
    execute(SQL_UPDATE_USER_WITH_DEVICE_ID, access_token, device_id);
}

DeviceUser get_user_with_device_id(const std::string& device_id) {
    auto row = query_one<DeviceUser>(SQL_GET_USER_WITH_DEVICE_ID, device_id);
    return row ? *row : DeviceUser{};
}

void delete_user(const std::string& username, const std::string& fs_url) {
    execute(SQL_DELETE_USER, username, fs_url);
}

std::optional<std::int64_t> add_sc_user(const std::string& username, const std::string& cfs_url,
                                        const std::string& store_url, const std::string& store_id,
                                        const std::string& store_name,
                                        const std::optional<std::string>& oauth_token) {
    nlohmann::ordered_json details;
    details["cfs_url"] = cfs_url;
    details["store_name"] = store_name;
    return insert_user(STORAGE_TYPE_SC, username, sc_url(store_url, store_id), oauth_token,
                       details.dump());
}

std::optional<std::int64_t> get_sc_local_user_id(const std::string& username,
                                                 const std::string& store_url,
                                                 const std::string& store_id) {
    return lookup_local_user_id(username, sc_url(store_url, store_id));
}

std::optional<ScUser> get_sc_user(std::int64_t local_user_id) {
    const auto row = get_user_details(local_user_id);
    if (!row) return std::nullopt;
    const std::string& fs_url = std::get<2>(*row);
    const auto at = fs_url.find('@');
    if (at == std::string::npos)
        throw std::invalid_argument("user " + std::to_string(local_user_id) +
                                    " is not a store user: no store id in its URL");
    const auto details = nlohmann::json::parse(std::get<4>(*row), nullptr, false);
    if (!details.is_object() || !details.contains("cfs_url") || !details["cfs_url"].is_string() ||
        !details.contains("store_name") || !details["store_name"].is_string()) {
        throw std::invalid_argument("user " + std::to_string(local_user_id) +
                                    " is not a store user: its details are not a store object");
    }
    return ScUser{fs_url.substr(at + 1), fs_url.substr(0, at),
                  details["store_name"].get<std::string>(), details["cfs_url"].get<std::string>()};
}

void update_ecc_token(const std::string& username, const std::string& store_url,
                      const std::string& store_id, const std::optional<std::string>& token) {
    execute(SQL_UPDATE_USER_TOKEN, token, username, sc_url(store_url, store_id));
}

// ---- Domains, cookies, version-bound values ----

std::optional<DomainRow> get_domain(const std::string& origin) {
    return query_one<DomainRow>(SQL_GET_DOMAIN, origin);
}

void add_domain(std::int64_t revision, const std::string& signature, const std::string& subject,
                const std::string& origin) {
    execute(SQL_ADD_DOMAIN, revision, signature, subject, origin);
}

void delete_domain(const std::string& origin) {
    execute(SQL_DELETE_DOMAIN, origin);
}

std::optional<std::string> get_cookies(std::int64_t local_user_id) {
    Guard g(_conn_lock);
    Stmt s(get_conn(), SQL_GET_COOKIES);
    s.bind_all(local_user_id);
    if (!s.step() || s.is_null(0)) return std::nullopt;
    return s.blob(0);
}

void set_cookies(std::int64_t local_user_id, const std::string& cookies) {
    Guard g(_conn_lock);
    Stmt s(get_conn(), SQL_SET_COOKIES);
    s.bind_blob(1, cookies);
    s.bind(2, local_user_id);
    s.run();
}

void delete_cookies(std::int64_t local_user_id) {
    execute(SQL_DELETE_COOKIES, local_user_id);
}

std::optional<std::string> get_object(const std::string& name) {
    Guard g(_conn_lock);
    Stmt s(get_conn(), SQL_GET_OBJECT);
    s.bind_all(name, VERSION);
    if (!s.step() || s.is_null(0)) return std::nullopt;
    return s.text(0);
}

void set_object(const std::string& name, const std::string& value) {
    execute(SQL_SET_OBJECT, value, name, VERSION);
}

}  // namespace quillet::db
