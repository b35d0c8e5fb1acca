#include "db/db.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>
#include <utility>

#include "const/client_const.hpp"
#include "const/version.hpp"
#include "log/log.hpp"
#include "util/fs_native.hpp"
#include "util/paths.hpp"

namespace quillet::db {

// Recursive because holders call functions that lock again: insert_user() holds it across
// execute() and a lookup, and get_conn() takes it each time.
std::recursive_mutex _conn_lock;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// sqlite3_close_v2() puts off the real close until the last unfinalised statement is gone, where
// sqlite3_close() would refuse with SQLITE_BUSY.
struct ConnCloser {
    void operator()(sqlite3* c) const { sqlite3_close_v2(c); }
};
// Null until the first get_conn(), and again after a reset. Read or replace it only under
// _conn_lock.
std::unique_ptr<sqlite3, ConnCloser> _conn;

// Has no state of its own: handle() goes through get_conn(), so merely asking for the handle can
// open the database, and can throw.
struct ProcessDatabase : Database {
    std::recursive_mutex& lock() override { return _conn_lock; }
    sqlite3* handle() override { return get_conn(); }
};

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
        // Clears the group and other bits of a file that already existed, leaving the owner's as
        // they were: 0644 & 077 is 044, not zero, so the mode becomes 0644 & 0700 = 0600.
        if (st.is_regular() && (st.mode & 077) != 0) file.set_mode(st.mode & 0700);
    } catch (const std::system_error&) {
        // left to the open that follows
    }
}

// How long a statement waits for a lock that another connection holds before it fails with
// "database is locked" (SQLITE_BUSY). Other programs hold the file briefly: the sqlite3 shell in
// a read transaction, a backup or sync tool copying it. Five seconds outlasts such holds by far,
// while a lock that is not released by then still fails the statement in good time: meanwhile
// every database user of the process waits behind _conn_lock, the page's requests included.
constexpr int BUSY_TIMEOUT_MS = 5000;

void open_conn(const std::string& path) {
    restrict_db_file(path);
    sqlite3* raw = nullptr;
    // No SQLite mutex on the connection: _conn_lock serialises every use of it.
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Wrapped before `rc` is checked, because SQLite usually hands back a handle even when opening
    // fails, and that handle must be closed too.
    std::unique_ptr<sqlite3, ConnCloser> conn(raw);
    if (rc != SQLITE_OK) throw_sqlite_error(conn.get(), rc);
    // From here on result codes carry detail in their upper bits, for example 2067 for a unique
    // constraint; the primary code is the low byte, 2067 & 0xff = 19.
    sqlite3_extended_result_codes(conn.get(), 1);
    sqlite3_busy_timeout(conn.get(), BUSY_TIMEOUT_MS);
    // Stored last, so a failed open leaves _conn empty and the next get_conn() tries again.
    _conn = std::move(conn);
}

template <class Read, class... A>
auto query_one(const char* sql, Read read, const A&... args) {
    // The db:: qualifier selects the version that takes a Database, not the wrapper of the same
    // name in this unnamed namespace.
    return db::query_one(process_database(), sql, read, args...);
}
template <class Read, class... A>
auto query_all(const char* sql, Read read, const A&... args) {
    return db::query_all(process_database(), sql, read, args...);
}
template <class... A>
void execute(const char* sql, const A&... args) {
    db::execute(process_database(), sql, args...);
}

// The single column of the first row as text or integer; none when there is no row or the value
// is NULL, empty or zero.
template <class T, class... A>
std::optional<T> lookup_column(const char* sql, const A&... args) {
    // Declared before the statement, so it is destroyed after it: the statement is still under the
    // lock when it goes away.
    Guard g(_conn_lock);
    Stmt s(get_conn(), sql);
    s.bind_all(args...);
    if (!s.step() || s.is_falsy(0)) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>)
        return s.text(0);
    else
        return s.int64(0);
}

// The column numbers rely on the order of the select list in SQL_GET_DOMAIN; change the two
// together.
DomainRow read_domain_row(const Stmt& s) {
    return DomainRow{s.int64(0), s.text(1), s.text(2), s.text(3)};
}

