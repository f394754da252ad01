// Kept tag details with a Secret Service that never answers. Run by hung-keyring-session.sh on a
// private session bus where a hung service owns the keyring's name: neither the answer, nor the
// next popup, nor a credential request waits for it.

#include "PopupTestSupport.h"
#include "actions/PrintJobActions.h"
#include "platform/DataProtection.h"
#include "settings/KarvexClientSettings.h"
#include "ui/MainForm.h"
#include "ui/Translation.h"

#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <chrono>
#include <memory>

using namespace std::chrono_literals;

class TKeptDetailsTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir FRoot;
    std::unique_ptr<TPrintJobActions> FActions;
    std::unique_ptr<TfrmMain> FForm;

    void AddAction(TPopupMessageType AType, std::int32_t AJobID)
    {
        auto action = std::make_unique<TPrintJobAction>();
        action->SetMessageType(AType);
        action->SetPrintJobID(AJobID);
        action->SetDocumentName(u"report.pdf");
        action->SetJobCode(u"482913");
        action->SetDetailsComplete(true);
        action->SetMandatory(true);
        FActions->Add(std::move(action));
    }

    void ShowNext()
    {
        FForm->tmrActionsTimer();
        QVERIFY(FForm->isVisible());
    }

    // Kept details written with the key file (the keyring not asked), as an earlier run left
    // them.
    static void StoreSettings(bool AKeep, const std::u16string& ATagData,
                              const std::u16string& APassword)
    {
        SetKeyStoreOptions({.UseKeyring = false});
        TKarvexClientSettings& settings = ClientSettings();
        settings.SetAllowDetailsStorage(true);
        settings.SetKeepUserDetails(AKeep);
        settings.SetDetailsPopupTimeout(60000);
        settings.SetTagData(ATagData);
        settings.SetTagPassword(TSecretText(APassword));
        settings.SaveSettings();
        // From now on the keyring is asked first, and it does not answer.
        SetKeyStoreOptions({.UseKeyring = true, .KeyringTimeout = 2min});
    }

    static TKarvexClientSettings& Reloaded()
    {
        FreeClientSettings();
        return ClientSettings();
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("KARVEX_HUNG_KEYRING"))
            QSKIP("run by hung-keyring-session.sh, which starts a hung Secret Service");
        QVERIFY(FRoot.isValid());
        UseDataFoldersBelow(FRoot);
    }

    void init()
    {
        FreshSettingsBelow(FRoot);
        UseLanguage("en");
        FActions = std::make_unique<TPrintJobActions>();
        FForm = std::make_unique<TfrmMain>();
        FForm->SetPrintJobActions(FActions.get());
    }

    void cleanup()
    {
        FForm.reset();
        FActions.reset();
        FreeClientSettings();
        SetOpenTagPasswordOnLoad(true);
        SetKeyStoreOptions({});
    }

    // The answer is taken and the window is free at once; the kept password is protected on the
    // key store's thread, which waits for the keyring. At the end the keyring is no longer waited
    // for: the details are written, with the key file.
    void SavingKeptDetailsDoesNotWaitForTheKeyring()
    {
        StoreSettings(false, u"", u"");
        AddAction(pmtEnterUserDetails, 5);
        ShowNext();
        FForm->ebTagData->setText("erin");
        QTest::keyClicks(FForm->ebTagPassword, "pw");
        FForm->cbKeepUserDetails->setChecked(true);
        FForm->imgOkClick();
        QVERIFY(!FForm->isVisible());
        QVERIFY(FForm->KeptDetailsBusy());
        // The next popup comes while the save still waits.
        AddAction(pmtJobCode, 6);
        ShowNext();
        QVERIFY(FForm->KeptDetailsBusy());
        FForm->imgOkClick();

        FForm.reset();
        const TKarvexClientSettings& settings = Reloaded();
        QVERIFY(settings.KeepUserDetails());
        QCOMPARE(settings.TagData(), u"erin");
        QCOMPARE(settings.TagPassword().Value(), u"pw");
    }

    // Loaded as the program loads them (the kept password left closed), a credential request
    // comes at once with the kept tag data; the password and the time-out follow as soon as the
    // password is open, here once the keyring is given up and the key file serves.
    void AKeptPasswordStillOpeningComesIntoTheRequestWhenOpen()
    {
        StoreSettings(true, u"alice", u"s3cret");
        SetOpenTagPasswordOnLoad(false);
        QVERIFY(!Reloaded().TagPasswordOpen());
        FForm->OpenKeptTagPassword();
        AddAction(pmtEnterUserDetails, 7);
        ShowNext();
        QCOMPARE(FForm->ebTagData->text(), QStringLiteral("alice"));
        QVERIFY(FForm->ebTagPassword->text().isEmpty());
        QVERIFY(!FForm->tmrTimeout->isActive());
        QVERIFY(FForm->KeptDetailsBusy());

        EndKeyStoreWaits();
        QTRY_COMPARE(FForm->ebTagPassword->text(), QStringLiteral("s3cret"));
        QVERIFY(FForm->tmrTimeout->isActive());
        QCOMPARE(FForm->tmrTimeout->interval(), 60000);
        QVERIFY(ClientSettings().TagPasswordOpen());
    }

    // A request answered before its kept password was open keeps the stored password: it was
    // never shown, so it was not the user's choice to drop it.
    void AnAnswerBeforeThePasswordIsOpenKeepsTheStoredOne()
    {
        StoreSettings(true, u"alice", u"s3cret");
        SetOpenTagPasswordOnLoad(false);
        QVERIFY(!Reloaded().TagPasswordOpen());
        FForm->OpenKeptTagPassword();
        AddAction(pmtEnterUserDetails, 8);
        ShowNext();
        FForm->imgOkClick();
        QVERIFY(!FForm->isVisible());

        FForm.reset();
        SetOpenTagPasswordOnLoad(true);
        SetKeyStoreOptions({.UseKeyring = false});
        const TKarvexClientSettings& settings = Reloaded();
        QCOMPARE(settings.TagData(), u"alice");
        QCOMPARE(settings.TagPassword().Value(), u"s3cret");
    }
};

QTEST_MAIN(TKeptDetailsTest)
#include "KeptDetailsTest.moc"
