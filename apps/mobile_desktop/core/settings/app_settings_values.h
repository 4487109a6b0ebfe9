#pragma once

#include <QString>
#include <optional>

namespace crvn::ui {

enum class ThemeMode { system, light, dark };

// A UI language; codes as the user chose them, compared in canonical form.
struct UiLocale {
    QString language;
    QString country;
    QString script;

    QString toTag() const;  // "zh", "en_US", "zh_Hans_CN"
    static std::optional<UiLocale> fromTag(const QString& tag);
    // Same language and country after replacing deprecated codes; the script is not compared.
    static bool sameLanguageAndCountry(const std::optional<UiLocale>& a,
                                       const std::optional<UiLocale>& b);
    static QString canonicalLanguage(const QString& code);
    static QString canonicalCountry(const QString& code);
};

// The longest values the settings take: a device name as long as the name
// field lets one be typed, a folder the platform can name (PATH_MAX), an
// endpoint far beyond any host and port, and the short ones (language,
// theme, switches).
inline constexpr qsizetype kMaxDisplayNameChars = 32767;
inline constexpr qsizetype kMaxDirectoryChars = 4095;
inline constexpr qsizetype kMaxEndpointChars = 1024;
inline constexpr qsizetype kMaxShortSettingChars = 64;
inline constexpr qsizetype kMaxSettingChars = kMaxDisplayNameChars;

// The settings as plain values: what a write to the store carries.
struct AppSettingsValues {
    std::optional<UiLocale> locale;
    ThemeMode themeMode = ThemeMode::system;
    bool onboardingCompleted = false;
    bool saveToGallery = true;
    bool connectedUpdate = false;
    bool connectedCrash = false;
    // Usage reports stay off until the user turns them on.
    bool connectedAnalytics = false;
    bool connectedNat = false;
    bool connectedRelay = false;
    QString relayEndpoint;
    QString stunEndpoint;
    QString deviceDisplayName;
    QString receiveDirectory;
};

QString toString(ThemeMode m);
ThemeMode themeModeFrom(const QString& text);

}  // namespace crvn::ui