void warn_user_column(const std::string& username, const std::string& url) {
    // The text is passed as an argument, not as the pattern, so braces in a user name or URL are
    // not read as placeholders.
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
    // The id comes from finding the row by user name and URL, not from SQLite's last inserted row
    // id. Holding the lock keeps other threads of this process from changing the row in between.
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

// The key under which store users are kept in the URL column. The id comes first because
// get_sc_user() splits at the first "@": "s1" and "host/a@b" give "s1@host/a@b" and come apart
// correctly, but an id containing "@" would not.
std::string sc_url(const std::string& store_url, const std::string& store_id) {
    return store_id + "@" + store_url;
}

enum class ScriptWrites { per_statement, in_one_transaction };

// Runs a schema script; operational errors are logged and swallowed so that a locked or damaged
// database does not stop start-up (later operations will report it). In one transaction, the
// statements are written (and synced) together; what ran before a failing statement is kept,
// as it is without one.
void run_schema_script(const char* script, const char* what,
                       ScriptWrites writes = ScriptWrites::per_statement) {
    Guard g(_conn_lock);
    try {
        sqlite3* c = get_conn();
        const bool together = writes == ScriptWrites::in_one_transaction &&
                              sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        char* err = nullptr;
        const int rc = sqlite3_exec(c, script, nullptr, nullptr, &err);
        sqlite3_free(err);
        const int commit = together && !sqlite3_get_autocommit(c)
                               ? sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr)
                               : SQLITE_OK;
        if (commit != SQLITE_OK) {
            const std::string why = sqlite3_errmsg(c);
            sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
            throw OperationalError(why);
        }
        if (rc != SQLITE_OK) throw_sqlite_error(c, rc);
    } catch (const OperationalError& e) {
        log::warn("{} failed: {}", CTX_DB, what, e.what());
    }
}

}  // namespace

// ---- Connection and schema ----

Database& process_database() {
    static ProcessDatabase db;
    return db;
}

// `dbpath` counts only for the call that opens the connection; later calls get the existing one
// whatever they pass. The pointer stays owned by _conn, and the lock is released on return, so a
// caller must hold _conn_lock for as long as it uses it.
sqlite3* get_conn(const std::optional<std::string>& dbpath) {
    Guard g(_conn_lock);
    if (!_conn) open_conn(dbpath ? *dbpath : get_db_path());
    return _conn.get();
}

// Without a path the connection is only closed, and the next get_conn() opens one. Handles
// obtained earlier must not be used afterwards.
void reset_for_tests(const std::optional<std::string>& dbpath) {
    Guard g(_conn_lock);
    _conn.reset();
    if (dbpath) open_conn(*dbpath);
}

void create() {
    // A new database's tables at start-up: written once rather than once per table.
    run_schema_script(SQL_CREATE, "Creating the database tables", ScriptWrites::in_one_transaction);
}

void alter() {
    run_schema_script(SQL_ALTER, "Upgrading the database tables");
}

// Unlike create() and alter(), this lets database errors reach the caller.
void delete_objects() {
    execute(SQL_DELETE_OBJECTS, VERSION);
}

// ---- Users ----

std::optional<std::int64_t> add_cfs_user(const std::string& username, const std::string& cfs_url,
                                         const std::string& device_id) {
    // These users have no token at first, and their details column holds the bare device id, where
    // add_sc_user() stores a JSON object.
    return insert_user(STORAGE_TYPE_CFS, username, cfs_url, std::nullopt, device_id);
}

// An empty stored value is treated like a missing row: none is returned and the warning is logged.
std::optional<std::string> get_uuid(const std::string& username, const std::string& cfs_url) {
    auto uuid = lookup_column<std::string>(SQL_GET_UUID, username, cfs_url);
    if (!uuid) warn_user_column(username, cfs_url);
    return uuid;
}

std::optional<std::int64_t> get_cfs_local_user_id(const std::string& username,
                                                  const std::string& cfs_url) {
    return lookup_local_user_id(username, cfs_url);
}

