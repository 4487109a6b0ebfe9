/*
 * Runs the simulated engine through discovery, pairing, transfers, QR codes and the trust vault,
 * and pins the answers the UI can expect from it. The state lives in one MockEngine per test and
 * builds up from call to call: a device must be discovered before it is paired, and a send is
 * refused while nothing is trusted. Time comes from the fixture's clock, and a transfer moves on
 * when its snapshot is read, so the results are repeatable.
 */
#include "core/engine/mock_engine.h"

#include <gtest/gtest.h>

#include "core/engine/engine_error.h"

using namespace crvn::ui;

namespace {

// Waiting on a future rethrows the exception stored in it, which is how the code is read here.
// Success gives an empty string, and an exception other than EngineError passes through and fails
// the test.
template <typename T>
QString errorOf(QFuture<T> f) {
    try {
        f.waitForFinished();
    } catch (const EngineError& e) {
        return e.message();
    }
    return {};
}

struct MockFixture : ::testing::Test {
    // Microseconds since the epoch. It is declared before mock because the engine's clock reads it
    // through this.
    qint64 now = 1'700'000'000'123'456;
    MockEngine mock{[this] { return now; }};
};

}  // namespace

TEST_F(MockFixture, DiscoveryAddsTheSimulatedPeerOnce) {
    EXPECT_TRUE(mock.listDevices().result().isEmpty());
    EXPECT_EQ(
        errorOf(mock.sendFilesNamed({{QStringLiteral("/a"), QStringLiteral("a")}}, std::nullopt)),
        QStringLiteral("E_UNTRUSTED"));
    // Repeated starts, with and without a stop between them, must still leave one entry in the
    // list.
    mock.startDiscovery();
    mock.startDiscovery();
    mock.stopDiscovery();
    mock.startDiscovery();
    const auto devices = mock.listDevices().result();
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices[0].id, QStringLiteral("mock-1"));
    EXPECT_EQ(devices[0].os, QStringLiteral("macos"));
}

TEST_F(MockFixture, PairingByCodeTrustsThePeerInBothLists) {
    EXPECT_FALSE(mock.confirmSas(QStringLiteral("000000")).result());
    mock.startDiscovery();
    mock.beginPairing(QStringLiteral("mock-1"));
    const QString code = mock.status().result().pairingSas;
    EXPECT_EQ(code, QStringLiteral("123456"));
    // A wrong code leaves the pairing open, so the right one still works afterwards, with the
    // blanks around it trimmed. Success uses the code up: the same code is refused the second
    // time.
    EXPECT_FALSE(mock.confirmSas(QStringLiteral("654321")).result());
    EXPECT_TRUE(mock.confirmSas(QStringLiteral("  ") + code + QStringLiteral(" ")).result());
    EXPECT_FALSE(mock.confirmSas(code).result());
    EXPECT_TRUE(mock.listDevices().result()[0].trusted);
    ASSERT_EQ(mock.listTrusted().result().size(), 1);
    EXPECT_TRUE(mock.status().result().pairingSas.isEmpty());

    // Forgetting an id that is not trusted still marks the listed device untrusted.
    EXPECT_TRUE(mock.forgetDevice(QStringLiteral("mock-1")).result());
    // Pairs again so that revoke has something to remove; forgetting after that returns false
    // because the trust is already gone.
    mock.beginPairing(QStringLiteral("mock-1"));
    mock.confirmSas(mock.status().result().pairingSas);
    mock.revokeDevice(QStringLiteral("mock-1"));
    EXPECT_FALSE(mock.forgetDevice(QStringLiteral("mock-1")).result());
    EXPECT_FALSE(mock.listDevices().result()[0].trusted);
}

