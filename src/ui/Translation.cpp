/*
 * Chooses and caches one gettext catalog per text domain and translates message ids through it. A
 * lookup goes through Domain, which calls Search once per domain; Search tries each language
 * choice through TryLoad, which reads the catalog with ReadCatalog. UseLanguage and
 * SetProgramFolder empty the cache, so the next lookup searches again under the new settings.
 * Separately, LoadToolkitTranslations installs at most one QTranslator for the toolkit's own
 * texts. The free functions at the end forward to one lazily built static facility.
 */
#include "Translation.h"

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QMetaProperty>
#include <QObject>
#include <QTranslator>

namespace {

// A file beside the program that is larger than this is not one of our catalogs.
constexpr qint64 MaxCatalogFileSize = qint64{16} * 1024 * 1024;

// Returns null if the file cannot be opened, is over the size cap, or its contents make TMoCatalog
// throw EMoCatalogError. The whole file is read into memory before it is parsed.
std::unique_ptr<TMoCatalog> ReadCatalog(QFile& AFile)
{
    if (!AFile.open(QIODevice::ReadOnly) || AFile.size() > MaxCatalogFileSize)
        return nullptr;
    const QByteArray bytes = AFile.readAll();
    try {
        return std::make_unique<TMoCatalog>(bytes.toStdString());
    } catch (const EMoCatalogError&) {
        return nullptr;
    }
}

QString SystemLocaleName()
{
    return QLocale::system().name();
}

// A locale name without its character set: everything from the first "." on is dropped.
QString WithoutCodeset(QString ALanguage)
{
    const qsizetype dot = ALanguage.indexOf(u'.');
    if (dot >= 0)
        ALanguage.truncate(dot);
    return ALanguage;
}

// For example, "pt_BR::de:" gives ["pt_BR", "de"]: empty pieces are dropped, so an empty list
// gives no choices at all.
QStringList Choices(const QString& ALanguage)
{
    return ALanguage.split(u':', Qt::SkipEmptyParts);
}

} // namespace

TTranslationFacility::TTranslationFacility() : FUserLocaleProvider(SystemLocaleName)
{
    // FUserLocaleProvider is set in the initializer list before this call because DefaultLanguage
    // may call it.
    Reset();
}

TTranslationFacility::~TTranslationFacility() = default;

void TTranslationFacility::Reset()
{
    FDomains.clear();
    FResourceStringDomains.clear();
    FDefaultDomain = QString::fromLatin1(KarvexTextDomain);
    FLanguage = DefaultLanguage();
}

QString TTranslationFacility::DefaultLanguage() const
{
    // gettext's order: the first of these that is set names the locale; LANGUAGE, a list of
    // languages, comes before it unless the locale is the untranslated "C" one.
    QString locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = qEnvironmentVariable(name);
        if (!locale.isEmpty())
            break;
    }
    const QString bare = WithoutCodeset(locale);
    const bool untranslated = bare == u"C" || bare == u"POSIX";
    // Example: with LANG=de_DE.UTF-8 and LANGUAGE=fr:en.UTF-8 the result is "fr:en". With LANG=C,
    // LANGUAGE is ignored and the result is "C". With no locale variable set, bare is empty, so
    // LANGUAGE still applies.
    if (const QString list = qEnvironmentVariable("LANGUAGE"); !list.isEmpty() && !untranslated) {
        QStringList languages;
        for (const QString& language : Choices(list))
            languages.append(WithoutCodeset(language));
        // An entry such as ".UTF-8" is empty once its codeset is removed.
        languages.removeAll(QString());
        if (!languages.isEmpty())
            return languages.join(u':');
    }
    if (locale.isEmpty()) {
        locale = FUserLocaleProvider ? FUserLocaleProvider() : QString();
        // Only the provider's value is mapped: "no_NO" becomes "nb_NO", while "nor" and
        // environment values are left as they are.
        if (locale == u"no" || locale.startsWith(u"no_"))
            locale.replace(0, 2, QStringLiteral("nb"));
    }
    return WithoutCodeset(locale);
}

