// The edited-file table: the only code that reads or writes it. Every call is one statement (or
// one read) on the database it was given, durable when it returns; SQLite failures are raised as
// db::DatabaseError.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "edit/record.hpp"

namespace quillet {

class EditRepository {
  public:
    explicit EditRepository(db::Database& db) : db_(db) {}

    // Inserts the record under a new random token, which is returned (the record's own token is
    // not used). The caller fills every value: nothing is read from the local copy here.
    FileToken insert(const EditRecord& record);
    std::optional<EditRecord> find(const std::string& local_path, std::int64_t local_user_id);
    std::vector<EditRecord> all();
    // Overwrites every value but the token of the rows with the record's (local_path,
    // local_user_id).
    void save(const EditRecord& record);
    void remove(const std::string& local_path, std::int64_t local_user_id);
    // True when a file locked on the server ("locked" or "locked+uploaded") has exactly this
    // fs_path and belongs to a user whose fs_url is exactly cfs_url (case-sensitive). The rows of
    // the user `except_local_user_id`, when given, do not count.
    bool is_locked_on_server(const std::string& cfs_url, const std::string& fs_path,
                             std::optional<std::int64_t> except_local_user_id = std::nullopt);
    // The records still in use (any status but "pending_delete") of the file with exactly this
    // fs_path of the user `local_user_id`, whose fs_url must be exactly cfs_url; the newest
    // first.
    std::vector<EditRecord> live_records(const std::string& cfs_url, const std::string& fs_path,
                                         std::int64_t local_user_id);
    // The user row a record belongs to, or none.
    std::optional<db::UserRow> user(std::int64_t local_user_id);

  private:
    db::Database& db_;
};

}  // namespace quillet
