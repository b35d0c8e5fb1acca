// Lists the files that running processes hold open: the facility behind open-file detection.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// The open regular files of one process, or the error that kept them from being listed.
struct ProcessOpenFiles {
    long pid = 0;
    std::vector<std::string> paths;
    int error = 0;  // errno value; 0 when `paths` is the process's listing
};

class OpenFileLister {
  public:
    // Decides from a path's text whether the caller wants it; a lister may skip the other paths
    // early (the caller still checks what it gets).
    using PathFilter = std::function<bool(std::string_view)>;

    virtual ~OpenFileLister() = default;
    // One entry per running process. `keep` may be called from several threads at once.
    virtual std::vector<ProcessOpenFiles> list_open_files(const PathFilter& keep) = 0;
};

// True for the errors of a process that ended meanwhile or may not be examined.
bool is_skippable_process_error(int error);

// Linux only (defined in the Linux back end): reads /proc/<pid>/fd of every process, the link
// text of each descriptor that names a regular file. Descriptors closed while they are read are
// left out. Many processes are shared among up to `workers` threads (0: one per core, at most 4).
class ProcOpenFileLister : public OpenFileLister {
  public:
    explicit ProcOpenFileLister(std::string proc_root = "/proc", unsigned workers = 0);
    std::vector<ProcessOpenFiles> list_open_files(const PathFilter& keep) override;

  private:
    std::string root_;
    unsigned workers_;
};

// The lister for this system, or null where the system needs none (Windows checks each file's
// folder directly).
std::shared_ptr<OpenFileLister> make_default_open_file_lister();

}  // namespace quillet
