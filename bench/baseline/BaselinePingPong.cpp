// karvex-baseline-pingpong [ROUNDS]: one byte sent over a 127.0.0.1 TCP connection and echoed back
// by a second thread, ROUNDS times (default 20000). Prints "round_trip_ns median=N min=N max=N".

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* AWhat)
{
    std::perror(AWhat);
    std::exit(1);
}

void NoDelay(int AFd)
{
    const int on = 1;
    // TCP_NODELAY stops one-byte writes from being held back to be merged with later ones, so each
    // ping leaves at once; a failure here is ignored.
    setsockopt(AFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace

int main(int argc, char** argv)
{
    // atoi yields 0 for text that is not a number, so a bad argument ends with status 2 before any
    // socket is opened.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (rounds <= 0)
        return 2;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so bind picks a free one; getsockname writes it back into address
    // for the connect below.
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        listen(listener, 1) ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length))
        Fail("listen");
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address))
        Fail("connect");
    // The connect above completes against the backlog of one before this accept, which lets one
    // thread set up both ends.
    const int server = accept(listener, nullptr, nullptr);
    if (server < 0)
        Fail("accept");
    NoDelay(client);
    NoDelay(server);

    std::thread echo([server] {
        char byte;
        while (read(server, &byte, 1) == 1)
            if (write(server, &byte, 1) != 1)
                break;
    });
    std::vector<long long> times(static_cast<std::size_t>(rounds));
    char byte = 'p';
    for (auto& time : times) {
        const auto start = std::chrono::steady_clock::now();
        if (write(client, &byte, 1) != 1 || read(client, &byte, 1) != 1)
            Fail("ping");
        time = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
    }
    // Closing the write side makes the echo thread's read return 0, so the join below does not
    // block.
    shutdown(client, SHUT_WR);
    echo.join();
    close(client);
    close(server);
    close(listener);
    std::sort(times.begin(), times.end());
    // Index size / 2 is the upper middle for even counts; for 20000 rounds it is sorted entry
    // 10000.
    std::printf("round_trip_ns median=%lld min=%lld max=%lld\n", times[times.size() / 2],
                times.front(), times.back());
    return 0;
}
