// karvex-baseline-tray PORT: the least a tray client can be, for its memory and its idle cost.
// A tray icon with a menu, a hidden frameless 315x315 window (created, never shown) and one
// 127.0.0.1 TCP connection to PORT watched by the event loop. Prints "ready 0xWINDOW" once its
// event loop runs; the socket closing, or a 'q' read from it, ends the program.

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int ConnectLoopback(int APort)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(APort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc != 2) {
        std::fprintf(stderr, "usage: karvex-baseline-tray PORT\n");
        return 2;
    }
    const int fd = ConnectLoopback(std::atoi(argv[1]));
    if (fd < 0) {
        std::perror("karvex-baseline-tray: connect");
        return 1;
    }

    QWidget window(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window.setFixedSize(315, 315);
    const auto windowId = window.winId();

    QPixmap picture(22, 22);
    picture.fill(Qt::red);
    QMenu menu;
    QObject::connect(menu.addAction(QStringLiteral("Exit")), &QAction::triggered, &app,
                     &QApplication::quit);
    QSystemTrayIcon tray{QIcon(picture)};
    tray.setToolTip(QStringLiteral("karvex-baseline-tray"));
    tray.setContextMenu(&menu);
    tray.show();

    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [fd] {
        char bytes[64];
        const ssize_t count = read(fd, bytes, sizeof bytes);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        for (ssize_t i = 0; i < count; ++i)
            if (bytes[i] == 'q')
                QApplication::quit();
        if (count == 0)
            QApplication::quit();
    });
    QTimer::singleShot(0, &app, [windowId] {
        std::printf("ready 0x%llx\n", static_cast<unsigned long long>(windowId));
        std::fflush(stdout);
    });
    const int code = app.exec();
    close(fd);
    return code;
}
