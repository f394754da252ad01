#pragma once

#include "MoCatalog.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>

class QObject;
class QTranslator;

// The program's text domain: it names the message catalogs and is the default domain.
inline constexpr char KarvexTextDomain[] = "KarvexMiniClient";

// The translation facility: picks one message catalog per text domain for the selected language
// and translates through it. Catalogs are looked for among the embedded catalogs first
// (resource names such as "LOCALE_DE_KARVEXMINICLIENT"), then as
// locale/<language>/LC_MESSAGES/<domain>.mo beside the program, first for the whole language
// code and then for its first two characters. A text without translation stays English.
// The language may be a list of languages separated by colons, first choice first (as the
// desktop's LANGUAGE gives it): the first one with a catalog is used.
// Used on the user-interface thread only.
class TTranslationFacility
{
public:
    TTranslationFacility();
    ~TTranslationFacility();

    // The language used for every domain from now on; an empty value restores the default
    // (the desktop's in gettext's order: LANGUAGE unless the locale is "C", then LC_ALL,
    // LC_MESSAGES, LANG; else the user's locale). Catalogs already chosen are looked for again.
    void UseLanguage(const QString& ALanguage);
    // The language in force: the one given to UseLanguage, else the default.
    QString CurrentLanguage() const { return FLanguage; }

    // Makes ADomain the domain of GetText.
    void TextDomain(const QString& ADomain);
    QString DefaultDomain() const { return FDefaultDomain; }
    // Adds ADomain to the domains that translate resource texts; the first one whose
    // translation differs from the English text wins.
    void AddDomainForResourceString(const QString& ADomain);

    QString GetText(const QString& AMsgId) { return DGetText(FDefaultDomain, AMsgId); }
    QString DGetText(const QString& ADomain, const QString& AMsgId);
    QString TranslateResourceText(const QString& AEnglish);

    // Replaces every text property of AComponent and of all objects it owns (captions, hints,
    // menu item captions, the tray icon's hint) that is a message id of ADomain by its
    // translation. Object names are never translated.
    void TranslateComponent(QObject* AComponent, const QString& ADomain);

    // Where the catalog of ADomain came from: ":/catalogs/<name>" for an embedded one, the
    // file's path, or empty when the domain has none. Looks for the catalog if not yet done.
    QString CatalogSource(const QString& ADomain);

    // The name under which a catalog for ALanguage and ADomain is embedded, e.g.
    // "LOCALE_DE_KARVEXMINICLIENT".
    static QString ResourceName(const QString& ALanguage, const QString& ADomain);

    // Translates the toolkit's own texts (a message box's buttons) into the language in force,
    // from the toolkit's catalogs where they are installed; for a language without one they
    // stay English. Needs the application object. Returns the catalog's file, or empty.
    QString LoadToolkitTranslations();

    // Environment of the facility, replaceable for tests. The program folder defaults to the
    // executable's folder, the user's locale to the system's locale name (e.g. "nl_NL").
    void SetProgramFolder(const QString& AFolder);
    void SetUserLocaleProvider(std::function<QString()> AProvider);
    // Where the toolkit's catalogs are looked for; defaults to the toolkit's own folder.
    void SetToolkitCatalogFolder(const QString& AFolder) { FToolkitCatalogFolder = AFolder; }
    // Back to the state at start: no catalogs chosen, no resource text domains, the default
    // domain and the default language chosen again.
    void Reset();

private:
    struct TDomain
    {
        bool Searched = false;
        QString Source;
        std::unique_ptr<TMoCatalog> Catalog;
    };

    QString DefaultLanguage() const;
    TDomain& Domain(const QString& ADomain);
    void Search(const QString& ADomain, TDomain& AInto) const;
    bool TryLoad(const QString& ALanguage, const QString& ADomain, TDomain& AInto) const;

    QString FLanguage;
    QString FDefaultDomain = QString::fromLatin1(KarvexTextDomain);
    QStringList FResourceStringDomains;
    QString FProgramFolder;
    std::function<QString()> FUserLocaleProvider;
    std::map<QString, TDomain> FDomains;
    QString FToolkitCatalogFolder;
    std::unique_ptr<QTranslator> FToolkitTranslator;
};

// The one facility of the program.
TTranslationFacility& TranslationFacility();

// gettext-style calls on the program's facility.
void UseLanguage(const QString& ALanguage);
void TextDomain(const QString& ADomain);
void AddDomainForResourceString(const QString& ADomain);
QString GetText(const QString& AMsgId);
void LoadToolkitTranslations();
void TranslateComponent(QObject* AComponent,
                        const QString& ADomain = QString::fromLatin1(KarvexTextDomain));
