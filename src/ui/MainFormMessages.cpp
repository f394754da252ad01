// The popup window's messages from the server (to confirm, to accept or decline, to answer with
// a cost center), its simple messages, the balances and the server's language.

#include "DesktopNotifications.h"
#include "Image.h"
#include "MainForm.h"
#include "ShownText.h"
#include "Translation.h"
#include "TrayIcon.h"
#include "actions/PrintJobActions.h"
#include "link/KarvexWireCodec.h"
#include "log/KarvexLog.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyledItemDelegate>

namespace {

// Beside the logo and under the caption: the message, then the cost centers, then the answers
// in a row at the bottom right, above the footer.
constexpr int MessageLeft = 15;
constexpr int MessageWidth = 285;
constexpr int MessageTopAlone = 81; // no document name
constexpr int MessageTopUnderName = 141;
constexpr int MessageBottom = 242;
constexpr int MessageBottomAboveChoice = 205;
const QRect CostCenterCaptionPlace(15, 215, 97, 19);
const QRect CostCenterPlace(112, 212, 188, 25);
const QRect NoCostCentersPlace(15, 210, 285, 38);
const QRect OkPlace(205, 252, 95, 36);
const QRect AcceptPlace(205, 252, 95, 36);
const QRect DeclinePlace(100, 252, 95, 36);
// Left of the print-code keypad and below the credential controls: a corner that none of the
// fixed controls of either popup covers.
const QRect BalancePlace(5, 238, 118, 56);
const QRect DetailsPlace(5, 212, 90, 19);

QFont MessageFont(int APixelSize, bool ABold = false, bool AUnderline = false)
{
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans Narrow"),
                      QStringLiteral("sans-serif")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(APixelSize);
    font.setBold(ABold);
    font.setUnderline(AUnderline);
    return font;
}

QLabel* NewMessageLabel(QWidget* AParent, const char* AName, int APixelSize)
{
    auto* label = new QLabel(AParent);
    label->setObjectName(QString::fromLatin1(AName));
    label->setFont(MessageFont(APixelSize));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    // What the server sends is shown as it stands, never as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// White caption on red in a white frame; the default answer has a heavier frame, the one with
// the keyboard turns white.
QPushButton* NewAnswerButton(QWidget* AParent, const char* AName, const QRect& AGeometry)
{
    auto* button = new QPushButton(AParent);
    button->setObjectName(QString::fromLatin1(AName));
    button->setGeometry(AGeometry);
    button->setFont(MessageFont(13, true));
    button->setFocusPolicy(Qt::StrongFocus);
    // Enter on a button with the keyboard presses that button, as in a dialog.
    button->setAutoDefault(true);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgb(255, 0, 0); color: white; border: 1px solid white; "
        "padding: 0 4px; }"
        "QPushButton:default { border: 3px solid white; }"
        "QPushButton:focus { background: white; color: rgb(255, 0, 0); }"
        "QPushButton:pressed { background: rgb(200, 0, 0); color: white; }"
        "QPushButton:disabled { color: rgb(255, 170, 170); border-color: rgb(255, 170, 170); }"));
    return button;
}

QString Text(const std::u16string& AText)
{
    return QString::fromStdU16String(AText);
}

const QStringList CatalogLanguages{QStringLiteral("de"), QStringLiteral("en"),
                                   QStringLiteral("es"), QStringLiteral("fr"),
                                   QStringLiteral("nl"), QStringLiteral("pt")};

} // namespace

