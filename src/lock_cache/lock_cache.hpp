// When each edited file was last locked on the file server, so that a held lock is renewed before
// it runs out. Process-wide and kept in memory only: after a restart every open file is locked
// again on its first pass.
#pragma once
#include "db/db.hpp"

namespace quillet::lock_cache {

// True when the file of `local_file_token` has no successful lock in the last
// LOCK_REFRESH_INTERVAL seconds of the wall clock (also when it never had one).
bool need_lock_refresh(db::FileToken local_file_token);

// Records now as the time of the file's last successful lock.
void update_lock_refresh_timestamp(db::FileToken local_file_token);

// Tests only: forgets every entry.
void reset_for_tests();

}  // namespace quillet::lock_cache
