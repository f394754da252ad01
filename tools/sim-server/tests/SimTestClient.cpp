/*
 * Runs the client side of the simulator protocol over a loopback TCP connection, and collects the
 * server's report lines for tests. LogIn runs the handshake in order: a plain greeting, then the
 * session key decrypted with the pre-shared key, then the greeting encrypted as proof, then a
 * login command. FSessionKey is set only by ReceiveSessionKey, and every later send or receive is
 * encrypted with it. Each packet is one encrypted 16-byte header block, followed by its encrypted
 * payload blocks. TSimLineCollector appends lines under a mutex and wakes any WaitFor caller.
 */
#include "SimTestClient.h"

#include "link/KarvexIPCrypt.h"
#include "link/KarvexWireCodec.h"

#include <algorithm>

TSimTestClient::TSimTestClient(std::uint16_t APort)
{
    // Timeouts are set before Connect, so the connect attempt is bounded too.
    FTcp.SetHost(u"127.0.0.1");
    FTcp.SetPort(APort);
    FTcp.SetConnectTimeout(std::chrono::milliseconds(5000));
    FTcp.SetReadTimeout(std::chrono::milliseconds(5000));
    FTcp.Connect();
}

void TSimTestClient::SendGreeting(const TSimGreeting& AGreeting)
{
    SendRaw(AGreeting);
}

void TSimTestClient::ReceiveSessionKey(const TAESDataBlock& APreSharedKey)
{
    TKarvexIPCrypt crypt;
    crypt.ReadAndDecryptDataBlock(FTcp, FSessionKey, APreSharedKey);
}

void TSimTestClient::SendGreetingProof(const TSimGreeting& AGreeting)
{
    TAESDataBlock proof{};
    // The greeting goes into a zeroed block, so it must not be longer than 16 bytes; any unused
    // bytes stay zero.
    std::copy(AGreeting.begin(), AGreeting.end(), proof.begin());
    TKarvexIPCrypt crypt;
    crypt.EncryptAndWriteDataBlock(FTcp, proof, FSessionKey);
}

void TSimTestClient::SendLogin(const std::u16string& AComputerName, const std::u16string& AUserName)
{
    // The client's own encoder: the simulator must read what the client writes.
    const TKarvexClientCommand login = EncodeLogin(AComputerName, AUserName);
    // The encoded command's own header size is passed on, while Size is taken from the payload
    // length.
    SendCommand(cmdLogin, login.CommandHeader().HeaderSize, login.Data());
}

void TSimTestClient::LogIn(const std::u16string& AComputerName, const std::u16string& AUserName,
                           const TAESDataBlock& APreSharedKey, const TSimGreeting& AGreeting)
{
    SendGreeting(AGreeting);
    // This must run before the proof and the login, because both are encrypted under the session
    // key it sets.
    ReceiveSessionKey(APreSharedKey);
    SendGreetingProof(AGreeting);
    SendLogin(AComputerName, AUserName);
}

void TSimTestClient::SendCommand(std::uint32_t ACode, std::uint32_t AHeaderSize,
                                 std::vector<std::uint8_t> APayload)
{
    const TKarvexClientPacketHeader header{
        ClientPacketMagic, ACode, static_cast<std::uint32_t>(APayload.size()), AHeaderSize};
    SendPacket(header, std::move(APayload));
}

void TSimTestClient::SendPacket(const TKarvexClientPacketHeader& AHeader,
                                std::vector<std::uint8_t> APayload)
{
    TKarvexIPCrypt crypt;
    TAESDataBlock header = HeaderToBlock(AHeader);
    crypt.EncryptAndWriteDataBlock(FTcp, header, FSessionKey);
    // With an empty payload, only the header block is written.
    if (!APayload.empty()) {
        crypt.CryptAndAlignBuffer(cmEncrypt, APayload, FSessionKey);
        SendRaw(APayload);
    }
}

void TSimTestClient::SendRaw(std::span<const std::uint8_t> ABytes)
{
    WriteFlushed(FTcp, ABytes);
}

TSimPacket TSimTestClient::ReceivePacket()
{
    TKarvexIPCrypt crypt;
    TAESDataBlock header{};
    crypt.ReadAndDecryptDataBlock(FTcp, header, FSessionKey);
    TSimPacket packet;
    packet.Header = BlockToHeader(header);
    // Whole 16-byte blocks are read, PayloadBlockCount(Size) of them, so Payload can be longer
    // than Size.
    packet.Payload.resize(PayloadBlockCount(packet.Header.Size) * 16);
    FTcp.ReadExact(packet.Payload);
    crypt.CryptAndAlignBuffer(cmDecrypt, packet.Payload, FSessionKey);
    return packet;
}

bool TSimTestClient::WaitForClose(std::chrono::milliseconds AWait)
{
    // The new timeout stays in force for any later reads.
    FTcp.SetReadTimeout(AWait);
    try {
        // Bytes are read and thrown away until the read times out or fails; the timeout is caught
        // first so it never counts as a close.
        while (true)
            FTcp.ReadBytes(1);
    } catch (const ETcpReadTimeout&) {
        return false;
    } catch (const ETcpError&) {
        return true;
    }
}

std::vector<std::uint8_t> SetUserDetailsPayload(std::int32_t APrintJobID,
                                                const std::u16string& ATagData,
                                                const std::u16string& ATagPassword, bool ACancel)
{
    return EncodeSetUserDetails(APrintJobID, ATagData, ATagPassword, ACancel).Data();
}

TSimServer::TLineEvent TSimLineCollector::Event()
{
    // The lambda holds this, so the collector must outlive every server that calls it.
    return [this](const std::string& ALine) {
        std::lock_guard lock(FLock);
        FLines.push_back(ALine);
        FChanged.notify_all();
    };
}

std::optional<std::string> TSimLineCollector::WaitFor(const std::string& AText,
                                                      std::chrono::milliseconds AWait)
{
    std::unique_lock lock(FLock);
    std::optional<std::string> found;
    // The predicate runs before the first wait too, so lines that came earlier are found; the
    // match is the earliest line.
    FChanged.wait_for(lock, AWait, [&] {
        const auto line = std::find_if(FLines.begin(), FLines.end(), [&](const std::string& ALine) {
            return ALine.find(AText) != std::string::npos;
        });
        if (line != FLines.end())
            found = *line;
        return found.has_value();
    });
    return found;
}

std::vector<std::string> TSimLineCollector::Lines() const
{
    std::lock_guard lock(FLock);
    return FLines;
}
