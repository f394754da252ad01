#pragma once

#include "actions/HandOver.h"
#include "actions/PrintJobActions.h"
#include "ui/KeyboardFocus.h"

#include <QByteArray>
#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QSystemTrayIcon;
class QTimer;
class QUrl;
class TImage;
class TKeyStoreWorker;
class TTrayIcon;
struct TKarvexCustomerInfo;
struct TTrayIconOptions;

// The popup window: hidden while nothing is pending; shows the newest pending print job action
// (a print code, a request for the user's credentials, or a message of the server to confirm,
// accept or decline, or to answer with a cost center) at the bottom right of the primary
// monitor until the user answers it. It also owns the tray icon (TTrayIcon).
class TfrmMain : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmMain(QWidget* AParent = nullptr);
    // With the tray icon's options (its notification bus, for tests).
    explicit TfrmMain(const TTrayIconOptions& ATrayOptions, QWidget* AParent = nullptr);
    ~TfrmMain() override;

    // Controls, owned by the window.
    QLabel* lblKarvex = nullptr;
    QLineEdit* ebTagData = nullptr;
    QLineEdit* ebTagPassword = nullptr;
    QTimer* tmrActions = nullptr;
    // The tray icon's menu, its Close item and the icon itself, owned by Tray.
    QMenu* pmSysTray = nullptr;
    QAction* Close1 = nullptr;
    QSystemTrayIcon* Trayicon = nullptr;
    QLabel* lblInfo = nullptr;
    QLabel* lblPowered = nullptr;
    TImage* imgLogo = nullptr;
    TImage* imgOk = nullptr;
    TImage* imgUser = nullptr;
    TImage* imgPassword = nullptr;
    QCheckBox* cbKeepUserDetails = nullptr;
    QTimer* tmrTimeout = nullptr;
    TImage* imgCancel = nullptr;
    TImage* imgPrintCode = nullptr;
    QLabel* lblDocumentName = nullptr;
    QLabel* lblPrintCode = nullptr;
    TImage* imgPages = nullptr;
    TImage* imgCoins = nullptr;
    QLabel* lblPrice = nullptr;
    QLabel* lblPages = nullptr;
    TTrayIcon* Tray = nullptr;
    // On a print code: the personal balance (customization's show-balance flag) and the link to
    // the job's details (always-show-details flag), in the free corner left of the keypad.
    QLabel* lblBalance = nullptr;
    QPushButton* lnkDetails = nullptr;
    // The server's messages: its text (scrolls when long), the cost centers to choose from or a
    // note that there are none, and the answers.
    QScrollArea* sbMessage = nullptr;
    QLabel* lblMessage = nullptr;
    QLabel* lblCostCenter = nullptr;
    QComboBox* cmbCostCenter = nullptr;
    QLabel* lblNoCostCenters = nullptr;
    QPushButton* btnDecline = nullptr;
    QPushButton* btnAccept = nullptr;
    QPushButton* btnOk = nullptr;

    // The list the window shows actions from, with its lock: the action manager's list. Null (the
    // default) makes the timer find nothing. Not owned. Every action added to it from then on
    // wakes the window, which shows it at once when it is idle and polling; the 100 ms action
    // timer stays as the fallback and stops while the list is empty.
    void SetPrintJobActions(TPrintJobActions* AActions);

    // The server's customization, with the arguments of the server interface's customization
    // event. May be called from any thread and returns at once: the texts and the logo bytes
    // are copied here (ALogoStream is read only during the call) and applied on the window's
    // thread. Of the customizations the window's thread has not applied yet only the newest
    // waits (merged so that the effect is that of applying all in turn). The logo is read as a
    // Windows bitmap (BMP) only; no bytes keep the current logo.
    void Customization(const std::u16string& ALinkText, const std::u16string& ALinkURL,
                       const std::u16string& ACustomText, std::span<const std::uint8_t> ALogoStream,
                       bool AAlwaysShowDetails, bool AShowBalance);

    // The server's simple message (any thread): a desktop notification when the notification
    // service takes it, otherwise an informational popup through the information sink. Of the
    // messages the window's thread has not taken yet the newest MaxWaitingServerMessages wait.
    static constexpr std::size_t MaxWaitingServerMessages = 20;
    void ServerMessage(const std::u16string& AMessage);
    // Where a simple message goes that the desktop could not show; FormCreate sets the action
    // manager's AddInformation. Called on the window's thread.
    using TInformationSink = std::function<void(const std::u16string& AMessage)>;
    void SetInformationSink(TInformationSink ASink) { FInformationSink = std::move(ASink); }
    // The customer info (any thread): the balances for the tray and the print-code popup, and
    // the server's language for the popups to come.
    void CustomerInfo(const TKarvexCustomerInfo& AInfo);
    QString PersonalBalance() const { return FPersonalBalance; }
    // Asks the server for the customer info again; runs when the tray's menu is about to show.
    // Empty (the default, and while the link is not started): nothing is asked.
    void SetCustomerInfoRequest(std::function<void()> ARequest)
    {
        FCustomerInfoRequest = std::move(ARequest);
    }
    // Whether the server's language may choose the catalog: only when neither the command line
    // nor the machine file named a language (FormCreate decides).
    void SetServerLanguageAllowed(bool AAllowed) { FServerLanguageAllowed = AAllowed; }
    // The catalog language that a server's language code names ("de", "DE", "de-DE", "de_DE"
    // give "de"); empty when it names none of the embedded catalogs.
    static QString CatalogLanguage(const QString& ALanguageCode);
    // The language that waits for the next popup; empty when none waits.
    QString PendingLanguage() const { return FPendingLanguage; }

    // Opens the kept tag password off the window's thread when the settings' load left it closed
    // (its key may have to come from the desktop's keyring); a credential request shown meanwhile
    // gets it, and its time-out, as soon as it is open.
    void OpenKeptTagPassword();
    // Whether kept details are still being opened or saved off the window's thread, or their
    // result waits to be taken. For tests.
    bool KeptDetailsBusy() const;

    // The file-name part of a document name, shortened to 45 characters plus "..." and its
    // extension when longer than 45.
    static QString FormatDocumentName(const QString& ADocumentName);
    // Whether a click on the logo may open ALink: only http and https links with a host.
    static bool IsOpenableLink(const QString& ALink);

    // Opens a link for imgLogoClick; the default asks the desktop to open it. For tests.
    void SetUrlOpener(std::function<void(const QUrl&)> AOpener) { FOpenUrl = std::move(AOpener); }

    // Tells who holds the keyboard when a credential request comes up; the default asks the
    // window system. For tests.
    void SetKeyboardFocusProbe(std::function<TKeyboardFocus()> AProbe)
    {
        FKeyboardFocus = std::move(AProbe);
    }

    // Shows the help text or a start-up error; the default is a modal message box. For tests.
    using TMessageBox = std::function<void(bool AIsError, const QString& AText)>;
    void SetMessageBox(TMessageBox AMessageBox) { FMessageBox = std::move(AMessageBox); }

    QString LinkURL() const { return FLinkURL; }
    QString CustomText() const { return FCustomText; }
    TPrintJobAction* CurrentPrintjobAction() const { return FCurrentPrintjobAction; }

    // The start-up of the client once the window exists, in this order: help, -language,
    // -allowdetailsstorage, the language and the translation of the window, -server, the
    // customization hand-over, the start of the server link and of the action timer. AParams are
    // the program's parameters without the program name. A failing step is shown in an error
    // box and ends the start-up there: the client stays in the tray without a server link.
    void FormCreate(const std::vector<std::u16string>& AParams);

    // Event handlers.
    void tmrActionsTimer();
    void tmrTimeoutTimer();
    void imgOkClick();
    void imgCancelClick();
    void imgLogoClick();
    void ebTagDataClick();
    void ebTagPasswordClick();
    void ebTagDataKeyPress(int AKey);
    void ebTagPasswordKeyPress(int AKey);
    void cbKeepUserDetailsClick();
    void cbKeepUserDetailsKeyPress(int AKey);
    void FormClick();
    void Close1Click();
    void btnOkClick();
    void btnAcceptClick();
    void btnDeclineClick();
    void lnkDetailsClick();

