#include "TrayIcon.h"

#include "DesktopNotifications.h"
#include "Pictures.h"
#include "PrintJobsWindow.h"
#include "Translation.h"
#include "log/KarvexLog.h"
#include "platform/FileUtils.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <algorithm>

const QString TTrayIcon::SymbolicIconName = QStringLiteral("com.karvex.PravonaMiniClient-symbolic");
const QString TTrayIcon::IconName = QStringLiteral("com.karvex.PravonaMiniClient");

namespace {

const QString ProductName = QStringLiteral("Karvex Pravona mini client");
// The topic of the one notification that tells the connection state.
const QString ConnectionTopic = QStringLiteral("connection");

} // namespace

TTrayIcon::TTrayIcon(QWidget* AWindow, TTrayIconOptions AOptions)
    : QObject(AWindow), FWindow(AWindow), FOptions(std::move(AOptions))
{
    setObjectName(QStringLiteral("TrayIcon"));
    if (!FOptions.TrayAvailable)
        FOptions.TrayAvailable = &QSystemTrayIcon::isSystemTrayAvailable;

    pmSysTray = new QMenu(AWindow);
    pmSysTray->setObjectName(QStringLiteral("pmSysTray"));
    // Names the menu's window for the window list and screen readers.
    pmSysTray->setWindowTitle(ProductName);
    miState = pmSysTray->addAction(StateText(FState));
    miState->setObjectName(QStringLiteral("miState"));
    miState->setEnabled(false);
    miAccountSeparator = pmSysTray->addSeparator();
    miAccountSeparator->setObjectName(QStringLiteral("miAccountSeparator"));
    miAbout = pmSysTray->addAction(QStringLiteral("About"));
    miAbout->setObjectName(QStringLiteral("miAbout"));
    miPrintJobs = new QAction(pmSysTray);
    miPrintJobs->setObjectName(QStringLiteral("miPrintJobs"));
    pmSysTray->insertAction(miAbout, miPrintJobs);
    OnChosen(miPrintJobs, [this] { emit PrintJobsRequested(); });
    if (!FOptions.OpenPrintJobs)
        FOptions.OpenPrintJobs = [] { OpenPrintJobsWindow(); };
    connect(this, &TTrayIcon::PrintJobsRequested, this, [this] { FOptions.OpenPrintJobs(); });
    OnChosen(miAbout, [this] { ShowAbout(); });
    // Never in the menu: the desktop's tray exports the menu on the session bus, hidden items
    // too, where any program of the user could choose it. The window's own close path keeps it.
    Close1 = new QAction(QStringLiteral("Close"), this);
    Close1->setObjectName(QStringLiteral("Close1"));
    Close1->setVisible(false);
    connect(Close1, &QAction::triggered, this, &TTrayIcon::CloseRequested);
    // Made now, put into the menu when a balance comes.
    miPersonalBalance = new QAction(pmSysTray);
    miPersonalBalance->setObjectName(QStringLiteral("miPersonalBalance"));
    miPersonalBalance->setEnabled(false);
    miBudgetBalance = new QAction(pmSysTray);
    miBudgetBalance->setObjectName(QStringLiteral("miBudgetBalance"));
    miBudgetBalance->setEnabled(false);
    connect(pmSysTray, &QMenu::aboutToShow, this, &TTrayIcon::MenuAboutToShow);

    Trayicon = new QSystemTrayIcon(this);
    Trayicon->setObjectName(QStringLiteral("Trayicon"));
    // The theme may draw a monochrome icon that suits its panel; our own picture otherwise.
    const QIcon own(QPixmap::fromImage(ProgramIconPicture()));
    Trayicon->setIcon(QIcon::fromTheme(SymbolicIconName, QIcon::fromTheme(IconName, own)));
    Trayicon->setContextMenu(pmSysTray);

    FNotifications = new TDesktopNotifications(
        this,
        FOptions.NotificationService.isEmpty() ? TDesktopNotifications::DefaultService
                                               : FOptions.NotificationService,
        FOptions.NotificationBus.value_or(QDBusConnection::sessionBus()));
    FNotifications->SetFallback([this](const QString& ATitle, const QString& ABody) {
        if (!FHasTray || !Trayicon->isVisible() || !QSystemTrayIcon::supportsMessages())
            return false;
        Trayicon->showMessage(ATitle, ABody, Trayicon->icon());
        return true;
    });
    Retranslate();
}

TTrayIcon::~TTrayIcon()
{
    // The relay calls from the link's threads: no call may reach an icon that is gone.
    if (FRelay)
        FRelay->Attach(nullptr);
    delete FAboutBox;
}

void TTrayIcon::OnChosen(QAction* AAction, const std::function<void()>& AHandler)
{
    // A menu exported on the session bus takes events from any program of the user: only an
    // item the user can see and choose in the menu does anything.
    connect(AAction, &QAction::triggered, this, [this, AAction, AHandler] {
        if (AAction->isVisible() && AAction->isEnabled() && pmSysTray->actions().contains(AAction))
            AHandler();
    });
}

void TTrayIcon::ShowBalanceItems()
{
    // Only the balances the server sent are in the menu, above the state; an empty one is left
    // out rather than hidden (see Close1).
    QList<QAction*> wanted;
    if (!FPersonalBalance.isEmpty())
        wanted << miPersonalBalance;
    if (!FBudgetBalance.isEmpty())
        wanted << miBudgetBalance;
    QList<QAction*> present;
    for (QAction* action : pmSysTray->actions()) {
        if (action == miPersonalBalance || action == miBudgetBalance)
            present << action;
    }
    if (present == wanted)
        return;
    for (QAction* action : present)
        pmSysTray->removeAction(action);
    pmSysTray->insertActions(miState, wanted);
}

