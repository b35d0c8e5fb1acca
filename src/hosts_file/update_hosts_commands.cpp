// The hosts-file commands of the program and of the stand-alone tool: the service's own entry.
#include <iostream>
#include <string_view>

#include "const/provisioned.hpp"
#include "hosts_file/update_hosts.hpp"

namespace quillet {

// The commands take names.front(), so the list must hold at least one name.
const HostsEntry QL_HOSTS_ENTRY{QL_HOSTS_ADDRESS, {provisioned::LOCAL_HOSTNAME}};

namespace {

const char* const kUsage = "usage: quillet-hosts [-h] [--add_quillet] [--rm_quillet]\n";
const char* const kHelp =
    "\n"
    "Manage platform etc/hosts file - only one parameter per call\n"
    "\n"
    "options:\n"
    "  -h, --help     show this help message and exit\n"
    "  --add_quillet  add the local service's host name to the hosts file\n"
    "  --rm_quillet   remove the local service's host name from the hosts file\n";

}  // namespace

// etc_hosts_path has already written its warning when it returns no path, so only the status is
// added here.
int add_ql_hosts_entry(std::ostream& err) {
    const auto path = etc_hosts_path(err);
    if (!path) return HOSTS_NO_FILE;
    return add_hosts_entry(*path, QL_HOSTS_ENTRY.names.front(), err);
}

int add_ql_hosts_entry() {
    return add_ql_hosts_entry(std::cerr);
}

// Removing a name that no address line carries leaves the file alone and returns HOSTS_OK.
int remove_ql_hosts_entry(std::ostream& err) {
    const auto path = etc_hosts_path(err);
    if (!path) return HOSTS_NO_FILE;
    return remove_hosts_entry(*path, QL_HOSTS_ENTRY.names.front(), err);
}

int remove_ql_hosts_entry() {
    return remove_ql_hosts_entry(std::cerr);
}

// Arguments are handled in order and the first help or unknown one ends the run: "-h --x" returns
// 0, "--x -h" returns 2. The hosts file is not touched until all have been accepted.
int hosts_tool_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    bool add = false, remove = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--add_quillet") {
            add = true;
        } else if (a == "--rm_quillet") {
            remove = true;
        } else if (a == "-h" || a == "--help") {
            out << kUsage << kHelp;
            return 0;
        } else {
            err << kUsage << "quillet-hosts: error: unrecognized arguments: " << a << std::endl;
            return 2;
        }
    }
    // Equal flags mean neither or both were given; repeating the same option still counts as one.
    if (add == remove) {
        err << kUsage << kHelp;
        return 1;
    }
    // The operation's status is passed on unchanged, so 1 and 2 can also mean HOSTS_NO_FILE and
    // HOSTS_READ_FAILED.
    return add ? add_ql_hosts_entry(err) : remove_ql_hosts_entry(err);
}

}  // namespace quillet
