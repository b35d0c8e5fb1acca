// Names of the files and folders that edit tracking creates or recognises.
#pragma once

namespace quillet {

// The snapshot of an edited copy that an upload reads, made beside it for one upload.
inline constexpr const char* UPLOAD_COPY_FILENAME = "__ql_upload_copy";
// The note that the edit request writes beside the downloaded file, and its name when the edited
// file itself is called README.txt.
inline constexpr const char* README_FILENAME = "README.txt";
inline constexpr const char* ALT_README_FILENAME = "README_BROVAL.txt";
// The rescue folder's name inside the user's Desktop folder.
inline constexpr const char* FAILED_UPLOADS_FOLDER_NAME = "Broval Quillet Failed Uploads";

}  // namespace quillet
