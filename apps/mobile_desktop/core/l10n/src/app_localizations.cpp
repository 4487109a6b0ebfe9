/*
 * Reduces locale names to lower-case language codes, picks the UI language and holds the active
 * one for T. Nearly everything goes through canonicalLanguage, so support checks, device matching
 * and lookup compare names in one form. Choosing a language does not activate it: the result of
 * chooseLanguage takes effect only when a caller passes it to setActiveLanguage. The active
 * language is one process-wide string, which T reads anew on each call.
 */
#include "corvane/l10n/app_localizations.h"

#include <QHash>

namespace corvane::l10n {

namespace {

// Deprecated language subtags and their preferred values (IANA registry).
const QHash<QString, QString>& deprecatedCodes() {
    // Keys are lower case because canonicalLanguage lowers the subtag before it looks here; a key
    // with a capital would never match. The lookup is done once and not repeated on its result, so
    // a value must itself be a final code and not another key.
    static const QHash<QString, QString> table{
        {QStringLiteral("in"), QStringLiteral("id")},
        {QStringLiteral("iw"), QStringLiteral("he")},
        {QStringLiteral("ji"), QStringLiteral("yi")},
        {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")},
        {QStringLiteral("aam"), QStringLiteral("aas")},
        {QStringLiteral("adp"), QStringLiteral("dz")},
        {QStringLiteral("aue"), QStringLiteral("ktz")},
        {QStringLiteral("ayx"), QStringLiteral("nun")},
        {QStringLiteral("bgm"), QStringLiteral("bcg")},
        {QStringLiteral("bjd"), QStringLiteral("drl")},
        {QStringLiteral("ccq"), QStringLiteral("rki")},
        {QStringLiteral("cjr"), QStringLiteral("mom")},
        {QStringLiteral("cka"), QStringLiteral("cmr")},
        {QStringLiteral("cmk"), QStringLiteral("xch")},
        {QStringLiteral("coy"), QStringLiteral("pij")},
        {QStringLiteral("cqu"), QStringLiteral("quh")},
        {QStringLiteral("drh"), QStringLiteral("khk")},
        {QStringLiteral("drw"), QStringLiteral("prs")},
        {QStringLiteral("gav"), QStringLiteral("dev")},
        {QStringLiteral("gfx"), QStringLiteral("vaj")},
        {QStringLiteral("ggn"), QStringLiteral("gvr")},
        {QStringLiteral("gti"), QStringLiteral("nyc")},
        {QStringLiteral("guv"), QStringLiteral("duz")},
        {QStringLiteral("hrr"), QStringLiteral("jal")},
        {QStringLiteral("ibi"), QStringLiteral("opa")},
        {QStringLiteral("ilw"), QStringLiteral("gal")},
        {QStringLiteral("jeg"), QStringLiteral("oyb")},
        {QStringLiteral("kgc"), QStringLiteral("tdf")},
        {QStringLiteral("kgh"), QStringLiteral("kml")},
        {QStringLiteral("koj"), QStringLiteral("kwv")},
        {QStringLiteral("krm"), QStringLiteral("bmf")},
        {QStringLiteral("ktr"), QStringLiteral("dtp")},
        {QStringLiteral("kvs"), QStringLiteral("gdj")},
        {QStringLiteral("kwq"), QStringLiteral("yam")},
        {QStringLiteral("kxe"), QStringLiteral("tvd")},
        {QStringLiteral("kzj"), QStringLiteral("dtp")},
        {QStringLiteral("kzt"), QStringLiteral("dtp")},
        {QStringLiteral("lii"), QStringLiteral("raq")},
        {QStringLiteral("lmm"), QStringLiteral("rmx")},
        {QStringLiteral("meg"), QStringLiteral("cir")},
        {QStringLiteral("mst"), QStringLiteral("mry")},
        {QStringLiteral("mwj"), QStringLiteral("vaj")},
        {QStringLiteral("myt"), QStringLiteral("mry")},
        {QStringLiteral("nad"), QStringLiteral("xny")},
        {QStringLiteral("ncp"), QStringLiteral("kdz")},
        {QStringLiteral("nnx"), QStringLiteral("ngv")},
        {QStringLiteral("nts"), QStringLiteral("pij")},
        {QStringLiteral("oun"), QStringLiteral("vaj")},
        {QStringLiteral("pcr"), QStringLiteral("adx")},
        {QStringLiteral("pmc"), QStringLiteral("huw")},
        {QStringLiteral("pmu"), QStringLiteral("phr")},
        {QStringLiteral("ppa"), QStringLiteral("bfy")},
        {QStringLiteral("ppr"), QStringLiteral("lcq")},
        {QStringLiteral("pry"), QStringLiteral("prt")},
        {QStringLiteral("puz"), QStringLiteral("pub")},
        {QStringLiteral("sca"), QStringLiteral("hle")},
        {QStringLiteral("skk"), QStringLiteral("oyb")},
        {QStringLiteral("tdu"), QStringLiteral("dtp")},
        {QStringLiteral("thc"), QStringLiteral("tpo")},
        {QStringLiteral("thx"), QStringLiteral("oyb")},
        {QStringLiteral("tie"), QStringLiteral("ras")},
        {QStringLiteral("tkk"), QStringLiteral("twm")},
        {QStringLiteral("tlw"), QStringLiteral("weo")},
        {QStringLiteral("tmp"), QStringLiteral("tyj")},
        {QStringLiteral("tne"), QStringLiteral("kak")},
        {QStringLiteral("tnf"), QStringLiteral("prs")},
        {QStringLiteral("tsf"), QStringLiteral("taj")},
        {QStringLiteral("uok"), QStringLiteral("ema")},
        {QStringLiteral("xba"), QStringLiteral("cax")},
        {QStringLiteral("xia"), QStringLiteral("acn")},
        {QStringLiteral("xkh"), QStringLiteral("waw")},
        {QStringLiteral("xsj"), QStringLiteral("suj")},
        {QStringLiteral("ybd"), QStringLiteral("rki")},
        {QStringLiteral("yma"), QStringLiteral("lrr")},
        {QStringLiteral("ymt"), QStringLiteral("mtm")},
        {QStringLiteral("yos"), QStringLiteral("zom")},
        {QStringLiteral("yuu"), QStringLiteral("yug")},
    };
    return table;
}

// Holds a canonical code, since T compares it with exactly "zh". Until setActiveLanguage is
// called, T gives the English text.
QString g_active = QStringLiteral("en");

}  // namespace

QString canonicalLanguage(const QString& locale) {
    // Cutting at both separators in turn handles either style and a mix: "zh_Hant_TW" has no
    // hyphen, passes the first cut whole and becomes "zh" at the second. An empty name stays
    // empty.
    QString lang = locale.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0).toLower();
    // A code missing from the table comes back as it is, so "fr" stays "fr"; being known or
    // supported is not checked here.
    return deprecatedCodes().value(lang, lang);
}

bool isSupported(const QString& locale) {
    // An exact match is enough because the listed codes are already canonical. "ZH-tw" becomes
    // "zh" and is found; "iw" becomes "he" and is not.
    return kSupportedLocales.contains(canonicalLanguage(locale));
}

QString chooseLanguage(const QString& setting, const QStringList& deviceLocales) {
    // The setting is returned as given, neither canonicalised nor checked against the supported
    // list, and the device locales are then not looked at.
    if (!setting.isEmpty())
        return setting;
    // The device's order of preference outranks the order of the supported list: {"fr-FR",
    // "zh-Hans-CN"} skips French and gives "zh", while {"en-GB", "zh-CN"} stops at "en".
    for (const QString& device : deviceLocales) {
        const QString lang = canonicalLanguage(device);
        for (const QString& supported : kSupportedLocales) {
            if (canonicalLanguage(supported) == lang)
                return supported;
        }
    }
    // The first entry is the fallback, so reordering the list changes the default language. The
    // list must not be empty.
    return kSupportedLocales.first();
}

// Fills one side of the result: a supported locale gives the language and an empty error, another
// gives no language and a message. Callers test language before they read it.
Lookup lookupAppLocalizations(const QString& locale) {
    const QString lang = canonicalLanguage(locale);
    if (kSupportedLocales.contains(lang))
        return {lang, {}};
    // The message quotes the locale as the caller wrote it, not its canonical form, so "fr-FR"
    // shows up whole.
    return {
        std::nullopt,
        QStringLiteral(
            "AppLocalizations.delegate failed to load unsupported locale \"%1\". This is likely "
            "an issue with the localizations generation tool. Please file an issue on GitHub "
            "with a reproducible sample app and the gen-l10n configuration that was used.")
            .arg(locale)};
}

void setActiveLanguage(const QString& language) {
    // An unsupported language is stored too, and T then gives English. Nothing is signalled, so a
    // text fetched earlier keeps its old language until its owner calls T again.
    g_active = canonicalLanguage(language);
}

QString activeLanguage() {
    return g_active;
}

}  // namespace corvane::l10n

QString T(const char* en, const char* zh) {
    // Both texts are decoded as UTF-8, so the literals must be encoded that way. Any active
    // language but "zh" takes the English one.
    return QString::fromUtf8(corvane::l10n::activeLanguage() == QLatin1String("zh") ? zh : en);
}
