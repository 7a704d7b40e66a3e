// TCP and UDP streams on the loopback interface; every wait is bounded.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <atomic>
#include <thread>

#include "stream_support.hpp"

namespace {
// Counts every call of connect in the whole process, from any thread. The retry test reads the
// difference around a single open, so no other thread may connect while that open runs.
std::atomic<int> connect_calls{0};
}

// Counts connection attempts; the work is done by the system call itself.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    // The count goes up before the call, so refused and failed attempts are counted as well.
    ++connect_calls;
    // Going to the system call directly, instead of calling connect, keeps this definition from
    // calling itself. The result, and errno on failure, come back unchanged.
    return static_cast<int>(syscall(SYS_connect, fd, address, length));
}

namespace {

using namespace tmio_test;

std::string tcp(const char* form, int port, const char* host = "127.0.0.1") {
    return std::string("tcp://") + form + "/" + std::to_string(port) + "/" + host;
}

// A serve stream on a free port and a client connected to it; the serve stream has accepted.
struct Pair {
    // Either pointer is nullptr when its open failed. A test that closes one end itself sets the
    // member to nullptr, so the destructor does not close that stream again.
    bufio_stream* server = nullptr;
    bufio_stream* client = nullptr;
    Pair() {
        // Port 0 lets the system choose a free port, which local_port then reads back from the
        // socket.
        server = bufio_open("tcp://serve/0/127.0.0.1", "r", 0, 0, nullptr);
        if (!server) return;
        int port = local_port(bufio_fileno(server));
        // A time limit of 0 makes a single connection attempt, which is enough because the serve
        // socket is already listening.
        client = bufio_open(tcp("connect", port).c_str(), "w", 0, 0, nullptr);
        // A greeting, so that the accepting wait finds data at once.
        char greeting = 0;
        // Each step must succeed in turn. The flushed byte lets the server's wait accept the
        // connection and report data, and reading it back leaves the server's input empty for the
        // test. A failure is only recorded and the constructor still returns, so tests assert both
        // pointers before using them.
        if (bufio_write(client, "+", 1) != 1 || bufio_flush(client) != 0 || bufio_wait(server, 60000) != 1 ||
            bufio_read(server, &greeting, 1) != 1)
            ADD_FAILURE() << "no connection";
    }
    // Copying would let two destructors close the same streams.
    Pair(const Pair&) = delete;
    ~Pair() {
        bufio_close(server);
        bufio_close(client);
    }
};

TEST(BufioSocket, ServeAcceptsInWaitAndCarriesBytesBothWays) {
    bufio_stream* server = bufio_open("tcp://serve/0/", "r", 0, 0, nullptr);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(bufio_type(server), BUFIO_TYPE_SERVE);
    // bufio_timeout returns the limit in force before the call; -1 means no limit.
    EXPECT_EQ(bufio_timeout(server, -1), -1) << "sockets start without a time limit";
    char out[16] = {};
    // Before any client connects, the serve stream moves no data: reads and writes take 0 bytes,
    // flush succeeds, and a zero wait reports nothing ready.
    EXPECT_EQ(bufio_read(server, out, 4), 0u);
    EXPECT_EQ(bufio_write(server, "x", 1), 0u);
    EXPECT_EQ(bufio_flush(server), 0);
    EXPECT_EQ(bufio_wait(server, 0), 0) << "nobody connected yet";

    int port = local_port(bufio_fileno(server));
    bufio_stream* client = bufio_open(tcp("connect", port).c_str(), "r", 0, 0, nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(bufio_type(client), BUFIO_TYPE_SOCKET);
    // Opening the client socket has left SIGPIPE ignored, so writing to a vanished peer yields an
    // error instead of ending the process.
    struct sigaction pipe_action {};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);

    EXPECT_EQ(bufio_write(client, "ping", 4), 4u);
    EXPECT_EQ(bufio_flush(client), 0);
    // A wait on a serve stream accepts the pending connection; from then on the stream is a plain
    // socket to the accepted peer.
    EXPECT_EQ(bufio_wait(server, 60000), 1);
    EXPECT_EQ(bufio_type(server), BUFIO_TYPE_SOCKET);
    EXPECT_EQ(bufio_read(server, out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "ping");
    EXPECT_EQ(bufio_write(server, "pong", 4), 4u);
    EXPECT_EQ(bufio_flush(server), 0);
    // The client started without a limit. 60 s bounds the read of the reply, so a lost reply fails
    // the test instead of hanging it.
    bufio_timeout(client, 60000);
    EXPECT_EQ(bufio_read(client, out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "pong");
    EXPECT_EQ(bufio_close(client), 0);
    EXPECT_EQ(bufio_close(server), 0);
}

TEST(BufioSocket, AClosedPeerIsEndOfData) {
    // One pass notices the end with a read, the other with a wait first.
    for (bool by_wait : {false, true}) {
        Pair pair;
        ASSERT_TRUE(pair.server && pair.client);
        EXPECT_EQ(bufio_write(pair.client, "last", 4), 4u);
        // After the close, the server must still receive the four bytes, followed by the end of
        // the connection.
        EXPECT_EQ(bufio_close(pair.client), 0);
        pair.client = nullptr;
        // With a 30 s limit, a missed end would only show as a late return, which the elapsed-time
        // check catches.
        bufio_timeout(pair.server, 30000);
        char out[8] = {};
        auto start = std::chrono::steady_clock::now();
        if (by_wait) {
            EXPECT_EQ(bufio_wait(pair.server, 30000), 1);
            EXPECT_EQ(bufio_read(pair.server, out, 4), 4u);
            errno = ETIMEDOUT;  // whatever an earlier call left must not decide
            // At the end of the data, the wait returns 0 rather than reporting a time-out.
            EXPECT_EQ(bufio_wait(pair.server, 30000), 0);
        } else {
            // Asking for 8 bytes gets the 4 that exist; the end of the data ends the read, not the
            // time limit.
            EXPECT_EQ(bufio_read(pair.server, out, 8), 4u);
        }
        EXPECT_LT(elapsed_ms(start), 10000) << "the end is reported at once, not at the time-out";
        EXPECT_EQ(std::string(out, 4), "last");
        EXPECT_EQ(bufio_status(pair.server), BUFIO_STATUS_EOF) << (by_wait ? "wait" : "read");
    }
}

TEST(BufioSocket, WritingToAClosedPeerFailsWithoutEndingTheProcess) {
    Pair pair;
    ASSERT_TRUE(pair.server && pair.client);
    // With the server side closed, the client's writes meet a connection the peer has dropped.
    bufio_close(pair.server);
    pair.server = nullptr;
    // Bounds how long a write may wait for room in the socket buffer.
    bufio_timeout(pair.client, 60000);
    // Each write offers 1 MiB; with at most 20 writes, the loop offers 20 MiB in all.
    std::string big(1 << 20, 'z');
    size_t accepted = 0;
    // The first bytes may go out before the peer's reset comes back; the next write fails, or, once the
    // socket's buffer is full, the reset ends the writer's wait for room.
    for (int i = 0; i < 20 && bufio_status(pair.client) == 0; ++i)
        accepted += bufio_write(pair.client, big.data(), big.size());
    // A negative status shows the failure was seen. Reaching this line at all shows SIGPIPE did
    // not end the process.
    EXPECT_LT(bufio_status(pair.client), 0);
    // Fewer bytes were taken than were offered over the 20 writes.
    EXPECT_LT(accepted, 20 * big.size());
}

// Which opens leave SIGPIPE's action at "ignore", each in a child whose action is the default just before
// the call: every open of a socket address, also one whose connection then fails, and the accept of a serve
// stream; files, memory blocks and the standard streams leave the action alone.
TEST(BufioSocket, SocketOpensAndAcceptsIgnoreSigpipeForGood) {
    Listener listener;
    // A loopback port with no listener; connects to it are refused.
    const int refused = closed_port();
    TempDir dir;
    const std::string plain = dir.write("plain", "x").string();
    // Restores the default action, so only the call made after it can have set "ignore".
    auto reset = [] { signal(SIGPIPE, SIG_DFL); };
    struct Case {
        const char* name;
        std::function<void(ChildCheck&)> body;  // calls `reset` right before the call that counts
        bool ignored;
    };
    const std::vector<Case> cases = {
        {"tcp connect",
         [&](ChildCheck& check) {
             reset();
             bufio_stream* stream = bufio_open(tcp("connect", listener.port).c_str(), "w", 0, 0, nullptr);
             check.that(stream != nullptr, "open");
             bufio_close(stream);
         },
         true},
        {"tcp connect refused",
         [&](ChildCheck& check) {
             reset();
             // Even an open whose connection is refused must leave the action at "ignore".
             check.equal(bufio_open(tcp("connect", refused).c_str(), "w", 0, 0, nullptr), nullptr, "open fails");
         },
         true},
        {"tcp connect to a port that does not fit",
         [&](ChildCheck& check) {
             reset();
             // 65536 is past the 16-bit port range, so the open fails at the address.
             check.equal(bufio_open("tcp://connect/65536/127.0.0.1", "w", 0, 0, nullptr), nullptr, "open fails");
         },
         true},
        {"tcp connect to no such host",
         [&](ChildCheck& check) {
             reset();
             // Longer than any host name: refused without a look-up on the network.
             const std::string host(2000, 'h');
             check.equal(bufio_open(tcp("connect", refused, host.c_str()).c_str(), "w", 0, 0, nullptr), nullptr,
                         "open fails");
         },
         true},
        {"tcp listen that times out",
         [&](ChildCheck& check) {
             reset();
             // A 1 ms listen on a port nobody connects to ends in the listen time-out.
             check.equal(bufio_open(tcp("listen", refused).c_str(), "r", 1, 0, nullptr), nullptr, "open fails");
         },
         true},
        {"tcp serve",
         [&](ChildCheck& check) {
             reset();
             bufio_stream* stream = bufio_open("tcp://serve/0/127.0.0.1", "r", 0, 0, nullptr);
             check.that(stream != nullptr, "open");
             bufio_close(stream);
         },
         true},
        {"udp connect",
         [&](ChildCheck& check) {
             reset();
             // Connecting a UDP socket sends nothing, so this open succeeds although nothing
             // listens on the port.
             bufio_stream* stream = bufio_open(("udp://connect/" + std::to_string(refused) + "/127.0.0.1").c_str(),
                                               "w", 0, 0, nullptr);
             check.that(stream != nullptr, "open");
             bufio_close(stream);
         },
         true},
        {"accept of a serve stream",
         [&](ChildCheck& check) {
             // The serve stream and the raw connection are made before reset, so only the accept
             // inside bufio_wait can set the action.
             bufio_stream* server = bufio_open("tcp://serve/0/127.0.0.1", "r", 0, 0, nullptr);
             int client = socket(AF_INET, SOCK_STREAM, 0);
             sockaddr_in address{};
             address.sin_family = AF_INET;
             address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             address.sin_port = htons(static_cast<uint16_t>(local_port(bufio_fileno(server))));
             // This connect goes through the counting wrapper defined at the top of the file.
             check.equal(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0, "connect");
             // The byte gives the wait data to report once it has accepted.
             check.equal(write(client, "+", 1), ssize_t{1}, "greeting");
             reset();
             check.equal(bufio_wait(server, 60000), 1, "accepted");
             check.equal(bufio_type(server), BUFIO_TYPE_SOCKET, "connected");
             bufio_close(server);
             close(client);
         },
         true},
        {"file",
         [&](ChildCheck& check) {
             reset();
             bufio_stream* stream = bufio_open(plain.c_str(), "r", 0, 0, nullptr);
             check.that(stream != nullptr, "open");
             bufio_close(stream);
         },
         false},
        {"memory block",
         [&](ChildCheck& check) {
             char block[4] = {};
             reset();
             // mem_address turns the four-byte array into a memory-block address for bufio_open.
             bufio_stream* stream = bufio_open(mem_address(block, sizeof block).c_str(), "w", 0, 0, nullptr);
             check.that(stream != nullptr, "open");
             bufio_close(stream);
         },
         false},
        {"standard output",
         [&](ChildCheck& check) {
             reset();
             // "-" with mode "w" opens standard output.
             bufio_stream* stream = bufio_open("-", "w", 0, 0, nullptr);
             check.that(stream != nullptr, "open");
             bufio_close(stream);
         },
         false},
    };
    for (const Case& c : cases) {
        // Each case runs in its own child process, so an action it leaves behind cannot reach the
        // next case or the test process. The child returns its failure text, which is empty when
        // every check held.
        std::string failures = run_in_child([&] {
            ChildCheck check;
            c.body(check);
            struct sigaction action {};
            sigaction(SIGPIPE, nullptr, &action);
            check.equal(action.sa_handler, c.ignored ? SIG_IGN : SIG_DFL, "SIGPIPE's action");
            return check.failures;
        });
        EXPECT_EQ(failures, "") << c.name;
    }
}

TEST(BufioSocket, ListenAcceptsDuringTheOpenAndReportsWithALabel) {
    // A free port that nobody listens on yet.
    int port = closed_port();
    std::thread connector([port] {
        // The connector may start before the listen socket exists; its 60 s limit makes it retry
        // until the open below is listening.
        bufio_stream* client = bufio_open(tcp("connect", port).c_str(), "w", 60000, 0, nullptr);
        if (client) {
            bufio_write(client, "hi", 2);
            bufio_close(client);
        }
    });
    bufio_stream* server = nullptr;
    std::string said = captured_stderr([&] {
        // A listen open blocks until a peer connects, so the accept happens inside the open. The
        // label "L" starts every line it writes to standard error.
        server = bufio_open(tcp("listen", port).c_str(), "r", 60000, 0, "L");
    });
    connector.join();
    ASSERT_NE(server, nullptr);
    std::string p = std::to_string(port);
    // Only the waiting line and the start of the next line are fixed. The rest of that line is not
    // compared, and the peer line may come anywhere after it.
    std::string prefix = "L: server waiting for connections 127.0.0.1:" + p + "\nL: connection established 127.0.0.1:";
    EXPECT_EQ(said.substr(0, prefix.size()), prefix);
    EXPECT_NE(said.find("\nL: connection established, peer 127.0.0.1:" + p + "\n"), std::string::npos) << said;
    // Bounds the read of "hi" instead of letting it wait forever.
    bufio_timeout(server, 60000);
    char out[2];
    EXPECT_EQ(bufio_read(server, out, 2), 2u);
    EXPECT_EQ(bufio_close(server), 0);
}

// The line names the address the socket is bound to: an empty host is any address.
TEST(BufioSocket, AServerOnPortZeroNamesThePortTheSystemPicked) {
    // Each pair is the host given and the address the output must name: a literal address, a name
    // that resolves to loopback, and an empty host bound to every address.
    for (auto [host, bound] : {std::pair{"127.0.0.1", "127.0.0.1"}, {"localhost", "127.0.0.1"}, {"", "0.0.0.0"}}) {
        SCOPED_TRACE(host);
        bufio_stream* server = nullptr;
        std::string said = captured_stderr(
            [&] { server = bufio_open((std::string("tcp://serve/0/") + host).c_str(), "r", 0, 0, "S"); });
        ASSERT_NE(server, nullptr);
        const int port = local_port(bufio_fileno(server));
        EXPECT_NE(port, 0);
        // The line must name the port the system chose, not 0.
        EXPECT_EQ(said, "S: server waiting for connections " + std::string(bound) + ":" + std::to_string(port) + "\n");
        bufio_stream* client = bufio_open(tcp("connect", port).c_str(), "w", 0, 0, nullptr);
        EXPECT_NE(client, nullptr) << "the port named is the one that listens";
        bufio_close(client);
        bufio_close(server);
    }
}

TEST(BufioSocket, ListenTimesOutAndLeavesThePortFree) {
    int port = closed_port();
    auto start = std::chrono::steady_clock::now();
    std::string said = captured_stderr([&] {
        // A 30 ms listen with nobody connecting must fail.
        EXPECT_EQ(bufio_open(tcp("listen", port).c_str(), "r", 30, 0, "L"), nullptr);
    });
    EXPECT_GE(elapsed_ms(start), 95) << "30 ms count as 100";
    EXPECT_EQ(said, "L: server waiting for connections 127.0.0.1:" + std::to_string(port) + "\nL: listen timeout\n");
    // The port can be bound again after the time-out, so the failed listen released its socket.
    bufio_stream* again = bufio_open(tcp("serve", port).c_str(), "r", 0, 0, nullptr);
    EXPECT_NE(again, nullptr);
    // A second serve on the same port fails with "address in use", which shows the first serve
    // really holds the port.
    said = captured_stderr([&] { EXPECT_EQ(bufio_open(tcp("serve", port).c_str(), "r", 0, 0, "S"), nullptr); });
    EXPECT_EQ(said, std::string("S: bind failed ... ") + std::strerror(EADDRINUSE) + "\n");
    bufio_close(again);
}

TEST(BufioSocket, ConnectRetriesEveryFiftyMillisecondsWithinTheTimeout) {
    int port = closed_port();
    struct Case {
        int timeout;
        int attempts;
    };
    // Each case is a limit in ms and the number of connects expected. The table fits an attempt at
    // every 50 ms step not past the limit, with a positive limit below 100 counting as 100. So 170
    // gives attempts at 0, 50, 100 and 150; 30, 100 and 120 each give three; and 0 gives one.
    for (Case c : {Case{0, 1}, Case{30, 3}, Case{100, 3}, Case{120, 3}, Case{170, 4}}) {
        auto start = std::chrono::steady_clock::now();
        // connect_calls counts across the whole process, so the difference isolates this open.
        int before = connect_calls;
        std::string said = captured_stderr([&] {
            EXPECT_EQ(bufio_open(tcp("connect", port).c_str(), "r", c.timeout, 0, "C"), nullptr);
        });
        EXPECT_EQ(connect_calls - before, c.attempts) << c.timeout;
        // One 50 ms sleep between two attempts.
        EXPECT_GE(elapsed_ms(start), 50.0 * (c.attempts - 1)) << c.timeout;
        EXPECT_EQ(said, "C: connecting to 127.0.0.1:" + std::to_string(port) + "\nC: connect timeout / " +
                            std::strerror(ECONNREFUSED) + "\n");
    }
    // Without a limit it keeps trying until a server appears.
    auto start = std::chrono::steady_clock::now();
    // The server appears only after 150 ms, so by then the client has already been refused several
    // times.
    std::thread late_server([port] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        bufio_stream* server = bufio_open(tcp("serve", port).c_str(), "r", 0, 0, nullptr);
        bufio_wait(server, 60000);
        bufio_close(server);
    });
    // A limit of -1 means no limit: the open keeps retrying until the late server listens.
    bufio_stream* client = bufio_open(tcp("connect", port).c_str(), "r", -1, 0, nullptr);
    EXPECT_NE(client, nullptr);
    EXPECT_GE(elapsed_ms(start), 150);
    bufio_close(client);  // the server's wait ends with the end of the data
    late_server.join();
}

TEST(BufioSocket, PortsThatDoNotFitAndOversizedHostsFailTheOpen) {
    Listener listener;
    // The first address is the listener's port plus 65536, which would reach the listener if the
    // port were cut to 16 bits. The others are negative, far past any integer, above the range for
    // UDP, just past the range, and a serve address just past the range.
    for (const std::string& address : std::vector<std::string>{
             tcp("connect", listener.port + 65536), "tcp://connect/-1/127.0.0.1",
             "tcp://connect/99999999999999999999999/127.0.0.1", "udp://connect/70000/127.0.0.1",
             "tcp://connect/65536/127.0.0.1", "tcp://serve/65536/"}) {
        std::string said = captured_stderr([&] {
            EXPECT_EQ(bufio_open(address.c_str(), "w", 0, 0, "P"), nullptr) << address;
        });
        // Each refusal prints one line that includes the whole address.
        EXPECT_EQ(said, "P: invalid port " + address + "\n");
    }
    // Waiting 100 ms on the listener finds no connection, so none of the opens reached it.
    EXPECT_EQ(listener.accept_one(100), -1) << "no connection under a wrapped port";
    // The largest port is one.
    std::string said =
        captured_stderr([&] { bufio_close(bufio_open("tcp://connect/65535/127.0.0.1", "w", 0, 0, "P")); });
    EXPECT_TRUE(said.starts_with("P: connecting to 127.0.0.1:65535\n")) << said;

    // Longer than any host name: cut to 1024 characters, refused without a look-up on the network.
    std::string host(2000, 'h');
    said = captured_stderr([&] {
        // The port is a real listener's, so only the host can make this open fail.
        EXPECT_EQ(bufio_open(tcp("connect", listener.port, host.c_str()).c_str(), "w", 0, 0, "H"), nullptr);
    });
    EXPECT_EQ(said, "H: no such host " + host.substr(0, 1024) + "\n");
}

TEST(BufioSocket, AddressesWithoutAPortArePaths) {
    // "tcp://connect/x" has no port: it is a relative path, and no such file exists.
    EXPECT_EQ(bufio_open("tcp://connect/x", "r", 0, 0, nullptr), nullptr);
    std::string said = captured_stderr([] { bufio_open("mem://nothing", "r", 0, 0, "M"); });
    EXPECT_EQ(said, std::string("M: stat failed -- ") + std::strerror(ENOENT) + "\n");
}

TEST(BufioSocket, UdpSendsAndReceivesDatagrams) {
    int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the system pick the receiver's port.
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int port = local_port(receiver);
    bufio_stream* stream = bufio_open(("udp://connect/" + std::to_string(port) + "/127.0.0.1").c_str(), "w", 0, 0,
                                      nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(bufio_type(stream), BUFIO_TYPE_SOCKET);
    EXPECT_EQ(bufio_write(stream, "datagram", 8), 8u);
    EXPECT_EQ(bufio_flush(stream), 0);
    char out[16] = {};
    // poll bounds the wait, so a lost datagram fails the test instead of blocking recv.
    pollfd poller{receiver, POLLIN, 0};
    ASSERT_EQ(poll(&poller, 1, 60000), 1);
    EXPECT_EQ(recv(receiver, out, sizeof out, 0), 8);
    EXPECT_EQ(std::string(out, 8), "datagram");

    // The same address struct, now carrying the stream's own local port, sends the reply back to
    // the stream.
    address.sin_port = htons(static_cast<uint16_t>(local_port(bufio_fileno(stream))));
    ASSERT_EQ(sendto(receiver, "reply", 5, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 5);
    // A waiting datagram counts as data ready.
    EXPECT_EQ(bufio_wait(stream, 60000), 1);
    EXPECT_EQ(bufio_read(stream, out, 5), 5u);
    EXPECT_EQ(std::string(out, 5), "reply");
    EXPECT_EQ(bufio_close(stream), 0);
    close(receiver);
}

TEST(BufioSocket, AFailedAcceptClosesNothingTwice) {
    // Out of descriptors, the accept fails after the listening socket was closed; its number goes to the
    // next file opened, which the stream must then leave alone.
    std::string failures = run_in_child([] {
        ChildCheck check;
        bufio_stream* server = bufio_open("tcp://serve/0/127.0.0.1", "r", 0, 0, nullptr);
        int listening = bufio_fileno(server);
        int client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(local_port(listening)));
        check.equal(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0, "connect");
        // dup returns the lowest free descriptor number. Closing it at once leaves that number
        // free and every lower number in use.
        int lowest_free = dup(0);
        close(lowest_free);
        rlimit limits{};
        getrlimit(RLIMIT_NOFILE, &limits);
        rlimit none = limits;
        // A limit equal to that number allows no new descriptor, because every number below it is
        // taken, so the accept inside the wait must fail.
        none.rlim_cur = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &none);
        check.equal(bufio_wait(server, 5000), -1, "failed accept");
        check.equal(bufio_status(server), -1, "status");
        // The failed accept leaves the stream a serve stream, with an error status.
        check.equal(bufio_type(server), BUFIO_TYPE_SERVE, "still a serve stream");
        setrlimit(RLIMIT_NOFILE, &limits);
        // open takes the lowest free number, which matches the listening socket's old number only
        // if the stream has closed that socket.
        int reused = open("/dev/null", O_RDONLY);
        check.equal(reused, listening, "number reused");
        // The stream has no listening socket left to wait on.
        check.equal(bufio_wait(server, 0), -1, "no listening socket left");
        check.equal(bufio_close(server), 0, "close");
        // Closing the stream must not close the descriptor that now belongs to /dev/null.
        check.that(fcntl(reused, F_GETFD) != -1, "the reused descriptor stays open");
        return check.failures;
    });
    EXPECT_EQ(failures, "");
}

}  // namespace
