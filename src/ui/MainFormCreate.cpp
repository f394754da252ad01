#include "actions/PrintJobActionManager.h"
#include "actions/ServerLinkStart.h"
#include "settings/CommandLine.h"
#include "settings/KarvexClientSettings.h"
#include "ui/MainForm.h"
#include "ui/Translation.h"
#include "ui/TrayIcon.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <exception>
#include <functional>

namespace {

const QString HelpText = QString::fromLatin1(CommandLineHelpText);

void AskApplicationToEnd()
{
    // Queued, so that it takes effect once the message loop runs, after the rest of the start-up.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
}

} // namespace

QMessageBox* TfrmMain::NewMessageBox(bool AIsError, const QString& AText)
{
    auto* box = new QMessageBox(AIsError ? QMessageBox::Critical : QMessageBox::Information,
                                windowTitle(), AText, QMessageBox::Ok, this);
    // An error can carry a file name or a server address: shown as it is, never as markup.
    box->setTextFormat(Qt::PlainText);
    return box;
}

void TfrmMain::ShowMessage(bool AIsError, const QString& AText)
{
    if (FMessageBox)
        FMessageBox(AIsError, AText);
    else {
        const QPointer<QMessageBox> box = NewMessageBox(AIsError, AText);
        box->exec();
        delete box;
    }
}

void TfrmMain::FormCreate(const std::vector<std::u16string>& AParams)
{
    const auto find = [&AParams](std::u16string_view AName) {
        return FindCommandLineSwitch(AParams, AName);
    };
    try {
        // The toolkit's texts (the buttons of the boxes below) in the desktop's language.
        LoadToolkitTranslations();
        if (find(u"?") || find(u"help")) {
            ShowMessage(false, HelpText);
            AskApplicationToEnd();
        }
        if (const auto language = find(u"language")) {
            ClientSettings().SetLanguage(*language);
            ClientSettings().SaveSettings();
        }
        if (find(u"allowdetailsstorage")) {
            ClientSettings().SetAllowDetailsStorage(true);
            ClientSettings().SaveSettings();
        }
        if (const std::u16string& language = ClientSettings().Language(); !language.empty()) {
            UseLanguage(QString::fromStdU16String(language));
            LoadToolkitTranslations();
        } else {
            // Neither the command line nor the machine file chose: the server's language may.
            SetServerLanguageAllowed(true);
        }
        TranslateComponent(this, QString::fromLatin1(KarvexTextDomain));
        Tray->Retranslate();
        Tray->AttachTo(ServerLinkStart().ConnectionState());

        if (const auto server = find(u"server"))
            PrintJobActionManager().SetServerAddress(*server);
        TPrintJobActionManager& manager = PrintJobActionManager();
        SetPrintJobActions(&manager.PrintJobActions());
        OpenKeptTagPassword();
        // The link may be running already (the entry starts it early): what it handed over for
        // the window meanwhile comes now, and the rest as it arrives.
        TServerLinkStart& link = ServerLinkStart();
        link.Start();
        link.Relay().Attach(std::bind_front(&TfrmMain::Customization, this));
        SetInformationSink([](const std::u16string& AMessage) {
            PrintJobActionManager().AddInformation(AMessage);
        });
        FRelaysAttached = true;
        link.Messages().Attach([this](const std::u16string& AMessage) { ServerMessage(AMessage); });
        link.CustomerInfo().Attach(
            [this](const TKarvexCustomerInfo& AInfo) { CustomerInfo(AInfo); });
        // Without a valid pre-shared key the link did not start: then nothing is asked.
        if (manager.BusinessServerInterface().HasPreSharedKey())
            SetCustomerInfoRequest(
                [] { PrintJobActionManager().BusinessServerInterface().GetCustomerInfo(); });
        tmrActions->start();
    } catch (const std::exception& error) {
        ShowMessage(true, QString::fromUtf8(error.what()));
    }
}