signals:
    // The window was closed (Close1Click): the program's message loop ends.
    void Closed();
    // The user asked for the details of the print job on screen; the popup stays.
    void PrintJobDetailsRequested(std::int32_t APrintJobID);

protected:
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
    void keyPressEvent(QKeyEvent* AEvent) override;
    void mousePressEvent(QMouseEvent* AEvent) override;
    void mouseReleaseEvent(QMouseEvent* AEvent) override;
    void closeEvent(QCloseEvent* AEvent) override;

private:
    friend class TfrmMainTest;

    void CreateControls();
    void CreateMessageControls();
    void CreateTrayIcon(const TTrayIconOptions& AOptions);
    void ApplyCustomization(const QString& ALinkText, const QString& ALinkURL,
                            const QString& ACustomText, const QByteArray& ALogo,
                            bool AAlwaysShowDetails, bool AShowBalance);
    // On the window's thread: applies the customization that waits, if any.
    void ApplyWaitingCustomization();
    void FillKeptUserDetails();
    // Arms the details time-out of a credential request filled from kept details.
    void ArmDetailsTimeout();
    void StoreUserDetails();
    // Protects a new kept tag password off the window's thread; the user file is written when it
    // is done, unless a later answer has stored other details meanwhile.
    void ProtectKeptTagPassword(TSecretText APassword, std::uint64_t AGeneration);
    // Takes what the key store's thread finished: an opened kept password, a protected one.
    void TakeKeptDetailsResults();
    void StopDetailsTimeout();
    // Activates the window and gives AControl the keys: only when no other program has the
    // keyboard or when the user clicks into a credential request.
    void TakeKeyboard(QWidget* AControl);
    bool ShowsCredentialRequest() const;
    void FinishCurrentAction(bool ACancel);
    // The kinds that the server's messages bring: all but the print code and the credential
    // request.
    static bool IsMessageKind(TPopupMessageType AType);
    bool ShowsMessage() const;
    void ShowPartControls(const TPrintJobAction& AAction);
    void ShowMessageAction(TPrintJobAction& AAction);
    void HideMessageControls();
    void FitMessage();
    // The button that Enter presses on a message.
    QPushButton* DefaultButton() const;
    // Writes a message's answer (and the cost center chosen) under the list's lock, then marks
    // it answered and goes back to idle.
    void AnswerCurrentAction(TPopupMessageReactionType AAnswer, std::int32_t ACostCenterID = 0);
    // Back to idle after an answer: the next action comes up at once.
    void LeaveCurrentAction();
    void ShowServerMessage(const QString& AMessage);
    void ShowWaitingServerMessages();
    void ApplyCustomerInfo(const QString& APersonalBalance, const QString& ABudgetBalance,
                           const QString& ALanguageCode);
    void ApplyWaitingCustomerInfo();
    // Switches to the language the server named, between popups only.
    void ApplyPendingLanguage();
    void RetranslateWindow();
    void TrayMenuAboutToShow();
    // A new action or a finished one: when the window is idle and polling (tmrActions enabled,
    // or stopped only because the list was empty), run the action timer's pass now.
    void ActionsWake();
    void PlaceOnPrimaryMonitor();
    void ShowMessage(bool AIsError, const QString& AText);
    // The box that ShowMessage shows by default; the caller deletes it.
    QMessageBox* NewMessageBox(bool AIsError, const QString& AText);

    // A customization copied on the link's thread, not yet applied.
    struct TWaitingCustomization
    {
        QString LinkText;
        QString LinkURL;
        QString CustomText;
        QByteArray Logo;
        bool AlwaysShowDetails = false;
        bool ShowBalance = false;
    };

    QString FLinkURL;
    QString FCustomText;
    TNewestValueHandOver<TWaitingCustomization> FWaitingCustomization;
    // The newest customer info not yet applied: personal balance, budget balance, language.
    TNewestValueHandOver<std::array<QString, 3>> FWaitingCustomerInfo;
    // The server's simple messages not yet shown: the newest MaxWaitingServerMessages.
    TQueueHandOver<QString> FWaitingServerMessages{MaxWaitingServerMessages};
    TPrintJobAction* FCurrentPrintjobAction = nullptr;
    TPrintJobActions* FPrintJobActions = nullptr;
    // The action timer was stopped because the list held nothing: a wake-up starts it again.
    bool FActionsAsleep = false;
    // Passes of tmrActionsTimer so far, for tests of an idle window.
    std::uint64_t FActionsPasses = 0;
    // What the list's add event reaches, from the thread that adds; cleared when the window goes.
    struct TWakeTarget;
    std::shared_ptr<TWakeTarget> FWakeTarget;
    bool FAlwaysShowDetails = false;
    bool FShowBalance = false;
    QString FPersonalBalance;
    bool FServerLanguageAllowed = false;
    QString FPendingLanguage;
    // Set once FormCreate has attached the window to the link's relays.
    bool FRelaysAttached = false;
    // The kept details' work off the window's thread, and what it hands back.
    struct TKeptDetailsResult;
    struct TKeptDetailsResults;
    std::unique_ptr<TKeyStoreWorker> FKeyStoreWorker;
    std::shared_ptr<TKeptDetailsResults> FKeptDetailsResults;
    // Each answer that stores details counts up: only the newest one's protected password is
    // written.
    std::uint64_t FDetailsSaves = 0;
    // The credential request on screen waits for the kept password to be opened, and for its
    // time-out (not stopped by the user meanwhile).
    bool FKeptPasswordWaits = false;
    bool FDetailsTimeoutWaits = false;
    TInformationSink FInformationSink;
    std::function<void()> FCustomerInfoRequest;
    std::function<void(const QUrl&)> FOpenUrl;
    std::function<TKeyboardFocus()> FKeyboardFocus;
    TMessageBox FMessageBox;
};

// The program's one popup window; null while there is none.
extern TfrmMain* frmMain;
