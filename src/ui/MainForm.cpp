#include "MainForm.h"

#include "Image.h"
#include "KeyStoreWorker.h"
#include "Pictures.h"
#include "ResourceStrings.h"
#include "Translation.h"
#include "TrayIcon.h"
#include "WindowsBitmap.h"
#include "actions/PrintJobActions.h"
#include "actions/ServerLinkStart.h"
#include "log/KarvexLog.h"
#include "platform/TextConv.h"
#include "settings/KarvexClientSettings.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <mutex>
#include <vector>

TfrmMain* frmMain = nullptr;

struct TfrmMain::TWakeTarget
{
    std::mutex Lock;
    TfrmMain* Window = nullptr;
    // One wake-up in the window's queue is enough for a burst of adds.
    std::atomic<bool> Posted{false};
};

struct TfrmMain::TKeptDetailsResult
{
    // A new password protected for a save (Generation tells which); else the kept one opened.
    bool Protected = false;
    std::uint64_t Generation = 0;
    TOpenedTagPassword Value;
};

struct TfrmMain::TKeptDetailsResults
{
    std::mutex Lock;
    TfrmMain* Window = nullptr;
    std::vector<TKeptDetailsResult> Done;

    // On the key store's thread: hands AResult to the window's thread.
    void Deliver(TKeptDetailsResult AResult)
    {
        std::lock_guard hold(Lock);
        Done.push_back(std::move(AResult));
        if (Window && Done.size() == 1)
            QMetaObject::invokeMethod(Window, &TfrmMain::TakeKeptDetailsResults,
                                      Qt::QueuedConnection);
    }
};

