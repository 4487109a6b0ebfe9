/*
 * Checks the plain helpers behind device pairing: reading a pairing text, deriving fingerprints
 * and short codes, deciding who may be sent to, and drawing the QR image. Apart from the last
 * test, the cases are fixed inputs with fixed answers and need no engine or session. The last one
 * hands a drawn image to an external scanner and skips itself when that is not installed.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "devices_rig.h"

using namespace crvn::ui;
using namespace crvn::ui::devices;

namespace {

// Base64Encoding is the zero flag, so with pad set nothing asks for the trailing '=' signs to be
// dropped and they stay.
QString qrText(const QByteArray& json, bool pad = false) {
    QByteArray b =
        json.toBase64(QByteArray::Base64UrlEncoding |
                      (pad ? QByteArray::Base64Encoding : QByteArray::OmitTrailingEquals));
    return QStringLiteral("CRVN1:") + QString::fromLatin1(b);
}

TEST(QrBootstrapTest, ReadsOrRefusesPairingTexts) {
    // The host form needs a non-zero port, given as a number or as a string; the room form has
    // none and reports 0. A text with both host and room is refused as a format error.
    struct Case {
        QString text;
        QString error;  // empty: parses
        qint64 port;
    } cases[] = {
        {QStringLiteral("  ") + qrText(R"({"host":"10.0.0.2","port":39551,"id":"ab"})") +
             QStringLiteral(" \n"),
         {},
         39551},
        {qrText(R"({"host":"10.0.0.2","port":"39551"})"), {}, 39551},
        {qrText(R"({"r":"room","s":"sig"})"), {}, 0},
        {qrText(R"({"host":"h","port":1,"r":"room"})"), QStringLiteral("E_QR_FORMAT"), 0},
        {qrText(R"({"host":"h","port":0})"), QStringLiteral("E_QR_HOST"), 0},
        {qrText(R"({"port":5})"), QStringLiteral("E_QR_HOST"), 0},
        {qrText(R"([1,2])"), QStringLiteral("E_QR_JSON"), 0},
        {QStringLiteral("CRVN2:abc"), QStringLiteral("E_QR_PREFIX"), 0},
    };
    for (const auto& c : cases) {
        QString err;
        const auto q = QrBootstrap::parse(c.text, &err);
        if (c.error.isEmpty()) {
            ASSERT_TRUE(q.has_value()) << c.text.toStdString() << " " << err.toStdString();
            EXPECT_EQ(q->port, c.port);
            EXPECT_EQ(q->raw, c.text.trimmed());
        } else {
            EXPECT_FALSE(q.has_value()) << c.text.toStdString();
            EXPECT_EQ(err, c.error) << c.text.toStdString();
        }
    }
}

TEST(QrBootstrapTest, ExpiryAndShortCode) {
    auto q = QrBootstrap::parse(qrText(R"({"host":"h","port":2,"exp":100,"fp":"ABCDEF"})"));
    ASSERT_TRUE(q);
    // With exp 100 the code still holds at 100 and is expired at 101. At 40 there are 100 - 40 =
    // 60 seconds left; at 140 the result stops at 0 instead of going negative.
    EXPECT_TRUE(q->isExpired(101));
    EXPECT_FALSE(q->isExpired(100));
    EXPECT_EQ(q->secondsLeft(40), 60);
    EXPECT_EQ(q->secondsLeft(140), 0);
    EXPECT_EQ(q->shortCode(), QStringLiteral("ABCDEF"));
    // Without exp the code does not expire, yet secondsLeft is 0, so 0 alone must not be read as
    // expired.
    auto never = QrBootstrap::parse(qrText(R"({"host":"h","port":2})"));
    EXPECT_FALSE(never->isExpired(1'000'000'000));
    EXPECT_EQ(never->secondsLeft(5), 0);
}

TEST(IdentityTest, FingerprintsAndShortCodes) {
    // The first eight bytes of the SHA-256 digest of "abc", as 16 upper-case hex digits.
    EXPECT_EQ(fingerprintSuffixFromDeviceId(QStringLiteral("abc")),
              QStringLiteral("BA7816BF8F01CFEA"));
    EXPECT_EQ(shortCodeFromDeviceId(QStringLiteral("0a1b2c3d-4e5f-6789-abcd-ef0123456789")),
              QStringLiteral("0A1B-2C3D"));
    const QString fp = fingerprintSuffixFromDeviceId(QStringLiteral("mock-local"));
    EXPECT_EQ(shortCodeFromDeviceId(QStringLiteral("mock-local")), fp + QLatin1Char('-') + fp);
    EXPECT_EQ(
        LocalIdentity::fromHostName(QStringLiteral("abc"), QStringLiteral("linux")).fingerprint,
        QStringLiteral("E90B"));
    const auto local =
        LocalIdentity::fromHostName(QStringLiteral("localhost"), QStringLiteral("linux"));
    EXPECT_EQ(local.fingerprint, QStringLiteral("773A"));
    EXPECT_EQ(local.name, QStringLiteral("linux"));
}

TEST(TrustQuestionsTest, SendAndOnline) {
    using crvn::ui::devices::testing::device;
    const QList<TrustedDeviceRecord> rows{
        {QStringLiteral("t1"), QStringLiteral("T"), QStringLiteral("ABCD"), {}}};
    const QList<DeviceInfo> shown{
        device(QStringLiteral("u1"), QStringLiteral("U"), QStringLiteral("ABCD")),
        device(QStringLiteral("t1"), QStringLiteral("T"), QStringLiteral("ABCD"))};
    EXPECT_TRUE(canSendToPeer(std::nullopt, shown, rows));
    EXPECT_TRUE(canSendToPeer(QStringLiteral("t1"), shown, rows));
    // A shared four-character fingerprint is no grant of trust.
    EXPECT_FALSE(canSendToPeer(QStringLiteral("u1"), shown, rows));
    // With nobody selected, a listed trusted device is enough; here just u1 is listed, and sharing
    // t1's fingerprint does not help it.
    EXPECT_FALSE(canSendToPeer(std::nullopt, {shown[0]}, rows));
    // Online is judged more loosely than sending: t1 counts as online because u1 shows its
    // fingerprint ABCD. A shared 0000 is not taken as a match.
    EXPECT_TRUE(trustedDeviceIsOnline(rows[0].toDeviceInfo(), {shown[0]}));
    EXPECT_FALSE(trustedDeviceIsOnline(
        device(QStringLiteral("t2"), QStringLiteral("x"), QStringLiteral("0000")),
        {device(QStringLiteral("z"), QStringLiteral("z"), QStringLiteral("0000"))}));
}

// The drawn code reads back, through a real scanner, as exactly the text.
TEST(QrRenderTest, ZbarReadsTheExactPayload) {
    const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (zbar.isEmpty())
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    QTemporaryDir dir;
    const QString payload = qrText(
        R"({"host":"192.168.1.20","port":39551,"id":"0a1b2c3d-4e5f-6789-abcd-ef0123456789","name":"Desk 鸦帆","fp":"0A1B","exp":1900000000})");
    const QString path = dir.filePath(QStringLiteral("qr.png"));
    ASSERT_TRUE(renderQr(payload, 440, 96).save(path));
    QProcess p;
    // --raw leaves out the symbology prefix, and trimmed() below removes the scanner's closing
    // line break, so the payload alone is compared.
    p.start(zbar, {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()).trimmed(), payload);
}

}  // namespace
