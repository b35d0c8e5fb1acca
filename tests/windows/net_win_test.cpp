// The Winsock back end of the connection engine for real: the loop-back wake-up pair, the
// exclusive listening socket, non-blocking accept, reads and writes, and poll's event bits.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/net.hpp"

namespace net = quillet::net;

namespace {

// Polls one socket for `events` without waiting; the bits that are ready.
short ready(net::SocketHandle socket, short events, int timeout_ms = 0) {
    // A timeout of 0 takes a snapshot, which suits checks that nothing is pending. A caller that
    // expects an event passes a limit instead, giving it time to arrive while a passing run ends
    // as soon as it does.
    std::vector<net::PollEntry> entries{{socket, events, 0}};
    EXPECT_GE(net::poll(entries, timeout_ms), 0) << net::last_error_text();
    return entries[0].revents;
}

// A plain blocking client connected to 127.0.0.1:`port`.
net::Socket connect_to(int port) {
    // Made with plain Winsock calls so that the socket stays blocking: the tests' recv on it then
    // waits for data.
    net::Socket s(static_cast<net::SocketHandle>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<u_short>(port));
    // The system completes the connection from the listener's backlog, so this returns before
    // anyone accepts and one thread can play both ends. EXPECT, because ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_EQ(::connect(static_cast<SOCKET>(s.get()), reinterpret_cast<sockaddr*>(&to), sizeof to),
              0);
    return s;
}

TEST(Waker, ReadableOnlyBetweenASignalAndTheDrain) {
    net::Waker waker;
    EXPECT_EQ(ready(waker.read_side(), net::POLL_READ), 0);
    waker.signal();
    EXPECT_EQ(ready(waker.read_side(), net::POLL_READ, 1000), net::POLL_READ);
    waker.drain();
    EXPECT_EQ(ready(waker.read_side(), net::POLL_READ), 0);
}

TEST(Waker, SignalsFromManyThreadsCoalesceAndOneDrainClearsThem) {
    net::Waker waker;
    std::vector<std::thread> threads;
    // 8 threads of 200 signals make 1600 with no drain in between, so signal must not get stuck
    // while nobody reads.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&waker] {
            for (int i = 0; i < 200; ++i) waker.signal();
        });
    // All signals must be given before the drain; a later one would make the read side ready again
    // and fail the last check.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ready(waker.read_side(), net::POLL_READ, 1000), net::POLL_READ);
    waker.drain();
    EXPECT_EQ(ready(waker.read_side(), net::POLL_READ), 0);
}

TEST(Waker, WakesAThreadWaitingInPoll) {
    net::Waker waker;
    // The signal may come before poll is entered or during the wait; both orders must end it.
    std::thread signaller([&waker] { waker.signal(); });
    // Without the signal this would wait ten seconds and report nothing.
    EXPECT_EQ(ready(waker.read_side(), net::POLL_READ, 10000), net::POLL_READ);
    signaller.join();
}

TEST(Listen, ThePortIsExclusiveWhileListening) {
    int port = 0;
    // Port 0 lets the system choose a free port, which comes back in port, so parallel runs do not
    // collide.
    net::Socket first = net::listen_tcp("127.0.0.1", 0, 16, port);
    ASSERT_TRUE(first);
    ASSERT_GT(port, 0);
    int again = 0;
    try {
        // Only the exception matters here; FAIL is reached when none is thrown and leaves the
        // test.
        net::listen_tcp("127.0.0.1", port, 16, again);
        FAIL() << "a second socket listens on the same port";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Port " + std::to_string(port) + " not free on 127.0.0.1");
    }
    first.reset();
    net::Socket after = net::listen_tcp("127.0.0.1", port, 16, again);  // free again at once
    EXPECT_TRUE(after);
    EXPECT_EQ(again, port);
}

TEST(Listen, AnAddressThatIsNotNumericIsRefused) {
    int port = 0;
    EXPECT_THROW(net::listen_tcp("not an address", 0, 16, port), std::runtime_error);
}

TEST(Connection, AcceptReadWriteAndTheEndOfTheStream) {
    int port = 0;
    net::Socket listener = net::listen_tcp("127.0.0.1", 0, 16, port);
    net::Socket conn;
    std::string remote;
    // No client exists yet: a blocking accept would hang the test here.
    EXPECT_EQ(net::accept_connection(listener.get(), conn, remote), net::AcceptResult::Empty);

    net::Socket client = connect_to(port);
    // Waiting for readiness first lets the next line demand Accepted without a retry loop.
    ASSERT_EQ(ready(listener.get(), net::POLL_READ, 5000), net::POLL_READ);
    ASSERT_EQ(net::accept_connection(listener.get(), conn, remote), net::AcceptResult::Accepted);
    EXPECT_EQ(remote, "127.0.0.1");

    char buf[64];
    EXPECT_EQ(net::receive(conn.get(), buf, sizeof buf), net::IO_WOULD_BLOCK);  // non-blocking
    EXPECT_EQ(ready(conn.get(), net::POLL_WRITE), net::POLL_WRITE);

    const std::string hello = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(
        ::send(static_cast<SOCKET>(client.get()), hello.data(), static_cast<int>(hello.size()), 0),
        static_cast<int>(hello.size()));
    ASSERT_TRUE(ready(conn.get(), net::POLL_READ, 5000) & net::POLL_READ);
    std::string got;
    // TCP keeps no message borders, so the 18 bytes may take more than one receive.
    while (got.size() < hello.size()) {
        const auto n = net::receive(conn.get(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, hello);

    EXPECT_EQ(net::send(conn.get(), "ok", 2), 2);
    // Ends our sending direction only: the client reads the 2 bytes, then 0, while conn can still
    // receive the client's end below.
    net::shutdown_send(conn.get());
    char reply[8];
    EXPECT_EQ(::recv(static_cast<SOCKET>(client.get()), reply, sizeof reply, 0), 2);
    EXPECT_EQ(::recv(static_cast<SOCKET>(client.get()), reply, sizeof reply, 0), 0);  // our end

    client.reset();
    // Any event bit will do, since a closed peer may be reported as a hang-up as well as readable.
    ASSERT_NE(ready(conn.get(), net::POLL_READ, 5000), 0);
    EXPECT_EQ(net::receive(conn.get(), buf, sizeof buf), 0);  // the client's end
}

TEST(Poll, SkippedEntriesStayQuietAndTheOthersAreReported) {
    net::Waker waker;
    waker.signal();
    std::vector<net::PollEntry> entries{{net::NO_SOCKET, net::POLL_READ, 0},
                                        {waker.read_side(), net::POLL_READ, 0}};
    // The result counts the ready entries, 1 of 2, and each entry keeps its place in the list.
    EXPECT_EQ(net::poll(entries, 1000), 1);
    EXPECT_EQ(entries[0].revents, 0);
    EXPECT_EQ(entries[1].revents, net::POLL_READ);
}

}  // namespace
