/*
 * Resolves the interface language from the user's setting and the device's language list. Both
 * setters and the constructor end in update(), which sets the active language for the l10n library
 * and signals a change.
 */
#include "l10n_qml.h"

#include <QLocale>

#include "corvane/l10n/app_localizations.h"

namespace corvane::widgets {

L10nQml::L10nQml(QObject* parent) : QObject(parent), device_(QLocale::system().uiLanguages()) {
    update();
}

void L10nQml::setSetting(const QString& s) {
    if (s == setting_)
        return;
    setting_ = s;
    update();
}

void L10nQml::setDeviceLocales(const QStringList& l) {
    if (l == device_)
        return;
    device_ = l;
    update();
}

void L10nQml::update() {
    const QString chosen = l10n::canonicalLanguage(l10n::chooseLanguage(setting_, device_));
    // Only the two supported languages can be active; the settings screen offers no other.
    const QString next = chosen == QLatin1String("zh") ? chosen : QStringLiteral("en");
    // Set before the signal, so handlers that fetch texts already get the new language. It also
    // runs when the language stays the same, as on an English start.
    l10n::setActiveLanguage(next);
    if (next == language_)
        return;
    language_ = next;
    Q_EMIT languageChanged();
}

}  // namespace corvane::widgets
