// karvex-flood-peer: the server side of one client session that floods the client on request,
// for bench/flood/flood.py. Listens on a free loopback port (first output line "listening on
// PORT"), takes one connection, serves the greeting, the key handshake and the login with the
// pre-shared key and greeting given, then reads requests from its input, one a line:
//
//   joblist COUNT [TIMES]      TIMES print job lists (1006) of COUNT ids each
//   customize BYTES [TIMES]    TIMES customizations (1007) whose logo is a 24-bit Windows bitmap of
//                              about BYTES bytes
//   messages COUNT             COUNT accept-or-decline messages (1002), jobs 1 to COUNT
//   jobcode JOB                one print code (1011)
//   quit
//
// After each request one line "sent REQUEST at SECONDS" (the monotonic clock, as Python's
// time.monotonic reads it). What the client sends is read and counted on a thread of its own,
// so that the client never waits for the peer to read.

#include "KarvexTestPeer.h"
#include "TestPayload.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using TBytes = std::vector<std::uint8_t>;

TAESDataBlock HexBlock(const std::string& AText)
{
    TAESDataBlock block{};
    for (std::size_t i = 0; i < block.size() && 2 * i + 1 < AText.size(); ++i)
        block[i] = static_cast<std::uint8_t>(std::stoi(AText.substr(2 * i, 2), nullptr, 16));
    return block;
}

TKarvexTestPeer::TGreeting HexGreeting(const std::string& AText)
{
    TKarvexTestPeer::TGreeting greeting{};
    for (std::size_t i = 0; i < greeting.size() && 2 * i + 1 < AText.size(); ++i)
        greeting[i] = static_cast<std::uint8_t>(std::stoi(AText.substr(2 * i, 2), nullptr, 16));
    return greeting;
}

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Put16(TBytes& ABytes, std::uint16_t AValue)
{
    ABytes.push_back(static_cast<std::uint8_t>(AValue));
    ABytes.push_back(static_cast<std::uint8_t>(AValue >> 8));
}

void Put32(TBytes& ABytes, std::uint32_t AValue)
{
    for (int shift = 0; shift < 32; shift += 8)
        ABytes.push_back(static_cast<std::uint8_t>(AValue >> shift));
}

// A square 24-bit bitmap of about ABytes bytes, striped so that it is no single colour.
TBytes Bitmap(std::size_t ABytes)
{
    const auto side =
        static_cast<std::uint32_t>(std::max(1.0, std::sqrt(static_cast<double>(ABytes) / 3.0)));
    const std::uint32_t row = (side * 3 + 3) / 4 * 4;
    TBytes bmp;
    bmp.reserve(54 + static_cast<std::size_t>(row) * side);
    bmp.push_back('B');
    bmp.push_back('M');
    Put32(bmp, 54 + row * side);
    Put32(bmp, 0);
    Put32(bmp, 54);
    Put32(bmp, 40);
    Put32(bmp, side);
    Put32(bmp, side);
    Put16(bmp, 1);
    Put16(bmp, 24);
    Put32(bmp, 0);
    Put32(bmp, row * side);
    Put32(bmp, 2835);
    Put32(bmp, 2835);
    Put32(bmp, 0);
    Put32(bmp, 0);
    for (std::uint32_t y = 0; y < side; ++y)
        for (std::uint32_t x = 0; x < row; ++x)
            bmp.push_back(static_cast<std::uint8_t>((x / 3 + y) % 64 < 32 ? 0xFF : 0x20));
    return bmp;
}

std::int32_t Length(const std::u16string& AText)
{
    return static_cast<std::int32_t>(AText.size() * 2);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: karvex-flood-peer PRE-SHARED-KEY-HEX GREETING-HEX\n");
        return 2;
    }
    const TAESDataBlock preSharedKey = HexBlock(argv[1]);
    const TKarvexTestPeer::TGreeting greeting = HexGreeting(argv[2]);
    const TAESDataBlock sessionKey = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                      0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
    TKarvexTestPeer peer;
    std::cout << "listening on " << peer.Port() << std::endl;
    if (!peer.Accept(std::chrono::seconds(60))) {
        std::cerr << "no client came\n";
        return 1;
    }
    try {
        peer.ServeLogin(preSharedKey, greeting, sessionKey);
    } catch (const std::exception& error) {
        std::cerr << "login failed: " << error.what() << "\n";
        return 1;
    }
    std::cout << "logged in" << std::endl;

    // The peer's packet reader and writer share the connection's cipher state: one lock.
    std::mutex peerLock;
    std::atomic<bool> ending{false};
    std::thread reader([&] {
        while (!ending) {
            if (!peer.Readable(std::chrono::milliseconds(50)))
                continue;
            std::lock_guard hold(peerLock);
            try {
                const TTestPeerPacket packet = peer.ReceivePacket(std::chrono::milliseconds(500));
                std::cout << "received " << packet.Header.Command << std::endl;
            } catch (const std::exception&) {
                ending = true;
            }
        }
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string request;
        words >> request;
        if (request == "quit")
            break;
        try {
            if (request == "joblist") {
                std::size_t count = 0;
                int times = 1;
                words >> count >> times;
                TTestPayload payload;
                payload.Int(static_cast<std::int32_t>(count));
                for (std::size_t i = 0; i < count; ++i)
                    payload.Int(static_cast<std::int32_t>(100000 + i));
                for (int i = 0; i < times; ++i) {
                    std::lock_guard hold(peerLock);
                    peer.SendCommand(1006, 4, payload.Bytes());
                }
            } else if (request == "customize") {
                std::size_t bytes = 0;
                int times = 1;
                words >> bytes >> times;
                const TBytes logo = Bitmap(bytes);
                for (int i = 0; i < times; ++i) {
                    const std::u16string custom =
                        u"Flood " + std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
                    TTestPayload payload;
                    payload.Int(Length(u"hint"))
                        .Int(Length(u"https://karvex.example/"))
                        .Int(static_cast<std::int32_t>(logo.size()))
                        .Int(Length(custom))
                        .Int(0)
                        .Int(0)
                        .Text(u"hint")
                        .Text(u"https://karvex.example/")
                        .Raw(logo)
                        .Text(custom);
                    std::lock_guard hold(peerLock);
                    peer.SendCommand(1007, 24, payload.Bytes());
                }
            } else if (request == "messages") {
                std::int32_t count = 0;
                words >> count;
                const std::u16string message = u"Print in colour?";
                for (std::int32_t job = 1; job <= count; ++job) {
                    std::lock_guard hold(peerLock);
                    peer.SendCommand(
                        1002, 12,
                        TTestPayload().Int(job).Int(2).Int(Length(message)).Text(message).Bytes());
                }
            } else if (request == "jobcode") {
                std::int32_t job = 0;
                words >> job;
                const std::u16string document = u"Report.pdf";
                const std::u16string code = u"424242";
                const std::u16string price = u"0,10 EUR";
                TTestPayload payload;
                payload.Int(job)
                    .Int(Length(document))
                    .Int(Length(code))
                    .Int(1)
                    .Int(Length(price))
                    .Text(document)
                    .Text(code)
                    .Text(price);
                std::lock_guard hold(peerLock);
                peer.SendCommand(1011, 20, payload.Bytes());
            } else {
                std::cout << "unknown request " << request << std::endl;
                continue;
            }
        } catch (const std::exception& error) {
            std::cout << "failed " << line << ": " << error.what() << std::endl;
            continue;
        }
        std::printf("sent %s at %.6f\n", line.c_str(), Now());
        std::fflush(stdout);
    }
    ending = true;
    reader.join();
    return 0;
}