// Shared by the single-user and the all-users query, so both must select the same six columns in
// this order. The fourth may be NULL and stays distinct from empty text.
UserRow read_user_row(const Stmt& s) {
    return UserRow{s.text(0), s.text(1), s.text(2), s.optional_text(3), s.text(4), s.int64(5)};
}

std::optional<UserRow> get_user_details(std::int64_t local_user_id) {
    return query_one(SQL_GET_USER_DETAILS, read_user_row, local_user_id);
}

std::vector<UserRow> get_all_cfs_users(const std::string& store_type) {
    return query_all(SQL_GET_USERS_OF_TYPE, read_user_row, store_type);
}

void update_user_with_device_id(const std::optional<std::string>& access_token,
                                const std::string& device_id) {
    execute(SQL_UPDATE_USER_WITH_DEVICE_ID, access_token, device_id);
}

DeviceUser get_user_with_device_id(const std::string& device_id) {
    auto row = query_one(
        SQL_GET_USER_WITH_DEVICE_ID,
        [](const Stmt& s) {
            return DeviceUser{s.optional_text(0), s.optional_text(1), s.optional_text(2)};
        },
        device_id);
    // No matching row gives a default DeviceUser rather than none, so callers have to look at its
    // fields.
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
    // dump() throws when a string is not valid UTF-8; as an argument it is evaluated before the
    // insert, so no row is written then.
    return insert_user(STORAGE_TYPE_SC, username, sc_url(store_url, store_id), oauth_token,
                       details.dump());
}

std::optional<std::int64_t> get_sc_local_user_id(const std::string& username,
                                                 const std::string& store_url,
                                                 const std::string& store_id) {
    return lookup_local_user_id(username, sc_url(store_url, store_id));
}

// Undoes what add_sc_user() packed into the URL and details columns. An unknown id gives none,
// while an existing user of another kind is an error and throws std::invalid_argument.
std::optional<ScUser> get_sc_user(std::int64_t local_user_id) {
    const auto row = get_user_details(local_user_id);
    if (!row) return std::nullopt;
    const std::string& fs_url = row->fs_url;
    const auto at = fs_url.find('@');
    if (at == std::string::npos)
        throw std::invalid_argument("user " + std::to_string(local_user_id) +
                                    " is not a store user: no store id in its URL");
    // With exceptions turned off, malformed JSON gives a discarded value that fails is_object(),
    // so it ends in the same error as a wrong shape. The contains() checks must come before each
    // [], which on a const object requires the key to exist.
    const auto details = nlohmann::json::parse(row->details, nullptr, false);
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
    // Arguments are bound in the order given, so the token has to come first, ahead of the two
    // values that identify the user.
    execute(SQL_UPDATE_USER_TOKEN, token, username, sc_url(store_url, store_id));
}

// ---- Domains, cookies, version-bound values ----

std::optional<DomainRow> get_domain(const std::string& origin) {
    return query_one(SQL_GET_DOMAIN, read_domain_row, origin);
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
    // Only NULL counts as no cookies here; an empty value is returned as present, unlike in
    // lookup_column().
    if (!s.step() || s.is_null(0)) return std::nullopt;
    return s.blob(0);
}

void set_cookies(std::int64_t local_user_id, const std::string& cookies) {
    Guard g(_conn_lock);
    Stmt s(get_conn(), SQL_SET_COOKIES);
    // Bound one by one instead of with bind_all() so that the cookies go in as a blob, matching
    // the blob read in get_cookies(). Parameters count from 1, while result columns count from 0.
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
    // A stored empty text is returned as a value; only a missing row or NULL gives none.
    if (!s.step() || s.is_null(0)) return std::nullopt;
    return s.text(0);
}

void set_object(const std::string& name, const std::string& value) {
    // The value comes first here, so the order differs from get_object(), which binds name and
    // VERSION only.
    execute(SQL_SET_OBJECT, value, name, VERSION);
}

}  // namespace quillet::db
