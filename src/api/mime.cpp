/*
 * Finds the MIME type of a path from its extension, for the Content-Type of uploads. A table
 * begins with the built-in list, and the lines of a mime.types file are then laid over it, so the
 * file wins where both name an extension. Keys are lower case without a leading dot; adding and
 * looking up both bring their extension to that form. guess_mime_type uses one table for the whole
 * process, built at first use and only read afterwards.
 */
#include "api/mime.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "api/api_const.hpp"

namespace quillet::api {

namespace {

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 characters stay intact.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Common types, for systems without a mime.types file.
constexpr std::pair<const char*, const char*> kBuiltin[] = {
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"md", "text/markdown"},
    {"rtf", "application/rtf"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"doc", "application/msword"},
    {"dot", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {"docm", "application/vnd.ms-word.document.macroEnabled.12"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xltx", "application/vnd.openxmlformats-officedocument.spreadsheetml.template"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    {"potx", "application/vnd.openxmlformats-officedocument.presentationml.template"},
    {"pptm", "application/vnd.ms-powerpoint.presentation.macroEnabled.12"},
    {"vsd", "application/vnd.visio"},
    {"vsdx", "application/vnd.ms-visio.drawing"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"odg", "application/vnd.oasis.opendocument.graphics"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/x-wav"},
    {"ogg", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"wmv", "video/x-ms-wmv"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"webm", "video/webm"},
};

}  // namespace

// Writes the keys directly, not through add, so the extensions in kBuiltin must already be lower
// case and without a dot or lookups would miss them.
MimeTable::MimeTable() {
    for (const auto& [ext, type] : kBuiltin) types_[ext] = type;
}

// A file that cannot be opened is no error: the table then holds just the built-in types.
MimeTable MimeTable::from_file(const std::string& path) {
    MimeTable table;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        table.add_mime_types_text(text);
    }
    return table;
}

// Reads lines of a type followed by its extensions: "text/plain txt log # note" adds two entries
// and counts 2. The count is of extension words read, so repeated ones count again.
std::size_t MimeTable::add_mime_types_text(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without a line break ends at the end of the text; pos then lies one past it,
        // which ends the loop.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

        // Splitting at white space also drops the carriage return of a CRLF line, which would
        // otherwise stick to the last extension.
        std::istringstream words{std::string(line)};
        std::string type;
        // Skips blank lines and those that held only a comment.
        if (!(words >> type)) continue;
        std::string ext;
        while (words >> ext) {
            add(ext, type);
            ++count;
        }
    }
    return count;
}

// Drops one leading dot, so ".TXT" and "txt" are the same key. An empty extension or type is
// ignored, and a later entry replaces an earlier one.
void MimeTable::add(std::string ext, std::string type) {
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    if (ext.empty() || type.empty()) return;
    types_[lower_ascii(ext)] = std::move(type);
}

// Must normalise just as add does, or stored entries would not be found.
std::optional<std::string> MimeTable::type_for_extension(std::string_view ext) const {
    if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    if (ext.empty()) return std::nullopt;
    auto it = types_.find(lower_ascii(ext));
    if (it == types_.end()) return std::nullopt;
    return it->second;
}

// A path without an extension, such as "README", and one with an unknown extension both give
// CONTENT_TYPE_DEFAULT.
std::string MimeTable::guess_type(std::string_view path) const {
    auto type = type_for_extension(path_extension(path));
    return type ? *type : std::string(CONTENT_TYPE_DEFAULT);
}

// Gives the text after the last dot of the last component: "a.tar.gz" gives "gz". The directory is
// cut off first, so "/a.b/c" gives none, and "a." gives an empty text as well.
std::string path_extension(std::string_view path) {
    std::string_view name = path;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name = name.substr(slash + 1);
    // Leading dots belong to the name, not to an extension.
    std::size_t first = name.find_first_not_of('.');
    if (first == std::string_view::npos) return {};
    std::size_t dot = name.rfind('.');
    // For ".profile" the only dot is at 0 and the first other character at 1, so there is no
    // extension; ".a.txt" has its last dot at 2 and gives "txt".
    if (dot == std::string_view::npos || dot < first) return {};
    return std::string(name.substr(dot + 1));
}

const MimeTable& get_mime_table() {
    // The language makes this initialisation run once even when threads call together. Later
    // changes to the system file are not seen until the process restarts.
    static const MimeTable table = MimeTable::from_file(SYSTEM_MIME_TYPES_FILE);
    return table;
}

std::string guess_mime_type(std::string_view path) {
    return get_mime_table().guess_type(path);
}

}  // namespace quillet::api