void TTranslationFacility::UseLanguage(const QString& ALanguage)
{
    FLanguage = ALanguage.isEmpty() ? DefaultLanguage() : ALanguage;
    // Only the catalog cache is emptied; the default domain and resource domains stay. The toolkit
    // translator is not replaced until LoadToolkitTranslations runs again.
    FDomains.clear();
}

void TTranslationFacility::TextDomain(const QString& ADomain)
{
    FDefaultDomain = ADomain;
}

void TTranslationFacility::AddDomainForResourceString(const QString& ADomain)
{
    // Duplicates are ignored; the order in which domains are added is the order
    // TranslateResourceText tries them.
    if (!FResourceStringDomains.contains(ADomain))
        FResourceStringDomains.append(ADomain);
}

void TTranslationFacility::SetProgramFolder(const QString& AFolder)
{
    FProgramFolder = AFolder;
    // Embedded catalogs do not depend on the folder, but every domain is searched again anyway.
    FDomains.clear();
}

void TTranslationFacility::SetUserLocaleProvider(std::function<QString()> AProvider)
{
    FUserLocaleProvider = std::move(AProvider);
}

// Example: ("de", "KarvexMiniClient") gives "LOCALE\DE\LC_MESSAGES\KARVEXMINICLIENT.MO", then
// "LOCALE_DE_LC_MESSAGES_KARVEXMINICLIENT.MO", then "LOCALE_DE_KARVEXMINICLIENT".
QString TTranslationFacility::ResourceName(const QString& ALanguage, const QString& ADomain)
{
    QString name = (QStringLiteral("locale\\") + ALanguage + QStringLiteral("\\LC_MESSAGES\\") +
                    ADomain + QStringLiteral(".mo"))
                       .toUpper();
    name.replace(u'\\', u'_').replace(u'/', u'_');
    name.replace(QStringLiteral("_LC_MESSAGES_"), QStringLiteral("_"));
    name.remove(QStringLiteral(".MO"));
    return name;
}

bool TTranslationFacility::TryLoad(const QString& ALanguage, const QString& ADomain,
                                   TDomain& AInto) const
{
    if (ALanguage.isEmpty())
        return false;
    QFile embedded(QStringLiteral(":/catalogs/") + ResourceName(ALanguage, ADomain));
    // An embedded catalog that exists decides the outcome: if it fails to parse, false is returned
    // and the file beside the program is not tried for this language.
    if (embedded.exists()) {
        AInto.Catalog = ReadCatalog(embedded);
        if (AInto.Catalog)
            AInto.Source = embedded.fileName();
        return AInto.Catalog != nullptr;
    }
    // The language code becomes part of a path: one that would leave the program's locale
    // folder is not looked for.
    if (ALanguage.contains(u'/') || ALanguage.contains(u'\\') || ADomain.contains(u'/') ||
        ADomain.contains(u'\\'))
        return false;
    // The folder is read on each try, so SetProgramFolder takes effect for domains searched
    // afterwards.
    const QString folder =
        FProgramFolder.isEmpty() ? QCoreApplication::applicationDirPath() : FProgramFolder;
    QFile file(folder + QStringLiteral("/locale/") + ALanguage + QStringLiteral("/LC_MESSAGES/") +
               ADomain + QStringLiteral(".mo"));
    if (!file.exists())
        return false;
    AInto.Catalog = ReadCatalog(file);
    if (AInto.Catalog)
        AInto.Source = file.fileName();
    return AInto.Catalog != nullptr;
}

void TTranslationFacility::Search(const QString& ADomain, TDomain& AInto) const
{
    // Searched is set before looking, so a domain with no catalog is not looked for again until
    // the cache is emptied; its Source stays empty.
    AInto.Searched = true;
    for (const QString& language : Choices(FLanguage)) {
        if (TryLoad(language, ADomain, AInto))
            return;
        // "pt_BR" also tries "pt". For "de" the two-character form is the same code, so it is not
        // tried twice.
        const QString shortLanguage = language.left(2);
        if (shortLanguage != language && TryLoad(shortLanguage, ADomain, AInto))
            return;
    }
}

