// Program entry: one client per desktop session, the text domains, the hidden popup window, the
// message loop, and the shut-down in order (action manager, settings, log manager).

#include "actions/PrintJobActionManager.h"
#include "app/KarvexClientSettings.h"
#include "app/SignalWatcher.h"
#include "log/KarvexLog.h"
#include "platform/SingleInstance.h"
#include "ui/MainForm.h"
#include "ui/Translation.h"

#include <QApplication>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

const char SingleInstanceName[] = "Local\\KarvexPravonaClient Is Running";
// The domain of the toolkit's own texts; no catalog of it is shipped, but one placed beside the
// program is used.
const char ToolkitTextDomain[] = "qt";

// A Wayland client cannot place its own window, and the popup must sit at the bottom right of
// the screen: ask for X11 (XWayland) unless the user chose a platform.
void PreferX11OnWayland()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform)
        return;
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((session && std::string(session) == "wayland") || (wayland && *wayland))
        setenv("QT_QPA_PLATFORM", "xcb", 1);
}

std::vector<std::u16string> Parameters(int argc, char** argv)
{
    std::vector<std::u16string> params;
    for (int i = 1; i < argc; ++i)
        params.push_back(QString::fromLocal8Bit(argv[i]).toStdU16String());
    return params;
}

} // namespace

int main(int argc, char** argv)
{
    TSingleInstanceLock instanceLock(SingleInstanceName);
    if (instanceLock.Acquire() == TSingleInstanceLock::TResult::AlreadyRunning)
        return 0;

    AddDomainForResourceString(QString::fromLatin1(KarvexTextDomain));
    AddDomainForResourceString(QString::fromLatin1(ToolkitTextDomain));
    TextDomain(QString::fromLatin1(KarvexTextDomain));

    PreferX11OnWayland();
    // The window is laid out in pixels and must not grow with the screen's pixel density.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Ties the window to the desktop entry the package installs.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.karvex.PravonaMiniClient"));

    // The settings cannot write to the log themselves (they sit beside it).
    SetSettingsProblemHandler([](const std::u16string& AText) { LogError(0, AText); });

    auto window = std::make_unique<TfrmMain>();
    TUnixSignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &TUnixSignalWatcher::TerminationRequested, window.get(),
                     &QWidget::close);
    window->FormCreate(Parameters(argc, argv));

    const int result = application.exec();
    // A client started while this one shuts down is the user's next client: let it run.
    instanceLock.Release();

    // The link's threads may still hand a customization to the window: stop them first.
    FreePrintJobActionManager();
    window.reset();
    FreeClientSettings();
    FreeLogManager();
    return result;
}
