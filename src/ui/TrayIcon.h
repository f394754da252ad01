#pragma once

#include "actions/ServerLinkStart.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

class QAction;
class QMenu;
class QMessageBox;
class QSystemTrayIcon;
class QWidget;
class TDesktopNotifications;

struct TTrayIconOptions
{
    // At login the panel that hosts the tray may come up after us: the icon is offered this many
    // times, this far apart, before the client goes on without a tray.
    int Tries = 5;
    std::chrono::milliseconds RetryInterval{5000};
    // Whether the desktop has a tray now; the default asks the toolkit. For tests.
    std::function<bool()> TrayAvailable;
    // The notification service's bus name and its bus; by default the desktop's service on the
    // session bus.
    QString NotificationService;
    std::optional<QDBusConnection> NotificationBus;
    // What "My print jobs" does; by default it opens the print jobs window on the live link.
    std::function<void()> OpenPrintJobs;
};

// The client's icon in the desktop's tray: the product's name, the connection state in its hint
// and menu, About, and the window's hidden Close action (kept out of the menu). Without any tray
// the client goes on and shows its connection state as desktop notifications instead.
class TTrayIcon : public QObject
{
    Q_OBJECT

public:
    // The theme's icon names, looked for before our own picture.
    static const QString SymbolicIconName;
    static const QString IconName;

    // Made as a child of AWindow, whose Close1Click the Close item runs.
    explicit TTrayIcon(QWidget* AWindow, TTrayIconOptions AOptions = {});
    ~TTrayIcon() override;

    QSystemTrayIcon* Trayicon = nullptr;
    QMenu* pmSysTray = nullptr;
    // The connection state, a caption only (disabled).
    QAction* miState = nullptr;
    // Where the balance and "my print jobs" entries go, between the state and About.
    QAction* miAccountSeparator = nullptr;
    // "My print jobs": opens the list of the user's held print jobs (PrintJobsRequested).
    QAction* miPrintJobs = nullptr;
    QAction* miAbout = nullptr;
    // Closes the window; never shown, and so not in the menu (which the tray exports).
    QAction* Close1 = nullptr;
    // The user's balances as the server sent them, captions only (disabled), at the top of the
    // menu above the state; each is in the menu while the server's last one is not empty.
    QAction* miPersonalBalance = nullptr;
    QAction* miBudgetBalance = nullptr;

    // Offers the icon to the tray, again on a timer while there is none.
    void Show();
    // Follows the link's connection state from now on; detached when the icon goes.
    void AttachTo(TConnectionStateRelay& ARelay);

    TConnectionState ConnectionState() const { return FState; }
    // On the user-interface thread.
    void SetConnectionState(TConnectionState AState);
    // The hint, the menu's texts and the About box's text in the language chosen now.
    void Retranslate();

    // False once every try found no tray: the state then goes out as notifications.
    bool HasTray() const { return FHasTray; }
    // Whether the tries are over (a tray was found or none came).
    bool Settled() const { return FSettled; }
    TDesktopNotifications& Notifications() { return *FNotifications; }

    // The balances as the server sent them (texts); empty ones are not shown. On the
    // user-interface thread.
    void SetBalance(const QString& APersonalBalance, const QString& ABudgetBalance);
    QString PersonalBalance() const { return FPersonalBalance; }
    QString BudgetBalance() const { return FBudgetBalance; }
    static QString PersonalBalanceText(const QString& ABalance);
    static QString BudgetBalanceText(const QString& ABalance);

    static QString StateText(TConnectionState AState);
    QString ToolTip() const;
    static QString AboutText();
    // Opens the About box, or raises the one already open.
    void ShowAbout();
    QMessageBox* AboutBox() const;

signals:
    void CloseRequested();
    void PrintJobsRequested();
    // The menu is about to show: the balances in it may be asked for again.
    void MenuAboutToShow();

private:
    // Runs AHandler when AAction is chosen while the user can see and choose it in the menu.
    void OnChosen(QAction* AAction, const std::function<void()>& AHandler);
    void ShowBalanceItems();
    void TryShow();
    void KeepMenuOnScreen();
    // Shows a notification; through the tray's own message when the service does not answer.
    void Notify(const QString& ABody);

    QWidget* FWindow;
    TTrayIconOptions FOptions;
    int FTries = 0;
    bool FHasTray = true;
    bool FSettled = false;
    TConnectionState FState = csNotConnected;
    TConnectionStateRelay* FRelay = nullptr;
    TDesktopNotifications* FNotifications = nullptr;
    QPointer<QMessageBox> FAboutBox;
    QString FPersonalBalance;
    QString FBudgetBalance;
};
