/*
 * Maps edited-file records to rows of the fsfile table and back through prepared SQL statements. A
 * row is found, changed and deleted by the pair of local path and local user id, while the two
 * queries about a server file go through the user table to match the server URL. Status and
 * refresh flag are stored as text, converted on the way in and out. Inserting draws the page's
 * token, which later saves leave untouched.
 */
#include "edit/repository.hpp"

#include <cstdint>
#include <mutex>
#include <random>

#include "db/statement.hpp"

namespace quillet {
namespace {

constexpr const char* SQL_ADD_FILE =
    "INSERT INTO fsfile (local_path, fs_path, mtime, checksum, status, fs_refresh, lock_token, "
    "local_user_id, local_file_token) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* SQL_GET_FILE =
    "SELECT local_path, fs_path, mtime, checksum, status, fs_refresh, lock_token, local_user_id, "
    "local_file_token FROM fsfile WHERE local_path = ? AND local_user_id = ?";
// The token is absent from the SET list, so a row keeps the one it was inserted with.
constexpr const char* SQL_UPDATE_FILE =
    "UPDATE fsfile SET local_path = ?, fs_path = ?, mtime = ?, checksum = ?, status = ?, "
    "fs_refresh = ?, lock_token = ?, local_user_id = ? WHERE local_path = ? AND local_user_id = ?";
constexpr const char* SQL_DELETE_FILE =
    "DELETE FROM fsfile WHERE local_path = ? AND local_user_id = ?";
constexpr const char* SQL_GET_ALL_FILES =
    "SELECT local_path, fs_path, mtime, checksum, status, fs_refresh, lock_token, local_user_id, "
    "local_file_token FROM fsfile";
// The join leaves out rows whose user has no row in the user table. With 3 as the last parameter,
// a lock held by user 3 is not counted but one held by user 4 is.
constexpr const char* SQL_IS_FILE_BUSY =
    "SELECT 1 FROM fsfile JOIN user ON fsfile.local_user_id = user.local_user_id "
    "WHERE fsfile.status IN (?, ?) AND user.fs_url = ? AND fsfile.fs_path = ? "
    "AND fsfile.local_user_id IS NOT ? LIMIT 1";
// IS NOT also keeps a row whose status is NULL, which <> would drop. The highest rowid comes
// first.
constexpr const char* SQL_GET_LIVE_FILES =
    "SELECT fsfile.local_path, fsfile.fs_path, fsfile.mtime, fsfile.checksum, fsfile.status, "
    "fsfile.fs_refresh, fsfile.lock_token, fsfile.local_user_id, fsfile.local_file_token "
    "FROM fsfile JOIN user ON fsfile.local_user_id = user.local_user_id "
    "WHERE fsfile.status IS NOT ? AND user.fs_url = ? AND fsfile.fs_path = ? "
    "AND fsfile.local_user_id = ? ORDER BY fsfile.rowid DESC";

// Columns are read by position, so each SELECT that uses this reader must list the same nine
// columns in this order.
EditRecord read_record(const db::Stmt& s) {
    EditRecord r;
    r.local_path = s.text(0);
    r.fs_path = s.text(1);
    r.mtime = s.int64(2);
    r.checksum = s.text(3);
    r.status = file_status_from_text(s.text(4));
    r.page_refresh = page_refresh_from_text(s.text(5));
    r.lock_token = s.text(6);
    r.local_user_id = s.int64(7);
    r.token = s.int64(8);
    return r;
}

// 32 uniformly random bits.
FileToken draw_file_token() {
    // The generator changes its state on every draw, so concurrent callers must take turns.
    static std::mutex m;
    static std::mt19937 gen = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937(seq);
    }();
    std::lock_guard g(m);
    // Going through the unsigned 32-bit type keeps the token within 0 .. 2^32 - 1, never negative.
    return static_cast<FileToken>(static_cast<std::uint32_t>(gen()));
}

}  // namespace

// The token in the given record is ignored; the caller has to take over the returned one.
FileToken EditRepository::insert(const EditRecord& r) {
    const FileToken token = draw_file_token();
    db::execute(db_, SQL_ADD_FILE, r.local_path, r.fs_path, r.mtime, r.checksum,
                std::string(to_text(r.status)), std::string(to_text(r.page_refresh)), r.lock_token,
                r.local_user_id, token);
    return token;
}

std::optional<EditRecord> EditRepository::find(const std::string& local_path,
                                               std::int64_t local_user_id) {
    return db::query_one(db_, SQL_GET_FILE, read_record, local_path, local_user_id);
}

std::vector<EditRecord> EditRepository::all() {
    return db::query_all(db_, SQL_GET_ALL_FILES, read_record);
}

// Path and user id are bound twice, as new values and as the key, so a save cannot move a record
// to another key. When no row matches, nothing is written.
void EditRepository::save(const EditRecord& r) {
    db::execute(db_, SQL_UPDATE_FILE, r.local_path, r.fs_path, r.mtime, r.checksum,
                std::string(to_text(r.status)), std::string(to_text(r.page_refresh)), r.lock_token,
                r.local_user_id, r.local_path, r.local_user_id);
}

void EditRepository::remove(const std::string& local_path, std::int64_t local_user_id) {
    db::execute(db_, SQL_DELETE_FILE, local_path, local_user_id);
}

bool EditRepository::is_locked_on_server(const std::string& cfs_url, const std::string& fs_path,
                                         std::optional<std::int64_t> except_local_user_id) {
    // The statement is stepped by hand here, so the database lock is held until the result is
    // known.
    std::lock_guard g(db_.lock());
    db::Stmt s(db_.handle(), SQL_IS_FILE_BUSY);
    // "IS NOT NULL" holds for every row: without a user to leave out, all count.
    s.bind_all(std::string(to_text(FileStatus::locked)),
               std::string(to_text(FileStatus::locked_uploaded)), cfs_url, fs_path,
               except_local_user_id);
    return s.step();
}

std::vector<EditRecord> EditRepository::live_records(const std::string& cfs_url,
                                                     const std::string& fs_path,
                                                     std::int64_t local_user_id) {
    return db::query_all(db_, SQL_GET_LIVE_FILES, read_record,
                         std::string(to_text(FileStatus::pending_delete)), cfs_url, fs_path,
                         local_user_id);
}

std::optional<db::UserRow> EditRepository::user(std::int64_t local_user_id) {
    return db::query_one(db_, SQL_GET_USER_DETAILS, db::read_user_row, local_user_id);
}

}  // namespace quillet