void TfrmMain::CreateMessageControls()
{
    lblBalance = NewMessageLabel(this, "lblBalance", 12);
    lblBalance->setGeometry(BalancePlace);
    lblBalance->hide();

    lnkDetails = new QPushButton(this);
    lnkDetails->setObjectName(QStringLiteral("lnkDetails"));
    lnkDetails->setGeometry(DetailsPlace);
    lnkDetails->setFont(MessageFont(12, false, true));
    lnkDetails->setCursor(Qt::PointingHandCursor);
    lnkDetails->setFocusPolicy(Qt::StrongFocus);
    lnkDetails->setAutoDefault(true);
    lnkDetails->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; color: white; border: 1px solid transparent; "
        "text-align: left; padding: 0 1px; }"
        "QPushButton:focus { border: 1px dotted white; }"));
    lnkDetails->hide();
    connect(lnkDetails, &QPushButton::clicked, this, &TfrmMain::lnkDetailsClick);

    sbMessage = new QScrollArea(this);
    sbMessage->setObjectName(QStringLiteral("sbMessage"));
    sbMessage->setFrameShape(QFrame::NoFrame);
    sbMessage->setWidgetResizable(true);
    sbMessage->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sbMessage->setFocusPolicy(Qt::StrongFocus);
    // The window's red shows through; the text is white.
    sbMessage->setStyleSheet(
        QStringLiteral("QScrollArea { background: transparent; border: 1px solid transparent; }"
                       "QScrollArea:focus { border: 1px dotted white; }"
                       "QScrollArea > QWidget > QWidget { background: transparent; }"
                       "QScrollArea QLabel { color: white; background: transparent; }"));
    lblMessage = NewMessageLabel(sbMessage, "lblMessage", 13);
    lblMessage->setContentsMargins(2, 1, 2, 1);
    sbMessage->setWidget(lblMessage);
    sbMessage->viewport()->setAutoFillBackground(false);
    lblMessage->setAutoFillBackground(false);

    cmbCostCenter = new QComboBox(this);
    cmbCostCenter->setObjectName(QStringLiteral("cmbCostCenter"));
    cmbCostCenter->setGeometry(CostCenterPlace);
    cmbCostCenter->setFont(MessageFont(13));
    cmbCostCenter->setFocusPolicy(Qt::StrongFocus);
    cmbCostCenter->setStyleSheet(QStringLiteral(
        "QComboBox { background: rgb(255, 0, 0); color: white; border: 1px solid white; "
        "padding: 0 4px; }"
        "QComboBox:focus { border: 2px solid white; }"
        "QComboBox QAbstractItemView { background: white; color: black; "
        "selection-background-color: rgb(255, 0, 0); selection-color: white; }"));
    // The open list is a window of its own. Its rows are drawn as list items in the list's own
    // colours, black on white and the current one white on red: as menu rows they took the
    // popup's white text and were white on white.
    cmbCostCenter->setItemDelegate(new QStyledItemDelegate(cmbCostCenter));
    QPalette listPalette = cmbCostCenter->view()->palette();
    for (const QPalette::ColorRole role :
         {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        listPalette.setColor(role, Qt::black);
    for (const QPalette::ColorRole role : {QPalette::Base, QPalette::Window})
        listPalette.setColor(role, Qt::white);
    listPalette.setColor(QPalette::Highlight, QColor(255, 0, 0));
    listPalette.setColor(QPalette::HighlightedText, Qt::white);
    cmbCostCenter->view()->setPalette(listPalette);
    // Its caption names it for screen readers too.
    lblCostCenter = NewMessageLabel(this, "lblCostCenter", 12);
    lblCostCenter->setGeometry(CostCenterCaptionPlace);
    lblCostCenter->setWordWrap(false);
    lblCostCenter->setBuddy(cmbCostCenter);
    // Nothing chosen yet (the preselected one is not offered): OK waits for a choice.
    connect(cmbCostCenter, &QComboBox::currentIndexChanged, this,
            [this](int AIndex) { btnOk->setEnabled(cmbCostCenter->isHidden() || AIndex >= 0); });
    lblNoCostCenters = NewMessageLabel(this, "lblNoCostCenters", 13);
    lblNoCostCenters->setGeometry(NoCostCentersPlace);

    btnDecline = NewAnswerButton(this, "btnDecline", DeclinePlace);
    btnAccept = NewAnswerButton(this, "btnAccept", AcceptPlace);
    btnOk = NewAnswerButton(this, "btnOk", OkPlace);
    connect(btnDecline, &QPushButton::clicked, this, &TfrmMain::btnDeclineClick);
    connect(btnAccept, &QPushButton::clicked, this, &TfrmMain::btnAcceptClick);
    connect(btnOk, &QPushButton::clicked, this, &TfrmMain::btnOkClick);

    // The message, the choice, then the answers from left to right.
    setTabOrder(sbMessage, cmbCostCenter);
    setTabOrder(cmbCostCenter, btnDecline);
    setTabOrder(btnDecline, btnAccept);
    setTabOrder(btnAccept, btnOk);
    HideMessageControls();
}

bool TfrmMain::IsMessageKind(TPopupMessageType AType)
{
    return AType != pmtEnterUserDetails && AType != pmtJobCode;
}

bool TfrmMain::ShowsMessage() const
{
    return FCurrentPrintjobAction != nullptr && isVisible() &&
           IsMessageKind(FCurrentPrintjobAction->MessageType());
}

void TfrmMain::HideMessageControls()
{
    for (QWidget* control :
         std::initializer_list<QWidget*>{sbMessage, lblCostCenter, cmbCostCenter, lblNoCostCenters,
                                         btnDecline, btnAccept, btnOk, lblBalance, lnkDetails})
        control->hide();
}

void TfrmMain::ShowMessageAction(TPrintJobAction& AAction)
{
    StopDetailsTimeout();
    for (QWidget* control : std::initializer_list<QWidget*>{
             cbKeepUserDetails, ebTagData, ebTagPassword, imgCancel, imgUser, imgPassword,
             imgPrintCode, lblPrintCode, imgPages, lblPages, imgCoins, lblPrice, imgOk})
        control->hide();
    HideMessageControls();

    const TPopupMessageType type = AAction.MessageType();
    std::vector<TCostCenterChoice> costCenters;
    std::int32_t preselected = 0;
    {
        // The list's answer to a cost-center request and the customer's default may still
        // arrive for an action that is not shown yet: read them as one.
        const auto hold = FPrintJobActions->Hold();
        costCenters = AAction.CostCenters();
        preselected = AAction.CostCenterID();
    }

    const QString document = FormatDocumentName(Text(AAction.DocumentName()));
    lblDocumentName->setText(document);
    lblDocumentName->setVisible(!document.isEmpty());

    switch (type) {
    case pmtAccept:
        lblInfo->setText(GetText(QStringLiteral("Please read this message and accept it.")));
        break;
    case pmtAccceptDecline:
        lblInfo->setText(
            GetText(QStringLiteral("Please read this message and accept or decline it.")));
        break;
    case pmtCostCenter:
        lblInfo->setText(
            GetText(QStringLiteral("Please choose the cost center for this print job.")));
        break;
    default:
        lblInfo->setText(GetText(QStringLiteral("Message from the print server")));
        break;
    }

    const QString message = Text(AAction.MessageText());
    lblMessage->setText(message);
    sbMessage->setAccessibleName(GetText(QStringLiteral("Message")));
    sbMessage->setAccessibleDescription(message);
    sbMessage->setToolTip(message.size() > 200 ? QString() : PlainToolTip(message));
    const int top = document.isEmpty() ? MessageTopAlone : MessageTopUnderName;
    const int bottom = type == pmtCostCenter ? MessageBottomAboveChoice : MessageBottom;
    sbMessage->setGeometry(MessageLeft, top, MessageWidth, bottom - top);
    sbMessage->verticalScrollBar()->setValue(0);
    sbMessage->setVisible(!message.isEmpty());

    if (type == pmtCostCenter) {
        if (costCenters.empty()) {
            lblNoCostCenters->setText(GetText(QStringLiteral("No cost centers are available.")));
            lblNoCostCenters->show();
        } else {
            const QSignalBlocker quiet(cmbCostCenter);
            cmbCostCenter->clear();
            lblCostCenter->setText(GetText(QStringLiteral("Cost center")));
            cmbCostCenter->setAccessibleName(lblCostCenter->text());
            cmbCostCenter->setPlaceholderText(GetText(QStringLiteral("Choose a cost center")));
            for (const TCostCenterChoice& choice : costCenters) {
                const QString name = Text(choice.ShortName);
                cmbCostCenter->addItem(name.isEmpty() ? QString::number(choice.CostCenterID) : name,
                                       QVariant(choice.CostCenterID));
            }
            cmbCostCenter->setCurrentIndex(cmbCostCenter->findData(QVariant(preselected)));
            cmbCostCenter->show();
            lblCostCenter->show();
        }
    }

    const bool accept = type == pmtAccept || type == pmtAccceptDecline;
    btnAccept->setText(GetText(QStringLiteral("Accept")));
    btnDecline->setText(GetText(QStringLiteral("Decline")));
    btnOk->setText(GetText(QStringLiteral("OK")));
    btnAccept->setVisible(accept);
    btnDecline->setVisible(type == pmtAccceptDecline);
    btnOk->setVisible(!accept);
    btnOk->setEnabled(cmbCostCenter->isHidden() || cmbCostCenter->currentIndex() >= 0);
    btnAccept->setDefault(accept);
    btnOk->setDefault(!accept);
    btnDecline->setDefault(false);
}

void TfrmMain::FitMessage()
{
    // The text was set while the window was hidden, when the area does not follow it: size it
    // to the text now, so that all of it is a scroll away and no more.
    QEvent layout(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(sbMessage, &layout);
}

QPushButton* TfrmMain::DefaultButton() const
{
    for (QPushButton* button : {btnAccept, btnOk}) {
        if (!button->isHidden() && button->isDefault())
            return button;
    }
    return nullptr;
}

void TfrmMain::AnswerCurrentAction(TPopupMessageReactionType AAnswer, std::int32_t ACostCenterID)
{
    if (FCurrentPrintjobAction && FPrintJobActions) {
        // The answer first, Handled last and under the lock: from then on the reaction handler
        // may send and free the action.
        const auto hold = FPrintJobActions->Hold();
        FCurrentPrintjobAction->SetAnswer(AAnswer);
        if (AAnswer == pmrCostCenter)
            FCurrentPrintjobAction->SetCostCenterID(ACostCenterID);
        FPrintJobActions->MarkAnswered(FCurrentPrintjobAction);
    }
    LeaveCurrentAction();
}

void TfrmMain::btnOkClick()
{
    if (!ShowsMessage())
        return;
    if (cmbCostCenter->isHidden()) {
        AnswerCurrentAction(pmrOk);
        return;
    }
    // A cost center must be chosen first.
    if (cmbCostCenter->currentIndex() < 0)
        return;
    AnswerCurrentAction(pmrCostCenter, cmbCostCenter->currentData().toInt());
}

void TfrmMain::btnAcceptClick()
{
    if (ShowsMessage())
        AnswerCurrentAction(pmrAccept);
}

void TfrmMain::btnDeclineClick()
{
    if (ShowsMessage())
        AnswerCurrentAction(pmrDecline);
}

void TfrmMain::lnkDetailsClick()
{
    if (FCurrentPrintjobAction && isVisible() &&
        FCurrentPrintjobAction->MessageType() == pmtJobCode)
        emit PrintJobDetailsRequested(FCurrentPrintjobAction->PrintJobID());
}

void TfrmMain::ServerMessage(const std::u16string& AMessage)
{
    // From the link's consumer thread: only hand it over. A server sending faster than the
    // window shows leaves the newest few waiting, not one call per message.
    switch (FWaitingServerMessages.Put(Text(AMessage))) {
    case THandOverResult::hoWake:
        QMetaObject::invokeMethod(this, &TfrmMain::ShowWaitingServerMessages, Qt::QueuedConnection);
        break;
    case THandOverResult::hoFull:
        LogMessage(u"TfrmMain --> A message of the server is dropped: " +
                   QString::number(MaxWaitingServerMessages).toStdU16String() +
                   u" newer ones wait to be shown");
        break;
    default:
        break;
    }
}

void TfrmMain::ShowWaitingServerMessages()
{
    for (const QString& message : FWaitingServerMessages.TakeAll())
        ShowServerMessage(message);
}

void TfrmMain::ShowServerMessage(const QString& AMessage)
{
    // Each message stands on its own (no topic): none replaces another. Where the service does
    // not take it, it becomes an informational popup.
    Tray->Notifications().Notify(QString(),
                                 GetText(QStringLiteral("Message from the print server")), AMessage,
                                 [this](const QString&, const QString& ABody) {
                                     if (FInformationSink)
                                         FInformationSink(ABody.toStdU16String());
                                     return bool(FInformationSink);
                                 });
}

void TfrmMain::CustomerInfo(const TKarvexCustomerInfo& AInfo)
{
    // Only the newest waits for the window's thread, with the effect of applying all in turn:
    // a language code without a catalog changes nothing, so the waiting one's language stays.
    const auto keepLanguage = [](std::array<QString, 3>& ANewer, std::array<QString, 3>&& AOlder) {
        if (CatalogLanguage(ANewer[2]).isEmpty())
            ANewer[2] = std::move(AOlder[2]);
    };
    if (FWaitingCustomerInfo.Put(
            {Text(AInfo.PersonalBalance), Text(AInfo.BudgetBalance), Text(AInfo.LanguageCode)},
            keepLanguage) == THandOverResult::hoWake)
        QMetaObject::invokeMethod(this, &TfrmMain::ApplyWaitingCustomerInfo, Qt::QueuedConnection);
}

void TfrmMain::ApplyWaitingCustomerInfo()
{
    if (const auto info = FWaitingCustomerInfo.Take())
        ApplyCustomerInfo((*info)[0], (*info)[1], (*info)[2]);
}

void TfrmMain::ApplyCustomerInfo(const QString& APersonalBalance, const QString& ABudgetBalance,
                                 const QString& ALanguageCode)
{
    // A popup on screen keeps what it shows; the next print code shows the new balance.
    FPersonalBalance = APersonalBalance;
    Tray->SetBalance(APersonalBalance, ABudgetBalance);
    if (!FServerLanguageAllowed)
        return;
    // A code without a catalog keeps the language in force.
    const QString language = CatalogLanguage(ALanguageCode);
    if (language.isEmpty())
        return;
    FPendingLanguage = language;
    if (!(FCurrentPrintjobAction && isVisible()))
        ApplyPendingLanguage();
}

QString TfrmMain::CatalogLanguage(const QString& ALanguageCode)
{
    static const QRegularExpression code(
        QStringLiteral("^([A-Za-z]{2})(?:[-_][A-Za-z0-9]{1,8})?$"));
    const QRegularExpressionMatch match = code.match(ALanguageCode.trimmed());
    if (!match.hasMatch())
        return {};
    const QString language = match.captured(1).toLower();
    return CatalogLanguages.contains(language) ? language : QString();
}

void TfrmMain::ApplyPendingLanguage()
{
    if (FPendingLanguage.isEmpty())
        return;
    const QString language = std::exchange(FPendingLanguage, QString());
    if (language == TranslationFacility().CurrentLanguage())
        return;
    UseLanguage(language);
    LoadToolkitTranslations();
    RetranslateWindow();
}

void TfrmMain::RetranslateWindow()
{
    // The texts that are set once; those of a popup are looked up each time one is filled.
    cbKeepUserDetails->setText(GetText(QStringLiteral("keep user details")));
    Tray->Retranslate();
}

void TfrmMain::TrayMenuAboutToShow()
{
    if (FCustomerInfoRequest)
        FCustomerInfoRequest();
}
