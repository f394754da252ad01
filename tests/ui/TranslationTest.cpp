/*
 * Tests the translation facility: how a language code becomes an embedded catalog's resource name,
 * how embedded catalogs and catalog files beside the program are searched and used, how the
 * default language comes from the environment and a user-locale provider, and how component
 * properties and resource texts are translated. Each case builds its own facility on a temporary
 * program folder, except ResourceTexts, which uses the process-wide one. init clears the language
 * variables and the locale folder before every case, so no case sees another's catalogs or
 * settings. initTestCase saves the variables and cleanupTestCase puts them back.
 */
#include "ui/Translation.h"

#include "ui/ResourceStrings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <optional>
#include <utility>
#include <vector>

namespace {

// The variables the facility reads for the default language. init unsets all of them before each
// case, so a case sees only the ones it sets itself.
const char* const LanguageVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

} // namespace

// A component with a caption and a hint, as the translation finds them on a window's controls.
class TCaptioned : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString Caption MEMBER FCaption)
    Q_PROPERTY(QString Hint MEMBER FHint)
    Q_PROPERTY(QString Fixed READ Fixed CONSTANT)

public:
    using QObject::QObject;
    // Has no WRITE accessor, so it cannot be assigned through the property system, even though
    // "Close" has a German translation.
    QString Fixed() const { return QStringLiteral("Close"); }
    // MEMBER properties are writable through the property system, which lets TranslateComponent
    // replace their text in place.
    QString FCaption;
    QString FHint;
};

// QtTest runs the private slots in declaration order and calls init before each case.
// ResourceTexts works on the process-wide facility, and it calls Reset at its end.
class TTranslationTest : public QObject
{
    Q_OBJECT

private:
    // Stands in as the program folder, and catalog files go under its locale subfolder. With
    // autoRemove on by default, it is deleted with its contents when the test object is destroyed.
    QTemporaryDir FProgramFolder;
    // The desktop's language settings as the test found them, to be put back at the end.
    std::vector<std::pair<const char*, std::optional<QByteArray>>> FOldEnvironment;

    // Places the Italian test catalog (or AContent) as locale/ALanguage/LC_MESSAGES/<domain>.mo
    // beside the program.
    void PlaceCatalog(const QString& ALanguage, const QByteArray* AContent = nullptr)
    {
        // For "it" this is <temp>/locale/it/LC_MESSAGES, the gettext layout the facility searches.
        const QString folder = FProgramFolder.path() + "/locale/" + ALanguage + "/LC_MESSAGES";
        // A QVERIFY failure here returns only from this helper, but QtTest still records the case
        // as failed.
        QVERIFY(QDir().mkpath(folder));
        const QString target = folder + "/KarvexMiniClient.mo";
        // QFile::copy fails if the target already exists, so any earlier file is removed first.
        QFile::remove(target);
        if (AContent) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(*AContent);
        } else {
            // The folder macro and "/it.mo" are adjacent string literals, so they join at compile
            // time.
            QVERIFY(QFile::copy(QStringLiteral(KARVEX_TEST_CATALOG_DIR "/it.mo"), target));
        }
    }

    // A facility with no catalogs beside the program and a Dutch user locale.
    void Prepare(TTranslationFacility& AFacility, const char* AUserLocale = "nl_NL")
    {
        // The folder must be set before Reset so the search for catalog files starts from it.
        AFacility.SetProgramFolder(FProgramFolder.path());
        // Captures only the pointer, which works because every caller passes a string literal.
        // With all language variables unset, this locale becomes the default language.
        AFacility.SetUserLocaleProvider([AUserLocale] { return QString::fromLatin1(AUserLocale); });
        // Called last so the facility starts over with this folder and locale provider.
        AFacility.Reset();
    }