QString TTranslationFacility::LoadToolkitTranslations()
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return {};
    // The previous translator is removed first, so at most one is installed. If no language
    // matches, the toolkit falls back to English.
    if (FToolkitTranslator) {
        QCoreApplication::removeTranslator(FToolkitTranslator.get());
        FToolkitTranslator.reset();
    }
    const QString folder = FToolkitCatalogFolder.isEmpty()
                               ? QLibraryInfo::path(QLibraryInfo::TranslationsPath)
                               : FToolkitCatalogFolder;
    for (const QString& language : Choices(FLanguage)) {
        // English is the toolkit's own language.
        if (language.startsWith(u"en"))
            break;
        // A name that would leave the folder is not looked for.
        if (language.contains(u'/') || language.contains(u'\\'))
            continue;
        auto translator = std::make_unique<QTranslator>();
        // Tries qtbase_pt_BR, then qtbase_pt.
        if (translator->load(QStringLiteral("qtbase_") + language, folder) &&
            !translator->isEmpty()) {
            QCoreApplication::installTranslator(translator.get());
            FToolkitTranslator = std::move(translator);
            return FToolkitTranslator->filePath();
        }
    }
    return {};
}

TTranslationFacility::TDomain& TTranslationFacility::Domain(const QString& ADomain)
{
    // operator[] adds an unsearched entry for any new domain name, so every queried domain stays
    // in the cache.
    TDomain& domain = FDomains[ADomain];
    if (!domain.Searched)
        Search(ADomain, domain);
    return domain;
}

QString TTranslationFacility::CatalogSource(const QString& ADomain)
{
    return Domain(ADomain).Source;
}

QString TTranslationFacility::DGetText(const QString& ADomain, const QString& AMsgId)
{
    // The empty message id would give the catalog's header.
    if (AMsgId.isEmpty())
        return AMsgId;
    const TDomain& domain = Domain(ADomain);
    if (!domain.Catalog)
        return AMsgId;
    const QByteArray key = AMsgId.toUtf8();
    const auto found = domain.Catalog->Lookup(std::string_view(key.constData(), key.size()));
    if (!found)
        return AMsgId;
    return QString::fromUtf8(found->data(), qsizetype(found->size()));
}

QString TTranslationFacility::TranslateResourceText(const QString& AEnglish)
{
    for (const QString& domain : FResourceStringDomains) {
        QString translated = DGetText(domain, AEnglish);
        // A translation equal to the English text counts as missing, and the next domain is tried.
        if (translated != AEnglish)
            return translated;
    }
    return AEnglish;
}

void TTranslationFacility::TranslateComponent(QObject* AComponent, const QString& ADomain)
{
    if (!AComponent)
        return;
    // findChildren returns all descendants, not only direct children. The component itself is put
    // first so its own properties are translated too.
    QList<QObject*> objects = AComponent->findChildren<QObject*>();
    objects.prepend(AComponent);
    for (QObject* object : objects) {
        const QMetaObject* meta = object->metaObject();
        for (int i = 0; i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            // Only writable QString properties are handled; lists and other types are skipped.
            if (property.metaType().id() != QMetaType::QString || !property.isWritable() ||
                qstrcmp(property.name(), "objectName") == 0)
                continue;
            const QString text = property.read(object).toString();
            const QString translated = DGetText(ADomain, text);
            // Texts that are not message ids of ADomain, and empty texts, come back unchanged and
            // are not written.
            if (translated != text)
                property.write(object, translated);
        }
    }
}

TTranslationFacility& TranslationFacility()
{
    // Built on first use; its constructor reads the environment then through Reset.
    static TTranslationFacility facility;
    return facility;
}

void UseLanguage(const QString& ALanguage)
{
    // These wrappers add nothing beyond reaching the shared instance.
    TranslationFacility().UseLanguage(ALanguage);
}

void TextDomain(const QString& ADomain)
{
    TranslationFacility().TextDomain(ADomain);
}

void AddDomainForResourceString(const QString& ADomain)
{
    TranslationFacility().AddDomainForResourceString(ADomain);
}

QString GetText(const QString& AMsgId)
{
    return TranslationFacility().GetText(AMsgId);
}

void LoadToolkitTranslations()
{
    TranslationFacility().LoadToolkitTranslations();
}

void TranslateComponent(QObject* AComponent, const QString& ADomain)
{
    TranslationFacility().TranslateComponent(AComponent, ADomain);
}
