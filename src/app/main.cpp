// Program entry: one client per desktop session, the text domains, the hidden popup window, the
// message loop, and the shut-down in order (action manager, settings, log manager).
//
// What needs no display is done before the toolkit starts, which would abort without one:
// --help, --version, --provision, --check and --status end there without touching the session,
// and the switches that write the settings are applied there, so an administrator can use them
// over a remote shell.

#include "actions/PrintJobActionManager.h"
#include "actions/ServerLinkStart.h"
#include "app/AdminTools.h"
#include "app/ProgramEntry.h"
#include "app/SignalWatcher.h"
#include "log/KarvexLog.h"
#include "platform/DataProtection.h"
#include "platform/FileUtils.h"
#include "platform/Process.h"
#include "platform/ProcessHardening.h"
#include "platform/SingleInstance.h"
#include "platform/TextConv.h"
#include "settings/CommandLine.h"
#include "settings/KarvexClientSettings.h"
#include "settings/Provisioning.h"
#include "ui/MainForm.h"
#include "ui/PrintJobsWindow.h"
#include "ui/Translation.h"
#include "ui/TrayIcon.h"

#include <QApplication>
#include <QDialog>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// The process's name as ps, top and pgrep -x show and match it: Linux keeps 15 bytes of a name,
// and would cut the executable's own to "KarvexMiniClien".
const char ProcessName[] = "KarvexClient";
// The domain of the toolkit's own texts; no catalog of it is shipped, but one placed beside the
// program is used.
const char ToolkitTextDomain[] = "qt";
const char ProgramName[] = "KarvexMiniClient";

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

// The tray is looked for a few times, seconds apart, since at login the panel may come after the
// client. KarvexTrayRetryInterval (milliseconds, 1 to 60000) shortens the wait for tests of a
// desktop without a tray; anything else keeps the default.
TTrayIconOptions TrayIconOptions()
{
    TTrayIconOptions options;
    const char* value = std::getenv("KarvexTrayRetryInterval");
    if (value == nullptr || *value == '\0')
        return options;
    const std::string text(value);
    int milliseconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
    if (error == std::errc() && end == text.data() + text.size() && milliseconds >= 1 &&
        milliseconds <= 60000)
        options.RetryInterval = std::chrono::milliseconds(milliseconds);
    return options;
}

std::vector<std::u16string> Parameters(int argc, char** argv)
{
    std::vector<std::u16string> params;
    for (int i = 1; i < argc; ++i)
        params.push_back(QString::fromLocal8Bit(argv[i]).toStdU16String());
    return params;
}

// Frees what the client made, in the order of the shut-down, whichever way main is left: the
// log manager last, so its "STOPPED" line is the run's last.
struct TShutDown
{
    std::unique_ptr<TfrmMain> Window;
    TShutDown() = default;
    TShutDown(const TShutDown&) = delete;
    TShutDown& operator=(const TShutDown&) = delete;
    ~TShutDown() { Run(); }
    // Also called before the application object goes, which the window needs.
    void Run()
    {
        if (FDone)
            return;
        FDone = true;
        // The link's threads may still hand a customization to the window: stop them first.
        FreePrintJobActionManager();
        ServerLinkStart().Relay().Reset();
        ServerLinkStart().ConnectionState().Observe({});
        ServerLinkStart().ConnectionState().Reset();
        Window.reset();
        FreeClientSettings();
        SetSettingsNoticeHandler(nullptr);
        SetKeyStoreNoticeHandler(nullptr);
        FreeLogManager();
    }

private:
    bool FDone = false;
};

// A box open during the start-up runs a loop of its own, and the application's quit does not
// reach a loop that has not started yet: close the boxes and remember the request.
void EndOnRequest(bool& ARequested)
{
    ARequested = true;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
            dialog->reject();
    }
    QCoreApplication::quit();
}

