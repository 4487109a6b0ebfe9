#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "core/engine/crvn_ffi.h"
#include "core/engine/native_engine.h"
#include "device_helpers.h"

using namespace crvn::ui;
using namespace crvn::ui::devices;

namespace {

// The engine library's own pairing text, drawn by the QR screen's renderer,
// reads back through a scanner as exactly that text.
TEST(EngineQrTest, TheDrawnCodeIsTheEnginesExport) {
    const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (zbar.isEmpty())
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    // The identity seed goes to a folder of this test, never a user's keyring.
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    LibraryLocations where;
    where.explicitPath = QStringLiteral(CRVN_ENGINE_LIBRARY);
    auto opened = CrvnFfi::tryOpen(where);
    ASSERT_TRUE(opened.ffi) << opened.error.toStdString();
    NativeEngine engine(std::move(opened.ffi));
    QTemporaryDir data;
    engine.setDataDir(data.path()).waitForFinished();
    const QString payload = engine.exportQrPayload().result();
    ASSERT_TRUE(payload.startsWith(QStringLiteral("CRVN1:"))) << payload.toStdString();
    QString err;
    const auto parsed = QrBootstrap::parse(payload, &err);
    ASSERT_TRUE(parsed) << err.toStdString();
    EXPECT_FALSE(parsed->id.isEmpty());

    const QString path = data.filePath(QStringLiteral("qr.png"));
    ASSERT_TRUE(renderQr(payload, 440, 96).save(path));
    QProcess p;
    p.start(zbar, {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()).trimmed(), payload);
}

}  // namespace