void TTrayIcon::Show()
{
    FTries = 0;
    TryShow();
}

void TTrayIcon::TryShow()
{
    if (FOptions.TrayAvailable()) {
        FHasTray = true;
        FSettled = true;
        Trayicon->show();
        return;
    }
    if (++FTries < FOptions.Tries) {
        QTimer::singleShot(FOptions.RetryInterval, this, &TTrayIcon::TryShow);
        return;
    }
    const bool firstTime = FHasTray;
    FHasTray = false;
    FSettled = true;
    if (firstTime)
        LogMessage(u"No system tray found, the connection state is shown as notifications.");
    // Still offered: a tray that comes later takes the icon.
    Trayicon->show();
    // What happened while the tray was looked for.
    if (firstTime && FState != csConnecting)
        Notify(StateText(FState));
}

void TTrayIcon::AttachTo(TConnectionStateRelay& ARelay)
{
    FRelay = &ARelay;
    ARelay.Attach([this](TConnectionState AState) {
        // From the link's receive thread; the relay is detached before the icon goes.
        QMetaObject::invokeMethod(
            this, [this, AState] { SetConnectionState(AState); }, Qt::AutoConnection);
    });
}

void TTrayIcon::SetConnectionState(TConnectionState AState)
{
    if (AState == FState)
        return;
    FState = AState;
    Retranslate();
    // The tray's hint shows the state; without a tray it goes out as a notification. A link
    // that starts to connect is not news.
    if (FSettled && !FHasTray && AState != csConnecting)
        Notify(StateText(AState));
}

void TTrayIcon::Notify(const QString& ABody)
{
    FNotifications->Notify(ConnectionTopic, ProductName, ABody);
}

QString TTrayIcon::StateText(TConnectionState AState)
{
    switch (AState) {
    case csConnected:
        return GetText(QStringLiteral("Connected to the server"));
    case csConnecting:
        return GetText(QStringLiteral("Connecting to the server"));
    case csNotConnected:
        break;
    }
    return GetText(QStringLiteral("Not connected to the server"));
}

void TTrayIcon::SetBalance(const QString& APersonalBalance, const QString& ABudgetBalance)
{
    FPersonalBalance = APersonalBalance;
    FBudgetBalance = ABudgetBalance;
    Retranslate();
    KeepMenuOnScreen();
}

void TTrayIcon::KeepMenuOnScreen()
{
    // An open menu grows to the right and downwards with new or wider rows; opened in a corner
    // of the screen (where trays are) it would reach past the edge and hide its last rows.
    const QScreen* screen = pmSysTray->screen();
    if (!pmSysTray->isVisible() || !screen)
        return;
    const QRect area = screen->availableGeometry();
    QRect geometry(pmSysTray->pos(), pmSysTray->sizeHint());
    geometry.moveRight(std::min(geometry.right(), area.right()));
    geometry.moveBottom(std::min(geometry.bottom(), area.bottom()));
    geometry.moveLeft(std::max(geometry.left(), area.left()));
    geometry.moveTop(std::max(geometry.top(), area.top()));
    pmSysTray->setGeometry(geometry);
}

QString TTrayIcon::PersonalBalanceText(const QString& ABalance)
{
    return GetText(QStringLiteral("Personal balance: %1")).arg(ABalance);
}

QString TTrayIcon::BudgetBalanceText(const QString& ABalance)
{
    return GetText(QStringLiteral("Budget balance: %1")).arg(ABalance);
}

QString TTrayIcon::ToolTip() const
{
    QString tip = ProductName + QLatin1Char('\n') + StateText(FState);
    if (!FPersonalBalance.isEmpty())
        tip += QLatin1Char('\n') + PersonalBalanceText(FPersonalBalance);
    if (!FBudgetBalance.isEmpty())
        tip += QLatin1Char('\n') + BudgetBalanceText(FBudgetBalance);
    return tip;
}

QString TTrayIcon::AboutText()
{
    return ProductName + QLatin1Char('\n') +
           GetText(QStringLiteral("Version %1"))
               .arg(QString::fromStdU16String(GetApplicationVersion()));
}

void TTrayIcon::Retranslate()
{
    Trayicon->setToolTip(ToolTip());
    miState->setText(StateText(FState));
    miAbout->setText(GetText(QStringLiteral("About")));
    miPrintJobs->setText(TfrmPrintJobs::Caption());
    Close1->setText(GetText(QStringLiteral("Close")));
    // A menu item's text marks its shortcut with "&": a balance such as "R&D 12" stays as sent.
    miPersonalBalance->setText(
        PersonalBalanceText(FPersonalBalance).replace(QStringLiteral("&"), QStringLiteral("&&")));
    miBudgetBalance->setText(
        BudgetBalanceText(FBudgetBalance).replace(QStringLiteral("&"), QStringLiteral("&&")));
    ShowBalanceItems();
    if (FAboutBox)
        FAboutBox->setText(AboutText());
}

void TTrayIcon::ShowAbout()
{
    if (!FAboutBox) {
        // No parent: the window it would belong to is hidden most of the time.
        FAboutBox =
            new QMessageBox(QMessageBox::Information, ProductName, AboutText(), QMessageBox::Ok);
        FAboutBox->setObjectName(QStringLiteral("AboutBox"));
        FAboutBox->setTextFormat(Qt::PlainText);
        FAboutBox->setIconPixmap(Trayicon->icon().pixmap(64, 64));
        FAboutBox->setAttribute(Qt::WA_DeleteOnClose);
        FAboutBox->setModal(false);
    }
    FAboutBox->show();
    FAboutBox->raise();
    FAboutBox->activateWindow();
}

QMessageBox* TTrayIcon::AboutBox() const
{
    return FAboutBox;
}
