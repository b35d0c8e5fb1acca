// The one call that differs between Linux and macOS in the log back end.
#pragma once

namespace quillet::log::detail {

// A pipe whose two ends are not inherited by child processes; false when none can be made.
bool make_cloexec_pipe(int fds[2]);

}  // namespace quillet::log::detail