TEST_F(MockFixture, SimulatedTransferPhases) {
    mock.startDiscovery();
    mock.beginPairing(QStringLiteral("mock-1"));
    mock.confirmSas(mock.status().result().pairingSas);
    // Pausing with nothing running is ignored and does not move the phase away from idle.
    mock.pauseTransfer();
    EXPECT_EQ(mock.phase(), TransferPhase::idle);
    mock.sendFilesNamed({{QStringLiteral("/a"), QStringLiteral("a")}}, QStringLiteral("mock-1"))
        .waitForFinished();
    int polls = 0;
    TransferSnapshot t;
    // Each snapshot advances the simulation one step, so the number of reads is the length of the
    // transfer. The cap of 100 keeps a transfer that never completes from hanging the test.
    do {
        t = mock.transferSnapshot().result();
        ++polls;
    } while (t.phase == TransferPhase::transferring && polls < 100);
    EXPECT_EQ(polls, 20);
    EXPECT_EQ(t.phase, TransferPhase::completed);
    EXPECT_EQ(t.sessionPaths.size(), 3);
    EXPECT_EQ(t.bytesPerSecond, 0);

    // A received transfer starts again from zero and gains 0.07 a read here: five reads make 0.35.
    // Rejecting keeps the progress reached, while cancelling sets it back to zero.
    mock.acceptTransfer();
    for (int i = 0; i < 5; ++i)
        mock.transferSnapshot();
    EXPECT_DOUBLE_EQ(mock.progress(), 0.35);
    mock.rejectTransfer();
    EXPECT_EQ(mock.phase(), TransferPhase::canceled);
    EXPECT_DOUBLE_EQ(mock.progress(), 0.35);
    mock.cancelTransfer();
    EXPECT_DOUBLE_EQ(mock.progress(), 0.0);
}

TEST_F(MockFixture, QrVaultAndManualDevices) {
    const QString qr = mock.exportQrPayload().result();
    EXPECT_TRUE(
        qr.startsWith(QStringLiteral("CRVN1:%7B%22v%22%3A1%2C%22id%22%3A%22mock-local%22")));
    // The expiry is in whole seconds, 120 after the clock: 1700000000123456 microseconds give
    // 1700000000, and the code carries 1700000120.
    EXPECT_TRUE(qr.contains(QStringLiteral("%22exp%22%3A1700000120%7D"))) << qr.toStdString();
    EXPECT_EQ(mock.exportCrossnetQr().result().error, QStringLiteral("E_RELAY"));
    mock.setConnected({false, false, false, false, true});
    EXPECT_EQ(mock.exportCrossnetQr().result().sessionId, QStringLiteral("mock-crossnet-session"));

    EXPECT_EQ(errorOf(mock.importQrPayload(QStringLiteral("XX"))), QStringLiteral("E_QR_PREFIX"));
    // The blank before the prefix is tolerated. Importing the same code twice adds two entries
    // with one id, so manual devices are not merged.
    mock.importQrPayload(QStringLiteral(" CRVN1:abc"));
    mock.importQrPayload(QStringLiteral("CRVN1:abc"));
    const auto devices = mock.listDevices().result();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].id, QStringLiteral("manual-127.0.0.1-39551"));
    EXPECT_EQ(devices[1].id, devices[0].id);
    EXPECT_EQ(devices[0].fingerprintSuffix.size(), 4);
    EXPECT_EQ(devices[0].fingerprintSuffix, devices[0].fingerprintSuffix.toUpper());
    EXPECT_EQ(mock.status().result().pairingSas.size(), 6);

    // Five characters are too short for a passphrase and six are enough. The trailing 0 of the
    // exported text goes with a mock that has trusted nobody yet.
    EXPECT_EQ(errorOf(mock.exportTrustVault(QStringLiteral("12345"))),
              QStringLiteral("E_VAULT_FORMAT"));
    EXPECT_EQ(mock.exportTrustVault(QStringLiteral("123456")).result(),
              QStringLiteral("CRVNV1:mock-vault:0"));
    EXPECT_EQ(mock.importTrustVault(QStringLiteral("CRVNV1:x"), QStringLiteral("123456")).result(),
              0);
    EXPECT_EQ(errorOf(mock.importTrustVault(QStringLiteral("x"), QStringLiteral("123456"))),
              QStringLiteral("E_VAULT_BADSIG"));

    // A fingerprint of two characters cannot fill the suffix of four and gives 0000, and a null
    // system name is stored as no value.
    mock.noteDiscoveredPeer(QStringLiteral("n1"), QStringLiteral("N"), QStringLiteral("h"), 1,
                            QStringLiteral("AB"), QString());
    EXPECT_EQ(mock.listDevices().result().last().fingerprintSuffix, QStringLiteral("0000"));
    EXPECT_FALSE(mock.listDevices().result().last().os.has_value());
}
