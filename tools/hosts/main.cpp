// quillet-hosts: adds or removes the local service's host name in this machine's hosts file.
#include <iostream>

#include "hosts_file/update_hosts.hpp"

int main(int argc, char** argv) {
    return quillet::hosts_tool_main(argc, argv, std::cout, std::cerr);
}
