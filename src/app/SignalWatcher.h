#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP (logout) into a Qt signal on the user-interface thread, so
// ending the client from outside runs the same orderly shut-down as closing its window. The
// handler only writes to a socket pair; everything else happens in the event loop.
class TUnixSignalWatcher : public QObject
{
    Q_OBJECT
public:
    // Catches the three signals from now on. A signal caught before a watcher exists waits in
    // the pipe and is reported once the watcher's event loop runs. Called once, early.
    static void CatchSignals();
    // Needs the application object (an event loop to watch the pipe in); catches the signals
    // when CatchSignals was not called.
    explicit TUnixSignalWatcher(QObject* AParent = nullptr);
    ~TUnixSignalWatcher() override;

signals:
    void TerminationRequested(int ASignal);

private:
    void ReadSignal();

    QSocketNotifier* FNotifier = nullptr;
};
