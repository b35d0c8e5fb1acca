// Names and values of the local database.
#pragma once

namespace quillet {
inline constexpr const char* DBNAME = "broval_edit.db";
}  // namespace quillet
