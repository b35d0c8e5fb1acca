// The open-file lister of macOS: the process information calls.
#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "util/proc_lister.hpp"

namespace quillet {

namespace {

// The open regular files of every process.
class LibprocOpenFileLister : public OpenFileLister {
  public:
    // Asks for the size first, then for the pids. A failed pid listing throws, while a process
    // that cannot be listed keeps its entry with `error` set. `keep` runs on the calling thread
    // alone.
    std::vector<ProcessOpenFiles> list_open_files(const PathFilter& keep) override {
        const int bytes = ::proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
        if (bytes <= 0) throw std::system_error(errno, std::generic_category(), "proc_listpids");
        // Room for processes started between the two calls.
        std::vector<pid_t> pids(static_cast<size_t>(bytes) / sizeof(pid_t) + 64);
        const int got = ::proc_listpids(PROC_ALL_PIDS, 0, pids.data(),
                                        static_cast<int>(pids.size() * sizeof(pid_t)));
        if (got <= 0) throw std::system_error(errno, std::generic_category(), "proc_listpids");
        // The call returns bytes, not a count: 2000 bytes of 4-byte pids leave 500 entries, and
        // the spare slots go.
        pids.resize(static_cast<size_t>(got) / sizeof(pid_t));

        std::vector<ProcessOpenFiles> result;
        for (pid_t pid : pids) {
            if (pid <= 0) continue;
            ProcessOpenFiles entry;
            entry.pid = pid;
            list_process(pid, keep, entry);
            result.push_back(std::move(entry));
        }
        return result;
    }

  private:
    static void list_process(pid_t pid, const PathFilter& keep, ProcessOpenFiles& out) {
        // Cleared first because a result of 0 may leave errno alone, and a stale value would be
        // recorded as this process's error. When errno stays 0, ESRCH stands in, which
        // is_skippable_process_error accepts.
        errno = 0;
        const int size = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
        if (size <= 0) {
            out.error = errno ? errno : ESRCH;
            return;
        }
        // Room for descriptors opened between the two calls.
        std::vector<proc_fdinfo> fds(static_cast<size_t>(size) / sizeof(proc_fdinfo) + 16);
        const int got = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(),
                                       static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
        if (got <= 0) {
            out.error = errno ? errno : ESRCH;
            return;
        }
        fds.resize(static_cast<size_t>(got) / sizeof(proc_fdinfo));
        for (const auto& fd : fds) {
            // Sockets, pipes and other descriptors that are no vnode have no path to ask for.
            if (fd.proc_fdtype != PROX_FDTYPE_VNODE) continue;
            vnode_fdinfowithpath info{};
            const int n =
                ::proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDVNODEPATHINFO, &info, sizeof(info));
            if (n < static_cast<int>(sizeof(info))) continue;  // closed meanwhile
            // The mode arrives with the path, so no stat is needed, and `keep` sees regular files
            // only.
            if ((info.pvip.vip_vi.vi_stat.vst_mode & S_IFMT) != S_IFREG) continue;
            // This view points into `info`, which ends with this turn of the loop; emplace_back
            // copies the text in time.
            std::string_view path(info.pvip.vip_path);
            if (keep && !keep(path)) continue;
            out.paths.emplace_back(path);
        }
    }
};

}  // namespace

std::shared_ptr<OpenFileLister> make_default_open_file_lister() {
    return std::make_shared<LibprocOpenFileLister>();
}

}  // namespace quillet
