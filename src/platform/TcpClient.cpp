/*
 * Keeps four groups of state, each under its own mutex: the host (FSettingsLock), the socket
 * pointer (FSocketLock), the write buffer (FWriteLock) and the input buffer (FInputLock).
 * ReadExact serves reads from FInput starting at FInputStart. When too few bytes are there, it
 * calls Receive on the current socket and tries again. Write either collects bytes while the write
 * buffer is open or sends them at once, and FlushWriteBuffer later sends what was collected.
 */
#include "platform/TcpClient.h"

#include <algorithm>

// The parts of the TCP client that do not touch the socket itself: the settings, the write
// buffer and the input buffer. The rest is in the system's folder.

std::u16string TTcpClient::Host() const
{
    std::lock_guard lock(FSettingsLock);
    return FHost;
}

void TTcpClient::SetHost(const std::u16string& AHost)
{
    std::lock_guard lock(FSettingsLock);
    FHost = AHost;
}

bool TTcpClient::Connected() const
{
    std::lock_guard lock(FSocketLock);
    return FSocket != nullptr;
}

// Hands out a shared_ptr copy, so a running call keeps its socket alive even if FSocket is reset
// meanwhile.
std::shared_ptr<TTcpClient::TSocket> TTcpClient::AcquireSocket() const
{
    std::lock_guard lock(FSocketLock);
    if (!FSocket)
        throw ETcpNotConnected();
    return FSocket;
}

void TTcpClient::OpenWriteBuffer()
{
    std::lock_guard lock(FWriteLock);
    FWriteBufferOpen = true;
}

void TTcpClient::CloseWriteBuffer()
{
    std::lock_guard lock(FWriteLock);
    FWriteBufferOpen = false;
    FWriteBuffer.clear();
}

bool TTcpClient::WriteBufferOpen() const
{
    std::lock_guard lock(FWriteLock);
    return FWriteBufferOpen;
}

void TTcpClient::Write(std::span<const std::uint8_t> AData)
{
    // SendAll runs while FWriteLock is held, so writes from different threads are sent whole, one
    // after another, never interleaved.
    std::lock_guard lock(FWriteLock);
    if (FWriteBufferOpen)
        FWriteBuffer.insert(FWriteBuffer.end(), AData.begin(), AData.end());
    else
        SendAll(AData);
}

void TTcpClient::FlushWriteBuffer()
{
    std::lock_guard lock(FWriteLock);
    if (FWriteBuffer.empty())
        return;
    std::vector<std::uint8_t> pending;
    // The buffer is emptied before sending, so if SendAll throws, the collected bytes are dropped
    // and not sent a second time.
    pending.swap(FWriteBuffer);
    SendAll(pending);
}

void TTcpClient::ReadExact(std::span<std::uint8_t> AData)
{
    for (;;) {
        {
            std::lock_guard lock(FInputLock);
            // Bytes before FInputStart have already been consumed, so only the part after it is
            // available.
            const std::size_t available = FInput.size() - FInputStart;
            if (available >= AData.size()) {
                std::copy_n(FInput.begin() + static_cast<std::ptrdiff_t>(FInputStart), AData.size(),
                            AData.begin());
                FInputStart += AData.size();
                // Everything has been read, so the buffer is reset for free instead of moving any
                // bytes.
                if (FInputStart == FInput.size()) {
                    FInput.clear();
                    FInputStart = 0;
                } else if (FInputStart >= ReceiveChunk && FInputStart >= FInput.size() / 2) {
                    // Only once the read part outweighs the rest: each byte is moved at most
                    // about once, however small the reads that take the buffer apart.
                    FInput.erase(FInput.begin(),
                                 FInput.begin() + static_cast<std::ptrdiff_t>(FInputStart));
                    FInputStart = 0;
                }
                return;
            }
        }
        // The lock is released before this point, so ClearInput and InputBufferSize don't wait
        // behind a blocking receive. A read timeout of 0 or less becomes NoTimeLimit.
        const std::chrono::milliseconds timeout = ReadTimeout();
        Receive(AcquireSocket(), timeout.count() > 0 ? timeout : NoTimeLimit);
    }
}

std::vector<std::uint8_t> TTcpClient::ReadBytes(std::size_t ACount)
{
    // With ACount 0, ReadExact returns at once, because 0 bytes are always available.
    std::vector<std::uint8_t> result(ACount);
    ReadExact(result);
    return result;
}

void TTcpClient::ClearInput()
{
    std::lock_guard lock(FInputLock);
    FInput.clear();
    FInputStart = 0;
}

std::size_t TTcpClient::InputBufferSize() const
{
    std::lock_guard lock(FInputLock);
    return FInput.size() - FInputStart;
}
