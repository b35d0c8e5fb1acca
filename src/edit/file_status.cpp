/*
 * Converts the two enums to and from their stored text through one table each, searched in order
 * by a shared pair of templates. Both directions read the same table, so they cannot drift apart.
 */
#include "edit/file_status.hpp"

#include <array>
#include <utility>

namespace quillet {
namespace {

// A new status needs a row here, or to_text gives "" and the stored value reads back as none.
constexpr std::array<std::pair<FileStatus, const char*>, 8> kStatusTexts = {{
    {FileStatus::none, ""},
    {FileStatus::downloaded, "downloaded"},
    {FileStatus::uploaded, "uploaded"},
    {FileStatus::locked, "locked"},
    {FileStatus::unlocked, "unlocked"},
    {FileStatus::locked_uploaded, "locked+uploaded"},
    {FileStatus::unlocked_uploaded, "unlocked+uploaded"},
    {FileStatus::pending_delete, "pending_delete"},
}};

constexpr std::array<std::pair<PageRefresh, const char*>, 3> kRefreshTexts = {{
    {PageRefresh::none, ""},
    {PageRefresh::required, "required"},
    {PageRefresh::not_required, "not_required"},
}};

template <class E, std::size_t N>
const char* text_of(const std::array<std::pair<E, const char*>, N>& table, E value) {
    for (const auto& [v, text] : table)
        if (v == value) return text;
    return "";
}

template <class E, std::size_t N>
E value_of(const std::array<std::pair<E, const char*>, N>& table, std::string_view text) {
    // The comparison is exact and case-sensitive: "Locked" matches no row.
    for (const auto& [v, t] : table)
        if (text == t) return v;
    // Unknown text falls back to the first row, so none must stay first in both tables.
    return table[0].first;
}

}  // namespace

const char* to_text(FileStatus status) {
    return text_of(kStatusTexts, status);
}

FileStatus file_status_from_text(std::string_view text) {
    return value_of(kStatusTexts, text);
}

const char* to_text(PageRefresh refresh) {
    return text_of(kRefreshTexts, refresh);
}

PageRefresh page_refresh_from_text(std::string_view text) {
    return value_of(kRefreshTexts, text);
}

}  // namespace quillet
