// Cost of finding who owns the other end of an accepted loopback connection, per connection: the
// public call (socket diagnostics over netlink), each source on its own, and what a netlink
// socket of its own costs each call. The argument is the count of other open connections on the
// machine besides the one looked up: the netlink request names one socket, while /proc/net/tcp
// lists them all.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/net.hpp"
#include "engine/peer_owner.hpp"
#include "engine/peer_owner_linux.hpp"

using namespace quillet;

namespace {

net::Socket connect_to(int port) {
    net::Socket client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(static_cast<int>(client.get()), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        throw std::runtime_error("connect failed");
    return client;
}

net::Socket accept_from(net::SocketHandle listener) {
    net::Socket accepted;
    std::string remote;
    std::vector<net::PollEntry> entries{{listener, net::POLL_READ, 0}};
    while (net::poll(entries, 10000) > 0)
        if (net::accept_connection(listener, accepted, remote) == net::AcceptResult::Accepted)
            return accepted;
    throw std::runtime_error("accept failed");
}

// One connection to look up and `others` more, all of this process.
struct Connections {
    net::Socket listener;
    std::vector<net::Socket> ends;
    net::SocketHandle server = net::NO_SOCKET;

    explicit Connections(int others) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        int port = 0;
        listener = net::listen_tcp("127.0.0.1", 0, 1024, port);
        for (int i = 0; i <= others; ++i) {
            ends.push_back(connect_to(port));
            ends.push_back(accept_from(listener.get()));
        }
        server = ends.back().get();
    }
};

void run(benchmark::State& state, const std::function<peer::PeerOwner(net::SocketHandle)>& look) {
    Connections c(static_cast<int>(state.range(0)));
    if (look(c.server).verdict != peer::Verdict::same_user) state.SkipWithError("wrong verdict");
    for (auto _ : state) benchmark::DoNotOptimize(look(c.server));
    state.SetItemsProcessed(state.iterations());
}

void BM_OwnerOf(benchmark::State& state) {
    run(state, peer::owner_of);
}
void BM_Netlink(benchmark::State& state) {
    run(state, [](net::SocketHandle fd) {
        return peer::detail::owner_from(fd, peer::detail::Source::netlink);
    });
}
void BM_ProcNetTcp(benchmark::State& state) {
    run(state, [](net::SocketHandle fd) {
        return peer::detail::owner_from(fd, peer::detail::Source::proc);
    });
}
BENCHMARK(BM_OwnerOf)->Arg(0)->Arg(1000);
BENCHMARK(BM_Netlink)->Arg(0)->Arg(1000);
BENCHMARK(BM_ProcNetTcp)->Arg(0)->Arg(100)->Arg(1000);

// The part of a netlink lookup that a kept socket would save.
void BM_NetlinkSocketOpenClose(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd < 0) state.SkipWithError("no netlink socket");
        ::close(fd);
    }
}
BENCHMARK(BM_NetlinkSocketOpenClose);

}  // namespace

BENCHMARK_MAIN();