private slots:
    void initTestCase()
    {
        // isValid is false if the temporary folder could not be created, and every later case
        // depends on it.
        QVERIFY(FProgramFolder.isValid());
        // The optional tells an unset variable apart from one set to an empty string, so the
        // restore at the end puts each one back exactly.
        for (const char* name : LanguageVariables)
            FOldEnvironment.emplace_back(name, qEnvironmentVariableIsSet(name)
                                                   ? std::optional(qgetenv(name))
                                                   : std::nullopt);
    }

    void init()
    {
        for (const char* name : LanguageVariables)
            qunsetenv(name);
        // Removes catalog files placed by earlier cases, so each search starts with none beside
        // the program.
        QDir(FProgramFolder.path() + "/locale").removeRecursively();
    }

    void cleanupTestCase()
    {
        // Sets each saved value again and unsets the variables that were unset at the start.
        for (const auto& [name, value] : FOldEnvironment) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }

    // The expected name is "LOCALE_", then the upper-cased language, then "_" and the upper-cased
    // domain. A "/" in the language turns into "_", so "a/b" gives LOCALE_A_B_….
    void ResourceNameFollowsThePath_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("name");
        QTest::newRow("de") << "de"
                            << "KarvexMiniClient"
                            << "LOCALE_DE_KARVEXMINICLIENT";
        QTest::newRow("pt_BR") << "pt_BR"
                               << "KarvexMiniClient"
                               << "LOCALE_PT_BR_KARVEXMINICLIENT";
        QTest::newRow("upper case") << "DE"
                                    << "KarvexMiniClient"
                                    << "LOCALE_DE_KARVEXMINICLIENT";
        QTest::newRow("other domain") << "fr"
                                      << "widgets"
                                      << "LOCALE_FR_WIDGETS";
        QTest::newRow("slash") << "a/b"
                               << "KarvexMiniClient"
                               << "LOCALE_A_B_KARVEXMINICLIENT";
    }

    void ResourceNameFollowsThePath()
    {
        QFETCH(QString, language);
        QFETCH(QString, domain);
        QFETCH(QString, name);
        // ResourceName is static and needs no facility or catalog to compute the name.
        QCOMPARE(TTranslationFacility::ResourceName(language, domain), name);
    }

    // Rows cover the embedded catalogs, a region cut to its first two characters (de_AT to de,
    // nl_BE to nl), upper-case codes, and entries a catalog lacks. They also cover languages whose
    // look-up returns the id unchanged.
    void EmbeddedCatalogsTranslate_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("msgid");
        QTest::addColumn<QString>("expected");
        const QString credentials =
            "No user information found. Please enter your user credentials.";
        const QString printCode = "This is your Print Code. Enter this code on the Pravona device "
                                  "next to a printer to retrieve your print job.";
        QTest::newRow("de Close") << "de"
                                  << "Close"
                                  << "Schließen";
        QTest::newRow("de credentials")
            << "de" << credentials
            << "Benutzerinformationen nicht gefunden. Bitte geben Sie Ihre "
               "Zugangsinformationen ein.";
        QTest::newRow("de print code")
            << "de" << printCode
            << "Ihr persönlicher Print Code. Geben Sie diesen Code in ein Pravona Gerät eines "
               "Druckers ein um Ihre Druckaufträge zu erhalten.";
        QTest::newRow("de page") << "de"
                                 << "page"
                                 << "Seite";
        QTest::newRow("de pages") << "de"
                                  << "pages"
                                  << "Seiten";
        // An id that is not in the catalog comes back unchanged instead of empty.
        QTest::newRow("de not a message id") << "de"
                                             << "karvex"
                                             << "karvex";
        QTest::newRow("de_AT cut to de") << "de_AT"
                                         << "keep user details"
                                         << "Benutzerdetails bewahren";
        QTest::newRow("DE upper case") << "DE"
                                       << "documentname"
                                       << "Dokumentname";
        QTest::newRow("es pages") << "es"
                                  << "pages"
                                  << "páginas";
        QTest::newRow("es credentials")
            << "es" << credentials
            << "No se ha encontrado información de usuario. Por favor introduzca sus "
               "credenciales de usuario.";
        QTest::newRow("nl keep") << "nl"
                                 << "keep user details"
                                 << "bewaar gebruikerinfo";
        QTest::newRow("nl page") << "nl_BE"
                                 << "page"
                                 << "pagina";
        QTest::newRow("pt Close") << "pt"
                                  << "Close"
                                  << "Fechar";
        QTest::newRow("pt credentials")
            << "pt" << credentials
            << "Não se encontrou informação do utilizador. Por favor introduza as suas "
               "credênciais de utilizador.";
        // The pt catalog has no entry for "page", so the English id is returned even though the
        // language has a catalog.
        QTest::newRow("pt page stays English") << "pt"
                                               << "page"
                                               << "page";
        QTest::newRow("pt_BR pages stay English") << "pt_BR"
                                                  << "pages"
                                                  << "pages";
        QTest::newRow("en") << "en"
                            << "Close"
                            << "Close";
        QTest::newRow("fr") << "fr"
                            << "keep user details"
                            << "keep user details";
        QTest::newRow("it without catalog") << "it"
                                            << "Close"
                                            << "Close";
        QTest::newRow("sv without catalog") << "sv_SE"
                                            << "page"
                                            << "page";
        // A gettext catalog keeps its header under the empty id, so this row checks that an empty
        // id still gives an empty string.
        QTest::newRow("empty message id") << "de"
                                          << ""
                                          << "";
    }

    void EmbeddedCatalogsTranslate()
    {
        QFETCH(QString, language);
        QFETCH(QString, msgid);
        QFETCH(QString, expected);
        TTranslationFacility facility;
        Prepare(facility);
        // The explicit language overrides the Dutch default that Prepare set up.
        facility.UseLanguage(language);
        QCOMPARE(facility.GetText(msgid), expected);
    }

    void CatalogSourceNamesTheEmbeddedEntry()
    {
        TTranslationFacility facility;
        Prepare(facility);
        facility.UseLanguage("de_AT");
        // de_AT has no entry of its own, so the source is the "de" entry under ":/catalogs/",
        // named as ResourceName builds it.
        QCOMPARE(facility.CatalogSource(KarvexTextDomain),
                 QStringLiteral(":/catalogs/LOCALE_DE_KARVEXMINICLIENT"));
        facility.UseLanguage("fr");
        // fr has an embedded entry even though the fr row above gets the English text back.
        QCOMPARE(facility.CatalogSource(KarvexTextDomain),
                 QStringLiteral(":/catalogs/LOCALE_FR_KARVEXMINICLIENT"));
        facility.UseLanguage("it");
        // With neither an embedded entry nor a file, the source is an empty string.
        QCOMPARE(facility.CatalogSource(KarvexTextDomain), QString());
    }

    // The desktop's language in gettext's order: LANGUAGE (a list, unless the locale is "C"),
    // then LC_ALL, LC_MESSAGES and LANG, then the user's locale.
    void DefaultLanguage_data()
    {
        // Each item is "NAME=value". The test splits it at the first "=", so "LANG=" sets LANG to
        // an empty value rather than leaving it unset.
        QTest::addColumn<QStringList>("environment"); // NAME=value; the others are unset
        QTest::addColumn<QString>("userLocale");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("close");
        // The charset after "." is dropped, and with it the "@" modifier in the next row, leaving
        // nl_NL and de_DE.
        QTest::newRow("LANG with charset") << QStringList{"LANG=nl_NL.UTF-8"} << "de_DE"
                                           << "nl_NL"
                                           << "Sluiten";
        QTest::newRow("LANG with charset and modifier")
            << QStringList{"LANG=de_DE.UTF-8@euro"} << "nl_NL"
            << "de_DE"
            << "Schließen";
        // C.UTF-8 reduces to "C", which gives English rather than the user locale.
        QTest::newRow("LANG C") << QStringList{"LANG=C.UTF-8"} << "de_DE"
                                << "C"
                                << "Close";
        QTest::newRow("user locale Dutch") << QStringList{} << "nl_NL"
                                           << "nl_NL"
                                           << "Sluiten";
        // An empty LANG counts as unset, so the user locale es_ES is used.
        QTest::newRow("empty LANG") << QStringList{"LANG="} << "es_ES"
                                    << "es_ES"
                                    << "Cerrar";
        // "no" is read as "nb". No catalog exists for nb, so Close stays English.
        QTest::newRow("no read as nb") << QStringList{} << "no_NO"
                                       << "nb_NO"
                                       << "Close";
        // The charset is also dropped from the user locale, leaving pt_PT, which cuts to the pt
        // catalog.
        QTest::newRow("user locale with charset") << QStringList{} << "pt_PT.UTF-8"
                                                  << "pt_PT"
                                                  << "Fechar";
        QTest::newRow("LC_MESSAGES before LANG")
            << QStringList{"LANG=de_DE.UTF-8", "LC_MESSAGES=es_ES.UTF-8"} << "nl_NL"
            << "es_ES"
            << "Cerrar";
        QTest::newRow("LC_ALL before LC_MESSAGES")
            << QStringList{"LC_MESSAGES=es_ES", "LC_ALL=pt_BR.UTF-8", "LANG=de_DE"} << "nl_NL"
            << "pt_BR"
            << "Fechar";
        QTest::newRow("LANGUAGE before all")
            << QStringList{"LANGUAGE=nl", "LC_ALL=de_DE.UTF-8", "LANG=es_ES"} << "pt_PT"
            << "nl"
            << "Sluiten";
        // The whole list stays the current language. sv_SE and it have no catalog, and es_MX cuts
        // to es, so "Cerrar" wins before de is reached.
        QTest::newRow("LANGUAGE list, first with a catalog wins")
            << QStringList{"LANGUAGE=sv_SE:it:es_MX:de", "LANG=nl_NL.UTF-8"} << "pt_PT"
            << "sv_SE:it:es_MX:de"
            << "Cerrar";
        // en_GB comes first and needs no catalog, so the text stays English and de is never tried.
        QTest::newRow("LANGUAGE list, English first")
            << QStringList{"LANGUAGE=en_GB:de", "LANG=de_DE.UTF-8"} << "pt_PT"
            << "en_GB:de"
            << "Close";
        // When LC_ALL is "C", LANGUAGE is ignored and the language is "C".
        QTest::newRow("LANGUAGE ignored in the C locale")
            << QStringList{"LANGUAGE=de", "LC_ALL=C"} << "nl_NL"
            << "C"
            << "Close";
        // LANGUAGE is still used when no locale variable is set at all.
        QTest::newRow("LANGUAGE without a locale variable")
            << QStringList{"LANGUAGE=de_AT"} << "nl_NL"
            << "de_AT"
            << "Schließen";
        // Empty LANGUAGE and LC_ALL are skipped, so LC_MESSAGES decides.
        QTest::newRow("empty LANGUAGE and LC_ALL")
            << QStringList{"LANGUAGE=", "LC_ALL=", "LC_MESSAGES=nl_BE"} << "de_DE"
            << "nl_BE"
            << "Sluiten";
    }

    void DefaultLanguage()
    {
        QFETCH(QStringList, environment);
        QFETCH(QString, userLocale);
        QFETCH(QString, language);
        QFETCH(QString, close);
        for (const QString& setting : environment) {
            // The test data always contains an "=". Without one, indexOf would give -1 and the
            // whole string would become the value under an empty name.
            const qsizetype equals = setting.indexOf(u'=');
            qputenv(setting.left(equals).toLatin1(), setting.mid(equals + 1).toUtf8());
        }
        TTranslationFacility facility;
        facility.SetProgramFolder(FProgramFolder.path());
        facility.SetUserLocaleProvider([userLocale] { return userLocale; });
        // Reset after setting the folder and provider makes the facility read the environment just
        // set.
        facility.Reset();
        QCOMPARE(facility.CurrentLanguage(), language);
        QCOMPARE(facility.GetText("Close"), close);
        // An explicit language wins over the default; an empty one brings the default back.
        facility.UseLanguage("de");
        QCOMPARE(facility.GetText("Close"), QStringLiteral("Schließen"));
        // An empty language drops the explicit choice, and the facility works out the default
        // again from the same environment.
        facility.UseLanguage("");
        QCOMPARE(facility.CurrentLanguage(), language);
    }

    void CatalogBesideTheProgram()
    {
        // The test catalog is in Italian, so a result such as "Chiudi" shows that the file beside
        // the program was read.
        PlaceCatalog("it");
        TTranslationFacility facility;
        Prepare(facility);
        facility.UseLanguage("it");
        QCOMPARE(facility.GetText("Close"), QStringLiteral("Chiudi"));
        // The Italian test catalog has no entry for "pages", so the id comes back.
        QCOMPARE(facility.GetText("pages"), QStringLiteral("pages"));
        QCOMPARE(facility.CatalogSource(KarvexTextDomain),
                 FProgramFolder.path() + "/locale/it/LC_MESSAGES/KarvexMiniClient.mo");
        // it_CH cuts to "it" and finds the same file.
        facility.UseLanguage("it_CH");
        QCOMPARE(facility.GetText("page"), QStringLiteral("pagina"));
    }

    void EmbeddedCatalogWinsOverTheFileForTheSameName()
    {
        // No translation below comes from this "de" file, because the embedded "de" catalog gives
        // Schließen.
        PlaceCatalog("de");
        // A catalog for the full code beside the program comes before the embedded one for its
        // first two characters.
        PlaceCatalog("de_CH");
        TTranslationFacility facility;
        Prepare(facility);
        facility.UseLanguage("de");
        QCOMPARE(facility.GetText("Close"), QStringLiteral("Schließen"));
        facility.UseLanguage("de_CH");
        // The file for the full code de_CH beats the embedded "de"; "Chiudi" comes from the
        // Italian contents of that file.
        QCOMPARE(facility.GetText("Close"), QStringLiteral("Chiudi"));
    }

    void UnusableFilesLeaveTheTextsEnglish()
    {
        // The length is passed explicitly so the whole byte string, including any NUL byte, goes
        // into the file. It is not a valid catalog.
        const QByteArray garbage("\xde\x12\x04\x95 not really a catalog", 26);
        PlaceCatalog("it", &garbage);
        // The sv file gets the valid Italian catalog, so "Chiudi" later shows it was read.
        PlaceCatalog("sv");
        TTranslationFacility facility;
        Prepare(facility);
        facility.UseLanguage("it");
        // An unreadable file leaves the text English instead of failing the look-up.
        QCOMPARE(facility.GetText("Close"), QStringLiteral("Close"));
        // A code that would lead out of the locale folder is not looked for.
        facility.UseLanguage("../locale/sv");
        QCOMPARE(facility.GetText("Close"), QStringLiteral("Close"));
        facility.UseLanguage("sv");
        QCOMPARE(facility.GetText("Close"), QStringLiteral("Chiudi"));
    }

    // The result of a failed search is kept for the language until UseLanguage is called again.
    void SearchIsNotRepeatedAfterAFailure()
    {
        TTranslationFacility facility;
        Prepare(facility);
        facility.UseLanguage("it");
        QCOMPARE(facility.GetText("Close"), QStringLiteral("Close"));
        PlaceCatalog("it");
        // A file placed after the failed search is not picked up yet.
        QCOMPARE(facility.GetText("Close"), QStringLiteral("Close"));
        // Choosing the language again starts a new search, which finds the file.
        facility.UseLanguage("it");
        QCOMPARE(facility.GetText("Close"), QStringLiteral("Chiudi"));
    }

    // Caption and Hint are translated through the whole child tree, while objectName is left alone
    // even when it is a translatable id such as "Close" or "page".
    void TranslateComponentReplacesTextPropertiesButNotNames()
    {
        TTranslationFacility facility;
        Prepare(facility);
        facility.UseLanguage("de");
        TCaptioned root;
        root.setObjectName("Close");
        root.FCaption = "Close";
        root.FHint = "not translated";
        auto* child = new TCaptioned(&root);
        child->setObjectName("page");
        child->FCaption = "keep user details";
        auto* grandChild = new TCaptioned(child);
        grandChild->FHint = "pages";
        facility.TranslateComponent(&root, KarvexTextDomain);
        QCOMPARE(root.FCaption, QStringLiteral("Schließen"));
        // "not translated" has no entry, so the Hint keeps its text.
        QCOMPARE(root.FHint, QStringLiteral("not translated"));
        QCOMPARE(root.objectName(), QStringLiteral("Close"));
        QCOMPARE(child->FCaption, QStringLiteral("Benutzerdetails bewahren"));
        QCOMPARE(child->objectName(), QStringLiteral("page"));
        QCOMPARE(grandChild->FHint, QStringLiteral("Seiten"));
        // An empty property stays empty.
        QCOMPARE(grandChild->FCaption, QString());
        // A domain without catalog changes nothing.
        root.FCaption = "Close";
        // A domain with no catalog leaves every property as it was.
        facility.TranslateComponent(&root, "OtherDomain");
        QCOMPARE(root.FCaption, QStringLiteral("Close"));
    }

    void ResourceTexts()
    {
        // The process-wide facility that LoadResString and the free GetText use. Prepare resets it
        // so nothing from earlier cases remains.
        TTranslationFacility& facility = TranslationFacility();
        Prepare(facility);
        facility.UseLanguage("de");
        // With no domain registered, resource texts come back in English even though German is
        // selected.
        QCOMPARE(LoadResString(SPage), QStringLiteral("page"));
        QCOMPARE(LoadResString(SPages), QStringLiteral("pages"));
        QCOMPARE(LoadResString(SNoUserInformation),
                 QStringLiteral("No user information found. Please enter your user credentials."));
        QCOMPARE(LoadResString(SPrintCodeInfo),
                 QStringLiteral("This is your Print Code. Enter this code on the Pravona device "
                                "next to a printer to retrieve your print job."));
        // An unknown resource id gives an empty string.
        QCOMPARE(LoadResString(12345), QString());
        // The gettext-style look-up of the default domain translates them.
        QCOMPARE(GetText(LoadResString(SPages)), QStringLiteral("Seiten"));

        // Registered domains translate resource texts themselves; the first one that changes
        // the text wins.
        facility.AddDomainForResourceString("OtherDomain");
        // OtherDomain has no catalog and leaves the text unchanged, so this domain, tried next,
        // translates it.
        facility.AddDomainForResourceString(KarvexTextDomain);
        QCOMPARE(LoadResString(SPage), QStringLiteral("Seite"));
        // Reset removes the registered domains, so resource texts are English again.
        facility.Reset();
        QCOMPARE(LoadResString(SPage), QStringLiteral("page"));
    }
};

// QTEST_GUILESS_MAIN creates a QCoreApplication, which is enough because these cases need no
// widgets.
QTEST_GUILESS_MAIN(TTranslationTest)
#include "TranslationTest.moc"