namespace {

constexpr int FormSize = 315;
constexpr int ActionsInterval = 100;

const QColor Red(255, 0, 0);
const QColor White(255, 255, 255);

// "Arial Narrow" and "Tahoma" are asked for by name; where they are missing the narrow
// Liberation face keeps the texts inside their fixed label sizes, then the platform's sans.
QFont WindowFont(const char* AFamily, int APixelSize, bool ABold = false)
{
    QFont font;
    font.setFamilies({QString::fromLatin1(AFamily), QStringLiteral("Liberation Sans Narrow"),
                      QStringLiteral("sans-serif")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(APixelSize);
    font.setBold(ABold);
    return font;
}

QLabel* NewLabel(QWidget* AParent, const char* AName, const QRect& AGeometry, const char* AText,
                 int APixelSize, bool ABold = false)
{
    auto* label = new QLabel(QString::fromUtf8(AText), AParent);
    label->setObjectName(QString::fromLatin1(AName));
    label->setGeometry(AGeometry);
    label->setFont(WindowFont("Tahoma", APixelSize, ABold));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Names, codes, prices and the custom text come from the server or the print job: a "<" in
    // them is a character, never markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

TImage* NewImage(QWidget* AParent, const char* AName, const QRect& AGeometry,
                 const QString& ADrawing, const char* AAccessibleName)
{
    auto* image = new TImage(AParent);
    image->setObjectName(QString::fromLatin1(AName));
    image->setGeometry(AGeometry);
    image->SetDrawing(ADrawing);
    image->setAccessibleName(QString::fromUtf8(AAccessibleName));
    return image;
}

QLineEdit* NewEdit(QWidget* AParent, const char* AName, const QRect& AGeometry)
{
    auto* edit = new QLineEdit(AParent);
    edit->setObjectName(QString::fromLatin1(AName));
    edit->setGeometry(AGeometry);
    edit->setFont(WindowFont("Arial Narrow", 12, true));
    QPalette palette = edit->palette();
    palette.setColor(QPalette::Base, Red);
    palette.setColor(QPalette::Text, White);
    edit->setPalette(palette);
    // One look for both edits, and "*" for each character of the password.
    edit->setStyleSheet(
        QStringLiteral("QLineEdit { background: rgb(255, 0, 0); color: white; border: 1px solid "
                       "white; padding: 0 2px; lineedit-password-character: 42; }"));
    return edit;
}

bool IsEnter(int AKey)
{
    return AKey == Qt::Key_Return || AKey == Qt::Key_Enter;
}

// A key that types a character (Enter, Backspace and Escape included), as opposed to a lone
// modifier or a navigation key.
bool IsCharacterKey(const QKeyEvent* AEvent)
{
    return !AEvent->text().isEmpty() || IsEnter(AEvent->key());
}

QString Text(const std::u16string& AText)
{
    return QString::fromStdU16String(AText);
}

} // namespace

TfrmMain::TfrmMain(QWidget* AParent) : TfrmMain(TTrayIconOptions{}, AParent) {}

TfrmMain::TfrmMain(const TTrayIconOptions& ATrayOptions, QWidget* AParent)
    : QWidget(AParent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      FWakeTarget(std::make_shared<TWakeTarget>()),
      FKeyStoreWorker(std::make_unique<TKeyStoreWorker>()),
      FKeptDetailsResults(std::make_shared<TKeptDetailsResults>()),
      FOpenUrl([](const QUrl& AUrl) { QDesktopServices::openUrl(AUrl); }),
      FKeyboardFocus(&KeyboardFocus)
{
    FWakeTarget->Window = this;
    FKeptDetailsResults->Window = this;
    if (!frmMain)
        frmMain = this;
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Karvex Pravona mini client"));
    setFixedSize(FormSize, FormSize);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Red);
    palette.setColor(QPalette::WindowText, White);
    palette.setColor(QPalette::ButtonText, White);
    palette.setColor(QPalette::Text, White);
    setPalette(palette);
    setFont(WindowFont("Arial Narrow", 16));
    // The print-code popup never takes the keyboard, yet the logo's hint must show on hover.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    // A popup appears while the user may be typing in another program: showing it must not
    // take the keys from there (window managers honour this as well).
    setAttribute(Qt::WA_ShowWithoutActivating);

    CreateControls();
    CreateMessageControls();
    CreateTrayIcon(ATrayOptions);

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - QPoint(FormSize / 2, FormSize / 2));
}

TfrmMain::~TfrmMain()
{
    // The relays call from the link's threads: no call may reach a window that is gone.
    if (FRelaysAttached) {
        ServerLinkStart().Messages().Attach(nullptr);
        ServerLinkStart().CustomerInfo().Attach(nullptr);
    }
    {
        // The list may outlive the window; its adds must not reach a window that is gone.
        std::lock_guard lock(FWakeTarget->Lock);
        FWakeTarget->Window = nullptr;
    }
    // A save still on the key store's thread is finished, and written, before the window goes.
    FKeyStoreWorker->Finish();
    TakeKeptDetailsResults();
    {
        std::lock_guard lock(FKeptDetailsResults->Lock);
        FKeptDetailsResults->Window = nullptr;
    }
    if (frmMain == this)
        frmMain = nullptr;
}

void TfrmMain::CreateControls()
{
    // Created in the order in which they lie on each other: later ones are drawn on top.
    lblKarvex = NewLabel(this, "lblKarvex", {0, 302, 36, 13}, "karvex", 11, true);
    lblInfo = NewLabel(this, "lblInfo", {81, 10, 219, 65}, "", 12);
    lblInfo->setWordWrap(true);
    lblPowered = NewLabel(this, "lblPowered", {40, 302, 42, 13}, "powered", 11);

    imgLogo = NewImage(this, "imgLogo", {0, 0, 75, 75}, Pictures::Logo, "Logo");
    imgLogo->SetCenter(true);
    imgLogo->SetProportional(true);
    imgOk = NewImage(this, "imgOk", {250, 240, 50, 50}, Pictures::Ok, "OK");
    imgOk->SetButton(true);
    imgUser = NewImage(this, "imgUser", {75, 150, 24, 24}, Pictures::User, "Tag data");
    imgPassword =
        NewImage(this, "imgPassword", {75, 181, 24, 24}, Pictures::Password, "Tag password");
    imgCancel = NewImage(this, "imgCancel", {172, 240, 50, 50}, Pictures::Cancel, "Cancel");
    imgCancel->SetButton(true);
    imgPrintCode =
        NewImage(this, "imgPrintCode", {126, 200, 100, 101}, Pictures::PrintCode, "Print code");
    imgPrintCode->SetCenter(true);

    lblDocumentName = NewLabel(this, "lblDocumentName", {0, 116, 315, 19}, "documentname", 13);
    lblDocumentName->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    lblPrintCode = NewLabel(this, "lblPrintCode", {0, 141, 315, 33}, "123456", 27, true);
    lblPrintCode->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // Its name is its text, the code itself.
    lblPrintCode->setAccessibleDescription(QStringLiteral("Print code"));
    imgPages = NewImage(this, "imgPages", {25, 81, 24, 24}, Pictures::Pages, "Pages");
    imgCoins = NewImage(this, "imgCoins", {200, 81, 24, 24}, Pictures::Coins, "Price");
    lblPrice = NewLabel(this, "lblPrice", {230, 88, 85, 19}, "", 13);
    lblPages = NewLabel(this, "lblPages", {55, 88, 139, 19}, "", 13);

    ebTagData = NewEdit(this, "ebTagData", {100, 152, 200, 23});
    ebTagPassword = NewEdit(this, "ebTagPassword", {100, 181, 200, 23});
    ebTagPassword->setEchoMode(QLineEdit::Password);
    cbKeepUserDetails = new QCheckBox(QStringLiteral("keep user details"), this);
    cbKeepUserDetails->setObjectName(QStringLiteral("cbKeepUserDetails"));
    cbKeepUserDetails->setGeometry(100, 215, 200, 19);
    cbKeepUserDetails->setFont(WindowFont("Tahoma", 12));
    // A white box with a dark check mark; the caption stays white.
    QPalette boxPalette = cbKeepUserDetails->palette();
    boxPalette.setColor(QPalette::Base, White);
    boxPalette.setColor(QPalette::Text, Qt::black);
    cbKeepUserDetails->setPalette(boxPalette);
    // Read out as what they ask for; the password field says it hides what is typed.
    ebTagData->setAccessibleName(QStringLiteral("Tag data"));
    ebTagPassword->setAccessibleName(QStringLiteral("Tag password"));
    setTabOrder(ebTagData, ebTagPassword);
    setTabOrder(ebTagPassword, cbKeepUserDetails);
    // Then the answers, from left to right as they lie: Cancel, and OK after it, which was
    // made before the edits and so comes round again first.
    setTabOrder(cbKeepUserDetails, imgCancel);

    for (QObject* control : {static_cast<QObject*>(ebTagData), static_cast<QObject*>(ebTagPassword),
                             static_cast<QObject*>(cbKeepUserDetails)})
        control->installEventFilter(this);
    connect(imgOk, &TImage::Clicked, this, &TfrmMain::imgOkClick);
    connect(imgCancel, &TImage::Clicked, this, &TfrmMain::imgCancelClick);
    connect(imgLogo, &TImage::Clicked, this, &TfrmMain::imgLogoClick);
    connect(cbKeepUserDetails, &QCheckBox::clicked, this, &TfrmMain::cbKeepUserDetailsClick);

    tmrActions = new QTimer(this);
    tmrActions->setObjectName(QStringLiteral("tmrActions"));
    tmrActions->setInterval(ActionsInterval);
    connect(tmrActions, &QTimer::timeout, this, &TfrmMain::tmrActionsTimer);
    tmrTimeout = new QTimer(this);
    tmrTimeout->setObjectName(QStringLiteral("tmrTimeout"));
    // A coarse timer may fire up to 5 % early; the user is promised the whole time-out.
    tmrTimeout->setTimerType(Qt::PreciseTimer);
    connect(tmrTimeout, &QTimer::timeout, this, &TfrmMain::tmrTimeoutTimer);
}

void TfrmMain::CreateTrayIcon(const TTrayIconOptions& AOptions)
{
    Tray = new TTrayIcon(this, AOptions);
    pmSysTray = Tray->pmSysTray;
    Close1 = Tray->Close1;
    Trayicon = Tray->Trayicon;
    connect(Tray, &TTrayIcon::CloseRequested, this, &TfrmMain::Close1Click);
    connect(Tray, &TTrayIcon::MenuAboutToShow, this, &TfrmMain::TrayMenuAboutToShow);
    Tray->Show();
}

QString TfrmMain::FormatDocumentName(const QString& ADocumentName)
{
    constexpr qsizetype MaxLength = 45;
    const qsizetype separator =
        std::max(ADocumentName.lastIndexOf(u'\\'), ADocumentName.lastIndexOf(u':'));
    QString name = ADocumentName.mid(separator + 1);
    if (name.size() <= MaxLength)
        return name;
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot >= 0 ? name.mid(dot) : QString();
    qsizetype keep = std::max<qsizetype>(0, MaxLength - extension.size());
    // Never keep half of a character that takes two code units.
    if (keep > 0 && name.at(keep - 1).isHighSurrogate())
        --keep;
    return name.left(keep) + QStringLiteral("...") + extension;
}

bool TfrmMain::IsOpenableLink(const QString& ALink)
{
    const QUrl url(ALink, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

void TfrmMain::Customization(const std::u16string& ALinkText, const std::u16string& ALinkURL,
                             const std::u16string& ACustomText,
                             std::span<const std::uint8_t> ALogoStream, bool AAlwaysShowDetails,
                             bool AShowBalance)
{
    // Runs on the command consumer thread: copy everything, touch nothing of the window. A
    // server sending faster than the window applies leaves one copy waiting, not one per send.
    TWaitingCustomization customization{
        Text(ALinkText),
        Text(ALinkURL),
        Text(ACustomText),
        QByteArray(reinterpret_cast<const char*>(ALogoStream.data()),
                   qsizetype(ALogoStream.size())),
        AAlwaysShowDetails,
        AShowBalance};
    const auto keepOlderLogo = [](TWaitingCustomization& ANewer, TWaitingCustomization&& AOlder) {
        if (ANewer.Logo.isEmpty())
            ANewer.Logo = std::move(AOlder.Logo);
    };
    if (FWaitingCustomization.Put(std::move(customization), keepOlderLogo) ==
        THandOverResult::hoWake)
        QMetaObject::invokeMethod(this, &TfrmMain::ApplyWaitingCustomization, Qt::AutoConnection);
}

void TfrmMain::ApplyWaitingCustomization()
{
    if (auto waiting = FWaitingCustomization.Take())
        ApplyCustomization(waiting->LinkText, waiting->LinkURL, waiting->CustomText, waiting->Logo,
                           waiting->AlwaysShowDetails, waiting->ShowBalance);
}

void TfrmMain::ApplyCustomization(const QString& ALinkText, const QString& ALinkURL,
                                  const QString& ACustomText, const QByteArray& ALogo,
                                  bool AAlwaysShowDetails, bool AShowBalance)
{
    FLinkURL = ALinkURL;
    FCustomText = ACustomText;
    // Like the texts, from the next popup on.
    FAlwaysShowDetails = AAlwaysShowDetails;
    FShowBalance = AShowBalance;
    imgLogo->setToolTip(ALinkText);
    if (ALogo.isEmpty())
        return;
    // A logo that is not a readable bitmap leaves the logo area empty.
    QImage logo = ReadWindowsBitmap(ALogo);
    // It is only ever drawn scaled down into its area: keep it at that size, not as sent.
    if (logo.width() > imgLogo->width() || logo.height() > imgLogo->height())
        logo = logo.scaled(imgLogo->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    imgLogo->SetPicture(logo);
}

void TfrmMain::SetPrintJobActions(TPrintJobActions* AActions)
{
    FPrintJobActions = AActions;
    if (!AActions)
        return;
    // Runs on the command consumer thread with the list's lock held: only queue the wake-up.
    AActions->SetOnActionAdded([target = FWakeTarget] {
        std::lock_guard lock(target->Lock);
        if (target->Window && !target->Posted.exchange(true))
            QMetaObject::invokeMethod(target->Window, &TfrmMain::ActionsWake, Qt::QueuedConnection);
    });
}

void TfrmMain::ActionsWake()
{
    // Cleared before the pass: an action added from here on posts a wake-up of its own.
    FWakeTarget->Posted = false;
    if (FCurrentPrintjobAction || !(tmrActions->isActive() || FActionsAsleep))
        return;
    if (FActionsAsleep) {
        FActionsAsleep = false;
        tmrActions->start();
    }
    tmrActionsTimer();
}

void TfrmMain::tmrActionsTimer()
{
    ++FActionsPasses;
    if (!FPrintJobActions)
        return;
    TPrintJobAction* action = FPrintJobActions->GetAction();
    if (!action) {
        // Nothing left at all, not even an answer on its way out: the timer sleeps until the
        // next add wakes the window. An add after the count has posted its wake-up already.
        if (tmrActions->isActive() && FPrintJobActions->Count() == 0) {
            tmrActions->stop();
            FActionsAsleep = true;
        }
        return;
    }
    FActionsAsleep = false;
    tmrActions->stop();
    // A language the server named comes before the popup is filled, never while one is shown.
    ApplyPendingLanguage();
    FCurrentPrintjobAction = action;
    if (IsMessageKind(action->MessageType()))
        ShowMessageAction(*action);
    else
        ShowPartControls(*action);
    show();
    PlaceOnPrimaryMonitor();
    if (IsMessageKind(action->MessageType()))
        FitMessage();
    // A credential request is answered by typing: the tag data field takes the keys at once,
    // unless the user is typing in another program, whose keys (an Enter among them) must not
    // land here. Then the first click into the popup takes the keyboard.
    if (action->MessageType() == pmtEnterUserDetails) {
        const TKeyboardFocus focus = FKeyboardFocus ? FKeyboardFocus() : TKeyboardFocus::Unknown;
        if (focus == TKeyboardFocus::Nowhere || focus == TKeyboardFocus::Ours)
            TakeKeyboard(ebTagData);
        else
            // Should the window be activated all the same (a window manager that ignores the
            // request), the keys reach no edit until the user clicks into one.
            setFocus(Qt::OtherFocusReason);
    }
}

void TfrmMain::ShowPartControls(const TPrintJobAction& AAction)
{
    HideMessageControls();
    imgOk->show();
    lblDocumentName->show();
    // The fields that describe the job do not change once the action is in the list.
    lblDocumentName->setText(FormatDocumentName(Text(AAction.DocumentName())));

    if (AAction.MessageType() == pmtEnterUserDetails) {
        lblInfo->setText(!FCustomText.isEmpty() ? FCustomText
                                                : GetText(LoadResString(SNoUserInformation)));
        for (QWidget* control :
             std::initializer_list<QWidget*>{cbKeepUserDetails, imgPrintCode, lblPrintCode,
                                             imgPages, lblPages, imgCoins, lblPrice})
            control->hide();
        for (QWidget* control : std::initializer_list<QWidget*>{ebTagPassword, imgCancel, imgUser,
                                                                imgPassword, ebTagData})
            control->show();
        ebTagData->setText(QString());
        ebTagPassword->setText(QString());
        FKeptPasswordWaits = false;
        FDetailsTimeoutWaits = false;
        FillKeptUserDetails();
    }
    if (AAction.MessageType() == pmtJobCode) {
        StopDetailsTimeout();
        lblPrintCode->setText(Text(AAction.JobCode()));
        const int pages = AAction.NumberOfPages();
        lblPages->setText(QString::number(pages) + u' ' +
                          GetText(LoadResString(pages == 1 ? SPage : SPages)));
        lblPrice->setText(Text(AAction.Price()));
        lblInfo->setText(!FCustomText.isEmpty() ? FCustomText
                                                : GetText(LoadResString(SPrintCodeInfo)));
        for (QWidget* control : std::initializer_list<QWidget*>{
                 cbKeepUserDetails, ebTagData, ebTagPassword, imgCancel, imgUser, imgPassword})
            control->hide();
        for (QWidget* control : std::initializer_list<QWidget*>{
                 imgPrintCode, lblPrintCode, imgPages, lblPages, imgCoins, lblPrice})
            control->show();
        lblBalance->setText(TTrayIcon::PersonalBalanceText(FPersonalBalance));
        lblBalance->setVisible(FShowBalance && !FPersonalBalance.isEmpty());
        lnkDetails->setText(GetText(QStringLiteral("Details")));
        lnkDetails->setVisible(FAlwaysShowDetails);
    }
}

bool TfrmMain::ShowsCredentialRequest() const
{
    return FCurrentPrintjobAction != nullptr && isVisible() &&
           FCurrentPrintjobAction->MessageType() == pmtEnterUserDetails;
}

void TfrmMain::TakeKeyboard(QWidget* AControl)
{
    activateWindow();
    AControl->setFocus(Qt::ActiveWindowFocusReason);
}

void TfrmMain::FillKeptUserDetails()
{
    try {
        const TKarvexClientSettings& settings = ClientSettings();
        if (!settings.AllowDetailsStorage())
            return;
        cbKeepUserDetails->show();
        cbKeepUserDetails->setChecked(settings.KeepUserDetails());
        if (!settings.KeepUserDetails())
            return;
        ebTagData->setText(Text(settings.TagData()));
        if (!settings.TagPasswordOpen()) {
            // Still being opened: it comes, with the time-out, as soon as it is open.
            FKeptPasswordWaits = true;
            FDetailsTimeoutWaits = true;
            return;
        }
        ebTagPassword->setText(Text(settings.TagPassword().Value()));
        ArmDetailsTimeout();
    } catch (const std::exception& AError) {
        // Settings that cannot be read leave the request as if storage were not allowed.
        LogError(0, u"TfrmMain.tmrActionsTimer --> Exception: " + Utf8ToUtf16(AError.what()));
    }
}

void TfrmMain::ArmDetailsTimeout()
{
    FDetailsTimeoutWaits = false;
    // Armed only for a request filled from kept details: storage allowed, details kept, a
    // positive time-out.
    const TKarvexClientSettings& settings = ClientSettings();
    if (settings.DetailsPopupTimeout() > 0) {
        tmrTimeout->setInterval(settings.DetailsPopupTimeout());
        tmrTimeout->start();
    }
}

void TfrmMain::StoreUserDetails()
{
    try {
        TKarvexClientSettings& settings = ClientSettings();
        if (!settings.AllowDetailsStorage() || ebTagData->text().isEmpty())
            return;
        const std::uint64_t generation = ++FDetailsSaves;
        settings.SetKeepUserDetails(cbKeepUserDetails->isChecked());
        if (settings.KeepUserDetails()) {
            settings.SetTagData(ebTagData->text().toStdU16String());
            // A kept password that was still being opened and not typed over stays as stored.
            if (settings.TagPasswordOpen() || ebTagPassword->isModified())
                settings.SetTagPassword(TSecretText(ebTagPassword->text().toStdU16String()));
        } else {
            settings.SetTagData({});
            settings.SetTagPassword({});
        }
        // Nothing new to protect: the file is written at once, without the key.
        if (settings.TagPassword().empty() || !settings.StoredTagPassword().empty()) {
            settings.SaveUserSettings();
            return;
        }
        ProtectKeptTagPassword(settings.TagPassword().Copy(), generation);
    } catch (const std::exception& AError) {
        // The answer is already given; the window still goes back to idle.
        LogError(0, u"TfrmMain.FinishCurrentAction --> Exception: " + Utf8ToUtf16(AError.what()));
    }
}

void TfrmMain::ProtectKeptTagPassword(TSecretText APassword, std::uint64_t AGeneration)
{
    auto password = std::make_shared<TSecretText>(std::move(APassword));
    FKeyStoreWorker->Run([results = FKeptDetailsResults, password, AGeneration] {
        TKeptDetailsResult result;
        result.Protected = true;
        result.Generation = AGeneration;
        try {
            result.Value.StoredForm = TKarvexClientSettings::ProtectTagPassword(*password);
        } catch (const std::exception& AError) {
            result.Value.Problem = Utf8ToUtf16(AError.what());
        }
        result.Value.Password = std::move(*password);
        results->Deliver(std::move(result));
    });
}

void TfrmMain::OpenKeptTagPassword()
{
    const TKarvexClientSettings& settings = ClientSettings();
    if (settings.TagPasswordOpen())
        return;
    FKeyStoreWorker->Run([results = FKeptDetailsResults, stored = settings.StoredTagPassword()] {
        TKeptDetailsResult result;
        result.Value = TKarvexClientSettings::OpenTagPassword(stored);
        TOpenedTagPassword& opened = result.Value;
        // Kept in the older form: protected here, so that no save on the window's thread needs
        // the key. Should that fail, the next save tries again.
        if (opened.Problem.empty() && opened.StoredForm.empty() && !opened.Password.empty()) {
            try {
                opened.StoredForm = TKarvexClientSettings::ProtectTagPassword(opened.Password);
            } catch (const std::exception&) {
                opened.StoredForm.clear();
            }
        }
        results->Deliver(std::move(result));
    });
}

bool TfrmMain::KeptDetailsBusy() const
{
    std::lock_guard hold(FKeptDetailsResults->Lock);
    return FKeyStoreWorker->Busy() || !FKeptDetailsResults->Done.empty();
}

void TfrmMain::TakeKeptDetailsResults()
{
    std::vector<TKeptDetailsResult> done;
    {
        std::lock_guard hold(FKeptDetailsResults->Lock);
        done.swap(FKeptDetailsResults->Done);
    }
    for (TKeptDetailsResult& result : done) {
        try {
            TKarvexClientSettings& settings = ClientSettings();
            if (!result.Protected) {
                settings.TakeOpenedTagPassword(std::move(result.Value));
                if (!FKeptPasswordWaits)
                    continue;
                FKeptPasswordWaits = false;
                if (!ShowsCredentialRequest())
                    continue;
                if (ebTagPassword->text().isEmpty() && !ebTagPassword->isModified()) {
                    ebTagPassword->setText(Text(settings.TagPassword().Value()));
                    if (FDetailsTimeoutWaits)
                        ArmDetailsTimeout();
                }
                continue;
            }
            // A later answer stored other details meanwhile: its own result writes them.
            if (result.Generation != FDetailsSaves)
                continue;
            if (!result.Value.Problem.empty()) {
                LogError(0, u"TfrmMain.FinishCurrentAction --> Exception: " + result.Value.Problem);
                continue;
            }
            settings.SetTagPassword(std::move(result.Value.Password),
                                    std::move(result.Value.StoredForm));
            settings.SaveUserSettings();
        } catch (const std::exception& AError) {
            LogError(0,
                     u"TfrmMain.FinishCurrentAction --> Exception: " + Utf8ToUtf16(AError.what()));
        }
    }
}

void TfrmMain::StopDetailsTimeout()
{
    tmrTimeout->stop();
    FDetailsTimeoutWaits = false;
}

void TfrmMain::FinishCurrentAction(bool ACancel)
{
    StopDetailsTimeout();
    if (FCurrentPrintjobAction && FPrintJobActions) {
        // Handled is written last and under the lock: from then on the reaction handler may
        // send and free the action, so it is not touched again here.
        const auto hold = FPrintJobActions->Hold();
        FCurrentPrintjobAction->SetTagData(ebTagData->text().toStdU16String());
        FCurrentPrintjobAction->SetTagPassword(TSecretText(ebTagPassword->text().toStdU16String()));
        FCurrentPrintjobAction->SetCancel(ACancel);
        if (FCurrentPrintjobAction->MessageType() == pmtEnterUserDetails)
            FCurrentPrintjobAction->SetAnswer(pmrUserDetails);
        // Sets Handled and wakes the reaction handler.
        FPrintJobActions->MarkAnswered(FCurrentPrintjobAction);
    }
    StoreUserDetails();
    LeaveCurrentAction();
}

void TfrmMain::LeaveCurrentAction()
{
    // Set rather than cleared: setting the text also drops the edits' undo history, which would
    // keep what was typed (the password) in memory.
    ebTagData->setText(QString());
    ebTagPassword->setText(QString());
    FKeptPasswordWaits = false;
    FDetailsTimeoutWaits = false;
    FCurrentPrintjobAction = nullptr;
    tmrActions->start();
    hide();
    ApplyPendingLanguage();
    // The next action comes up at once, once the click or key that answered is done with.
    QMetaObject::invokeMethod(this, &TfrmMain::ActionsWake, Qt::QueuedConnection);
}

void TfrmMain::PlaceOnPrimaryMonitor()
{
    resize(FormSize, FormSize);
    const QList<QScreen*> screens = QGuiApplication::screens();
    LogDebug(u"Screen.MonitorCount: " + QString::number(screens.size()).toStdU16String());
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* screen : screens) {
        if (screen != primary)
            continue;
        // By the work area's right and bottom edges, so the window lands in the corner also
        // when a panel sits at the left or top or the monitor does not start at the origin.
        const QRect area = screen->availableGeometry();
        const int left = area.x() + area.width() - width();
        const int top = area.y() + area.height() - height();
        move(left, top);
        LogDebug(QStringLiteral("Width: %1, Height: %2, X: %3, Y: %4")
                     .arg(area.width())
                     .arg(area.height())
                     .arg(left)
                     .arg(top)
                     .toStdU16String());
        return;
    }
    LogDebug(u"No primary monitor found");
}

void TfrmMain::tmrTimeoutTimer()
{
    StopDetailsTimeout();
    // The details time-out answers credential requests only; nothing else is ever confirmed
    // without the user.
    if (ShowsCredentialRequest())
        FinishCurrentAction(false);
}

void TfrmMain::imgOkClick()
{
    FinishCurrentAction(false);
}

void TfrmMain::imgCancelClick()
{
    FinishCurrentAction(true);
}

void TfrmMain::imgLogoClick()
{
    if (FLinkURL.isEmpty())
        return;
    if (!IsOpenableLink(FLinkURL)) {
        LogDebug(u"Logo link not opened, only http and https links are: " +
                 FLinkURL.toStdU16String());
        return;
    }
    FOpenUrl(QUrl(FLinkURL, QUrl::StrictMode));
}

void TfrmMain::ebTagDataClick()
{
    StopDetailsTimeout();
}

void TfrmMain::ebTagPasswordClick()
{
    StopDetailsTimeout();
}

void TfrmMain::ebTagDataKeyPress(int AKey)
{
    StopDetailsTimeout();
    if (IsEnter(AKey))
        FinishCurrentAction(false);
}

void TfrmMain::ebTagPasswordKeyPress(int AKey)
{
    StopDetailsTimeout();
    if (IsEnter(AKey))
        FinishCurrentAction(false);
}

void TfrmMain::cbKeepUserDetailsClick()
{
    StopDetailsTimeout();
}

void TfrmMain::cbKeepUserDetailsKeyPress(int)
{
    StopDetailsTimeout();
}

void TfrmMain::FormClick()
{
    StopDetailsTimeout();
}

void TfrmMain::Close1Click()
{
    close();
}

bool TfrmMain::eventFilter(QObject* AWatched, QEvent* AEvent)
{
    // The handlers run first; the event then goes on to the control unchanged.
    if (AEvent->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(AEvent);
        if (IsCharacterKey(key)) {
            if (AWatched == ebTagData)
                ebTagDataKeyPress(key->key());
            else if (AWatched == ebTagPassword)
                ebTagPasswordKeyPress(key->key());
            else if (AWatched == cbKeepUserDetails) {
                cbKeepUserDetailsKeyPress(key->key());
                // Enter on the check box only stops the time-out: it does not reach the window,
                // where it would confirm.
                if (IsEnter(key->key()))
                    return true;
            }
        }
    } else if (AEvent->type() == QEvent::MouseButtonPress) {
        if (ShowsCredentialRequest())
            TakeKeyboard(static_cast<QWidget*>(AWatched));
    } else if (AEvent->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(AEvent);
        const auto* widget = static_cast<QWidget*>(AWatched);
        if (mouse->button() == Qt::LeftButton &&
            widget->rect().contains(mouse->position().toPoint())) {
            if (AWatched == ebTagData)
                ebTagDataClick();
            else if (AWatched == ebTagPassword)
                ebTagPasswordClick();
        }
    }
    return QWidget::eventFilter(AWatched, AEvent);
}

void TfrmMain::keyPressEvent(QKeyEvent* AEvent)
{
    // The keys that no control took. Enter confirms; Escape cancels a credential request and
    // confirms a print code, whose only answer is OK.
    if (ShowsMessage()) {
        // Enter presses the default answer. Escape confirms only an informational popup that
        // need not be answered; any other message waits for an answer.
        if (IsEnter(AEvent->key())) {
            AEvent->accept();
            if (QPushButton* button = DefaultButton(); button && button->isEnabled())
                button->click();
            return;
        }
        if (AEvent->key() == Qt::Key_Escape) {
            AEvent->accept();
            if (FCurrentPrintjobAction->MessageType() == pmtInform &&
                !FCurrentPrintjobAction->Mandatory())
                AnswerCurrentAction(pmrOk);
            return;
        }
    } else if (FCurrentPrintjobAction && isVisible()) {
        const bool escape = AEvent->key() == Qt::Key_Escape;
        if (escape || IsEnter(AEvent->key())) {
            AEvent->accept();
            FinishCurrentAction(escape && ShowsCredentialRequest());
            return;
        }
    }
    QWidget::keyPressEvent(AEvent);
}

void TfrmMain::mousePressEvent(QMouseEvent* AEvent)
{
    AEvent->accept();
    // A click on the free area or a label: the keys go where they went before, else to the
    // tag data.
    if (ShowsCredentialRequest()) {
        QWidget* control = focusWidget();
        const bool typable =
            control == ebTagData || control == ebTagPassword || control == cbKeepUserDetails;
        TakeKeyboard(typable && control->isVisible() ? control : ebTagData);
    }
}

void TfrmMain::mouseReleaseEvent(QMouseEvent* AEvent)
{
    // A label passes its clicks on to the window; only the window's free area counts.
    const QPoint at = AEvent->position().toPoint();
    if (AEvent->button() == Qt::LeftButton && rect().contains(at) && !childAt(at))
        FormClick();
    QWidget::mouseReleaseEvent(AEvent);
}

void TfrmMain::closeEvent(QCloseEvent* AEvent)
{
    AEvent->accept();
    emit Closed();
    QCoreApplication::quit();
}