int RunClient(int argc, char** argv, const std::vector<std::u16string>& AParams)
{
    // First, so that every thread started from here on takes the name too.
    SetProcessName(ProcessName);
    TSingleInstanceLock instanceLock(ClientInstanceName);
    if (instanceLock.Acquire() == TSingleInstanceLock::TResult::AlreadyRunning)
        return 0;
    TUnixSignalWatcher::CatchSignals();
    // What --status reads; it goes before the lock does, so it never removes the next client's.
    TClientStateFile stateFile(TSingleInstanceLock::StateFileName(ClientInstanceName));

    AddDomainForResourceString(QString::fromLatin1(KarvexTextDomain));
    AddDomainForResourceString(QString::fromLatin1(ToolkitTextDomain));
    TextDomain(QString::fromLatin1(KarvexTextDomain));

    TShutDown shutDown;
    // Made first, so that every run that gets this far logs its "STARTED" line, also one that
    // never reaches the server.
    LogManager();
    // The settings cannot write to the log themselves (they sit beside it).
    SetSettingsNoticeHandler([](TSettingsNotice AKind, const std::u16string& AText) {
        if (AKind == snProblem)
            LogError(0, AText);
        else
            LogMessage(AText);
    });
    // Which store holds the key that protects the kept tag password, once it is first used.
    SetKeyStoreNoticeHandler([](const std::string& ANotice) { LogMessage(Utf8ToUtf16(ANotice)); });
    // The key may have to come from the desktop's keyring, which can keep a caller waiting: the
    // window opens the kept tag password on a thread of its own, and the login does not wait.
    SetOpenTagPasswordOnLoad(false);

    bool savingSwitches = false;
    try {
        savingSwitches = ApplySavingSwitches(AParams);
    } catch (const std::exception& error) {
        LogError(0,
                 u"The command line's settings could not be saved: " + Utf8ToUtf16(error.what()));
        std::cerr << ProgramName << ": " << error.what() << "\n";
        return 2;
    }
    const bool help = HelpRequested(AParams);

    PreferX11OnWayland();
    const TDisplayState display =
        GetDisplayState([](const char* AName) { return std::getenv(AName); });
    if (display != dsDisplay && help) {
        std::cout << CommandLineHelpText << "\n";
        return 0;
    }
    // A client on a platform nobody sees would answer the server for a user who is not there.
    if (display == dsNone || (display == dsHeadless && savingSwitches)) {
        std::cerr << ProgramName << ": " << (savingSwitches ? "settings saved; " : "")
                  << (display == dsNone ? "no display is available to start the client"
                                        : "the client does not start without a display")
                  << "\n";
        return 1;
    }

    // The server link needs nothing of the toolkit: it logs in while the toolkit, the window and
    // the tray are made. The server address switch was applied above; the customization waits
    // for the window. A failure here is met again, and shown, by the window's start-up.
    ServerLinkStart().StartEarly();
    std::u16string server;
    try {
        server = ClientSettings().ServerAddress();
    } catch (const std::exception&) {
        // Met again, and shown, by the window's start-up.
    }
    // On a link thread, or here for the state so far; the link is stopped before the file goes.
    ServerLinkStart().ConnectionState().Observe([&stateFile, server](TConnectionState AState) {
        stateFile.Write(AState == csConnected    ? clsConnected
                        : AState == csConnecting ? clsConnecting
                                                 : clsNotConnected,
                        server);
    });

    // The toolkit follows the desktop's scale: the window is laid out in logical pixels.
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Ties the window to the desktop entry the package installs.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.karvex.PravonaMiniClient"));
    // The name a tray shows for the icon (an XEmbed tray the display name, a StatusNotifierItem
    // host the application name), where the executable's would be shown. The X window class
    // follows the application name; its instance stays the executable's name.
    QGuiApplication::setApplicationName(QStringLiteral("Karvex Pravona mini client"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Karvex Pravona mini client"));

    bool endRequested = false;
    TUnixSignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &TUnixSignalWatcher::TerminationRequested, &application,
                     [&endRequested] { EndOnRequest(endRequested); });

    shutDown.Window = std::make_unique<TfrmMain>(TrayIconOptions());
    // A print code's "Details" link opens the print jobs window at that job.
    QObject::connect(shutDown.Window.get(), &TfrmMain::PrintJobDetailsRequested,
                     [](std::int32_t APrintJobID) { OpenPrintJobsWindow(APrintJobID); });
    if (display == dsHeadless) {
        // Nobody could close a box: say it on the standard streams instead.
        shutDown.Window->SetMessageBox([](bool AIsError, const QString& AText) {
            (AIsError ? std::cerr : std::cout) << AText.toStdString() << std::endl;
        });
    }
    // The switches that write were applied above; the window is left with the help request.
    std::vector<std::u16string> windowParams;
    if (help)
        windowParams.emplace_back(u"-?");
    shutDown.Window->FormCreate(windowParams);

    const int result = endRequested ? 0 : application.exec();
    ServerLinkStart().ConnectionState().Observe({});
    stateFile.Remove();
    // A client started while this one shuts down is the user's next client: let it run.
    instanceLock.Release();
    shutDown.Run();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    // Before any secret exists: no core dump, and no other process of the user reads the keys.
    MakeProcessNonDumpable();
    const std::vector<std::u16string> params = Parameters(argc, argv);
    const TEntryRequest request = ParseEntryRequest(params);
    switch (request.Kind) {
    case erkHelp:
        std::cout << UsageText();
        return 0;
    case erkVersion:
        std::cout << ProgramName << " " << Utf16ToUtf8(GetApplicationVersion()) << "\n";
        return 0;
    case erkProvision:
        return RunProvisioning(params, std::cout, std::cerr);
    case erkCheck: {
        TCheckOptions options;
        options.Timeout = request.CheckTimeout;
        return RunCheck(options, std::cout);
    }
    case erkStatus:
        return RunStatus(std::cout);
    case erkUsageError:
        std::cerr << ProgramName << ": " << request.Error << "\n\n" << UsageText();
        return 2;
    case erkRunClient:
        break;
    }
    return RunClient(argc, argv, params);
}
