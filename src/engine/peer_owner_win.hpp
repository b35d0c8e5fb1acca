// The parts of the Windows peer-owner lookup that the tests reach directly: finding the peer's
// row in a TCP table, and the account of a process.
#pragma once
#include <winsock2.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "engine/peer_owner.hpp"

namespace quillet::peer::detail {

// The process owning the peer's end of the connection with ends `local` and `peer` (as
// getsockname and getpeername give them) in `table`, `size` bytes as GetExtendedTcpTable fills
// them for TCP_TABLE_OWNER_PID_ALL and `family` (AF_INET or AF_INET6); 0 when no row is the
// peer's. A row without an owner (a closed connection's remnant) is no row.
unsigned long owning_pid_in(const void* table, std::size_t size, int family,
                            const sockaddr_storage& local, const sockaddr_storage& peer);

// The Unix accounts owning this process's end (`ours`) and the peer's end (`peers`) of the
// connection with ends `local` and `peer`, in the text of the host kernel's socket table
// (/proc/net/tcp for AF_INET, /proc/net/tcp6 for AF_INET6), as wine shows it; each nullopt
// when no row has that end.
struct UnixEnds {
    std::optional<unsigned long> ours;
    std::optional<unsigned long> peers;
};
UnixEnds unix_owners_in(std::string_view table, int family, const sockaddr_storage& local,
                        const sockaddr_storage& peer);

// The account of process `pid` compared with this process's: `who` is its SID text.
PeerOwner owner_of_process(unsigned long pid);

}  // namespace quillet::peer::detail
