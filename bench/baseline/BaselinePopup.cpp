// karvex-baseline-popup PORT: the least a popup client can do. Connects to 127.0.0.1:PORT, builds
// a frameless 315x315 stay-on-top window at the bottom right of the screen and prints
// "ready 0xWINDOW" once its event loop runs. Then, for each byte read from the socket:
//   's'  one more popup waits; it is shown at once when the window is hidden
//   'h'  hide the window and forget the popups still waiting
//   'q'  end
// A click on the window hides it and shows the next waiting popup at once; Return in the window
// writes 'k' to the socket. The socket closing ends the program.

#include <QApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

class TPopup : public QWidget
{
public:
    explicit TPopup(int ASocket)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
          FSocket(ASocket)
    {
        setFixedSize(315, 315);
        setFocusPolicy(Qt::StrongFocus);
        QPalette red = palette();
        red.setColor(QPalette::Window, Qt::red);
        setPalette(red);
        setAutoFillBackground(true);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        move(screen.right() - width() + 1, screen.bottom() - height() + 1);
    }

    void Read()
    {
        char bytes[256];
        const ssize_t count = read(FSocket, bytes, sizeof bytes);
        if (count <= 0) {
            if (count < 0 && (errno == EINTR || errno == EAGAIN))
                return;
            QApplication::quit();
            return;
        }
        for (ssize_t i = 0; i < count; ++i) {
            switch (bytes[i]) {
            case 's':
                ++FWaiting;
                break;
            case 'h':
                FWaiting = 0;
                hide();
                break;
            case 'q':
                QApplication::quit();
                return;
            default:
                break;
            }
        }
        ShowNext();
    }

protected:
    void mousePressEvent(QMouseEvent*) override
    {
        hide();
        ShowNext();
    }

    void keyPressEvent(QKeyEvent* AEvent) override
    {
        if (AEvent->key() == Qt::Key_Return || AEvent->key() == Qt::Key_Enter) {
            const char answer = 'k';
            if (write(FSocket, &answer, 1) != 1)
                QApplication::quit();
        }
    }

private:
    void ShowNext()
    {
        if (isVisible() || FWaiting == 0)
            return;
        --FWaiting;
        show();
        raise();
        activateWindow();
    }

    int FSocket;
    int FWaiting = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: karvex-baseline-popup PORT\n");
        return 2;
    }
    const int fd = ConnectLoopback(std::atoi(argv[1]));
    if (fd < 0) {
        std::perror("karvex-baseline-popup: connect");
        return 1;
    }
    TPopup popup(fd);
    const auto window = popup.winId();
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &popup, [&popup] { popup.Read(); });
    QTimer::singleShot(0, &popup, [window] {
        std::printf("ready 0x%llx\n", static_cast<unsigned long long>(window));
        std::fflush(stdout);
    });
    const int code = app.exec();
    close(fd);
    return code;
}
