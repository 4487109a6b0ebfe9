/*
 * Turns locales and theme modes into text and back, and decides when two locales count as the
 * same. Parsing reports no errors: a tag without parts gives no locale, and unknown theme text
 * gives the system theme. Canonical codes serve comparison only; toTag and fromTag keep the codes
 * as given.
 */
#include "app_settings_values.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

namespace crvn::ui {

QString UiLocale::canonicalLanguage(const QString& code) {
    static const QHash<QString, QString> replaced{{QStringLiteral("iw"), QStringLiteral("he")},
                                                  {QStringLiteral("in"), QStringLiteral("id")},
                                                  {QStringLiteral("ji"), QStringLiteral("yi")},
                                                  {QStringLiteral("jw"), QStringLiteral("jv")},
                                                  {QStringLiteral("mo"), QStringLiteral("ro")},
                                                  {QStringLiteral("tl"), QStringLiteral("fil")}};
    // Lowered first because the keys are lower case: "IW" becomes "iw", then "he". A code outside
    // the table, such as "DE", comes back as "de".
    const QString c = code.toLower();
    return replaced.value(c, c);
}

QString UiLocale::canonicalCountry(const QString& code) {
    static const QHash<QString, QString> replaced{
        {QStringLiteral("BU"), QStringLiteral("MM")}, {QStringLiteral("DD"), QStringLiteral("DE")},
        {QStringLiteral("FX"), QStringLiteral("FR")}, {QStringLiteral("TP"), QStringLiteral("TL")},
        {QStringLiteral("YD"), QStringLiteral("YE")}, {QStringLiteral("ZR"), QStringLiteral("CD")}};
    // Upper case to match the keys: "dd" gives "DE". An empty country stays empty.
    const QString c = code.toUpper();
    return replaced.value(c, c);
}

bool UiLocale::sameLanguageAndCountry(const std::optional<UiLocale>& a,
                                      const std::optional<UiLocale>& b) {
    // Two missing locales are equal, one missing is not. This also guards the dereferences below.
    if (!a || !b)
        return !a && !b;
    return canonicalLanguage(a->language) == canonicalLanguage(b->language) &&
           canonicalCountry(a->country) == canonicalCountry(b->country);
}

// Empty parts are skipped so no double separator appears; without a script or country the tag is
// just the language.
QString UiLocale::toTag() const {
    QStringList parts{language};
    if (!script.isEmpty())
        parts << script;
    if (!country.isEmpty())
        parts << country;
    return parts.join(QLatin1Char('_'));
}

std::optional<UiLocale> UiLocale::fromTag(const QString& tag) {
    // Accepts "en_US" and "en-US" alike. Empty pieces are dropped, so "en__US" reads the same and
    // "_" leaves nothing.
    const QStringList parts =
        tag.split(QRegularExpression(QStringLiteral("[_-]")), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return std::nullopt;
    UiLocale l{parts[0], {}, {}};
    for (qsizetype i = 1; i < parts.size(); ++i) {
        // Length alone decides: in "zh-Hans-CN", "Hans" is the script and "CN" the country. When
        // two parts land in the same field, the later one wins.
        if (parts[i].size() == 4)
            l.script = parts[i];
        else
            l.country = parts[i];
    }
    return l;
}

QString toString(ThemeMode m) {
    switch (m) {
        case ThemeMode::light:
            return QStringLiteral("light");
        case ThemeMode::dark:
            return QStringLiteral("dark");
        // Leaves the switch for the shared return, which also covers a value outside the enum.
        case ThemeMode::system:
            break;
    }
    return QStringLiteral("system");
}

// The match is exact and case-sensitive, so "Dark" gives system.
ThemeMode themeModeFrom(const QString& text) {
    if (text == QLatin1String("light"))
        return ThemeMode::light;
    if (text == QLatin1String("dark"))
        return ThemeMode::dark;
    return ThemeMode::system;
}

}  // namespace crvn::ui
