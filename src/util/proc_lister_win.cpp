// Windows lists no processes: the open-file check opens the entries of each file's folder.
#include "util/proc_lister.hpp"

namespace quillet {

std::shared_ptr<OpenFileLister> make_default_open_file_lister() {
    return nullptr;
}

}  // namespace quillet
