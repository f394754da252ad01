/*
 * Carries each caught signal's number as one byte over a process-wide socket pair. The handler
 * writes to one end; a watcher's notifier on the other end reads the byte in the event loop and
 * emits TerminationRequested. The destructor restores default handling and closes both ends, after
 * which CatchSignals can set them up again.
 */
#include "app/SignalWatcher.h"

#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int SignalPipe[2] = {-1, -1};

void OnSignal(int ASignal)
{
    // write may change errno, and restoring it keeps the interrupted code's value.
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(ASignal);
    [[maybe_unused]] const ssize_t written = ::write(SignalPipe[0], &number, 1);
    errno = savedErrno;
}

} // namespace

void TUnixSignalWatcher::CatchSignals()
{
    if (SignalPipe[0] >= 0)
        return;
    // When this fails, the signals keep their default handling and no notifier is made.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, SignalPipe) != 0)
        return;
    ::fcntl(SignalPipe[0], F_SETFL, O_NONBLOCK);

    struct sigaction action
    {
    };
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Calls interrupted by a signal resume rather than failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

TUnixSignalWatcher::TUnixSignalWatcher(QObject* AParent) : QObject(AParent)
{
    CatchSignals();
    if (SignalPipe[1] < 0)
        return;
    FNotifier = new QSocketNotifier(SignalPipe[1], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &TUnixSignalWatcher::ReadSignal);
}

TUnixSignalWatcher::~TUnixSignalWatcher()
{
    struct sigaction action
    {
    };
    action.sa_handler = SIG_DFL;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    for (int& handle : SignalPipe) {
        if (handle >= 0)
            ::close(handle);
        handle = -1;
    }
}

void TUnixSignalWatcher::ReadSignal()
{
    unsigned char number = 0;
    if (::read(SignalPipe[1], &number, 1) == 1)
        emit TerminationRequested(number);
}
