#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace corvane::l10n {

// The two supported languages, in fall-back order.
inline const QStringList kSupportedLocales{QStringLiteral("en"), QStringLiteral("zh")};

// The language subtag of a locale name ("zh_Hant_TW", "en-GB" -> "zh", "en"),
// lower case, after the table of deprecated codes.
QString canonicalLanguage(const QString& locale);

bool isSupported(const QString& locale);

// The active language: the setting when there is one, else the first
// device locale whose language is supported, else "en".
QString chooseLanguage(const QString& setting, const QStringList& deviceLocales);

// "en" or "zh" for a supported locale; the loader's error text otherwise.
struct Lookup {
    std::optional<QString> language;
    QString error;
};
Lookup lookupAppLocalizations(const QString& locale);

// The language the UI shows now, shared by C++ callers of T.
void setActiveLanguage(const QString& language);
QString activeLanguage();

}  // namespace corvane::l10n

// Picks the English or the Chinese text by the active language.
QString T(const char* en, const char* zh);
