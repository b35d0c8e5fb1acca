// The texts of the quit confirmation: its title, and the question with the files that quitting
// leaves behind (still open in an application, or holding changes not yet uploaded).
#pragma once
#include <string>
#include <vector>

namespace quillet {

// "<application name> Alert".
std::string quit_alert_title();

// The open-files alert with `open_files` (base names, UTF-8) one per line, or the bare question
// when the list is empty.
std::string quit_alert_text(const std::vector<std::string>& open_files);

}  // namespace quillet
