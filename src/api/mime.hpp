// The table of MIME types by file extension, used for the Content-Type of uploads.
//
// The system table is /etc/mime.types (lines "type ext1 ext2 ...", "#" comments). A small
// built-in table of common office, text and media types is used beneath it, so that the common
// types are known even where the system table is missing. Anything unknown is
// "application/octet-stream".
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillet::api {

inline constexpr const char* SYSTEM_MIME_TYPES_FILE = "/etc/mime.types";

class MimeTable {
  public:
    // The built-in entries only.
    MimeTable();

    // The built-in entries overlaid by those of the mime.types file at `path` (a missing or
    // unreadable file adds nothing). Within the file a later line wins over an earlier one.
    static MimeTable from_file(const std::string& path);

    // Adds the entries of mime.types text; returns the number of extensions read.
    std::size_t add_mime_types_text(std::string_view text);
    void add(std::string ext, std::string type);

    // The type of an extension given with or without its leading dot, any case; none if unknown.
    std::optional<std::string> type_for_extension(std::string_view ext) const;
    // The type for the extension of the last component of `path`; "application/octet-stream"
    // when it has none or it is unknown. A leading dot of a name ("/.profile") is no extension.
    std::string guess_type(std::string_view path) const;

    std::size_t size() const { return types_.size(); }

  private:
    std::unordered_map<std::string, std::string> types_;  // lower-case extension, no dot
};

// The extension of the last component of `path`, without its dot, as written; empty when none.
std::string path_extension(std::string_view path);

// The process's table (built-in entries and the system file), loaded at the first call.
const MimeTable& get_mime_table();

// The MIME type for the extension of `path` from the process's table.
std::string guess_mime_type(std::string_view path);

}  // namespace quillet::api
