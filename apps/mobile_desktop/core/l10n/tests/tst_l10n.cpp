/*
 * Checks how a language is chosen, canonicalised and looked up, and that T follows the active one.
 * Qt Test runs each private slot as a test and feeds the rows of chooseLanguage_data to
 * chooseLanguage one by one. The active language is process-wide, so the test that changes it ends
 * on "en", its starting value.
 */
#include <QTest>

#include "corvane/l10n/app_localizations.h"

using namespace corvane::l10n;

class TstL10n : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void chooseLanguage_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QStringList>("device");
        QTest::addColumn<QString>("expected");
        QTest::newRow("french then chinese")
            << QString() << QStringList{u"fr-FR"_qs, u"zh-Hans-CN"_qs} << u"zh"_qs;
        QTest::newRow("japanese only") << QString() << QStringList{u"ja-JP"_qs} << u"en"_qs;
        // "iw" turns into "he", which is not supported either, so the fallback applies.
        QTest::newRow("deprecated hebrew") << QString() << QStringList{u"iw-IL"_qs} << u"en"_qs;
        QTest::newRow("traditional chinese taiwan")
            << QString() << QStringList{u"zh_Hant_TW"_qs} << u"zh"_qs;
        QTest::newRow("british english first")
            << QString() << QStringList{u"en-GB"_qs, u"zh-CN"_qs} << u"en"_qs;
        QTest::newRow("no device list") << QString() << QStringList{} << u"en"_qs;
        QTest::newRow("setting wins") << u"zh"_qs << QStringList{u"en-US"_qs} << u"zh"_qs;
    }
    void chooseLanguage() {
        QFETCH(QString, setting);
        QFETCH(QStringList, device);
        QFETCH(QString, expected);
        // The full qualification is needed: inside the class, the plain name finds this slot and
        // hides the function under test.
        QCOMPARE(corvane::l10n::chooseLanguage(setting, device), expected);
    }

    void deprecatedCodesAreCanonicalised() {
        QCOMPARE(canonicalLanguage(u"iw"_qs), u"he"_qs);
        QCOMPARE(canonicalLanguage(u"in-ID"_qs), u"id"_qs);
        QCOMPARE(canonicalLanguage(u"tnf"_qs), u"prs"_qs);
        // Proves that case is dropped before the match, as "ZH" is not listed.
        QVERIFY(isSupported(u"ZH-tw"_qs));
        QVERIFY(!isSupported(u"he"_qs));
    }

    void lookupRejectsUnsupported() {
        QCOMPARE(*lookupAppLocalizations(u"zh_CN"_qs).language, u"zh"_qs);
        const Lookup bad = lookupAppLocalizations(u"fr"_qs);
        QVERIFY(!bad.language);
        QVERIFY(bad.error.startsWith(
            u"AppLocalizations.delegate failed to load unsupported locale \"fr\"."_qs));
    }

    void textSwitchFollowsActiveLanguage() {
        setActiveLanguage(u"zh"_qs);
        QCOMPARE(T("Corvane", "鸦帆"), u"鸦帆"_qs);
        setActiveLanguage(u"en"_qs);
        QCOMPARE(T("Corvane", "鸦帆"), u"Corvane"_qs);
    }
};

// Runs without a GUI application, so the tests need no display.
QTEST_GUILESS_MAIN(TstL10n)
#include "tst_l10n.moc"
