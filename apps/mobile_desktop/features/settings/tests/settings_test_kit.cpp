/*
 * Builds the engines, stores, settings and sessions that QML tests work on, and hands them out as
 * plain QObject pointers. Each object is put in objects_ before its pointer is returned, so it
 * lives until the kit is destroyed. Later calls take such a pointer back and cast it to the type
 * they need; an object of another type is ignored or gives an empty result. Where work is
 * asynchronous, the kit waits for it, so a test can go on with the next step at once.
 */
#include "settings_test_kit.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QQmlEngine>

#include "core/db/app_data_store.h"
#include "core/engine/mock_engine.h"
#include "core/history/transfer_history.h"
#include "core/services/app_permissions.h"
#include "core/session/engine_session.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "test_engine.h"

using namespace crvn::ui;

SettingsTestKit::~SettingsTestKit() {
    // The objects go before the stores they write to.
    objects_.clear();
    // The temporary directories go last: dirs_ is destroyed after this body, once the kit has let
    // go of the stores opened in them.
    stores_.clear();
}

namespace {
// Handed to QML, but owned here: the script engine must not collect them.
QObject* kept(QObject* o) {
    QQmlEngine::setObjectOwnership(o, QQmlEngine::CppOwnership);
    return o;
}
}  // namespace

QString SettingsTestKit::newDataDir() {
    // QTemporaryDir deletes its folder when destroyed, so it is kept here for the returned path to
    // stay usable.
    dirs_.push_back(std::make_unique<QTemporaryDir>());
    return dirs_.back()->path();
}

QObject* SettingsTestKit::openSettings(const QString& dir) {
    auto store = AppDataStore::open(dir).result();
    stores_.push_back(store);
    auto settings = std::make_unique<AppSettings>(store);
    // Both result() calls block, so QML gets settings that already hold what the directory had
    // saved.
    settings->load(store->loadAppSettings().result());
    objects_.push_back(std::move(settings));
    return kept(objects_.back().get());
}

// Call this before opening the same directory again, or the second settings object may read the
// state from before the last write.
void SettingsTestKit::waitForWrites(QObject* settings) {
    if (auto* s = qobject_cast<AppSettings*>(settings))
        s->lastWrite().waitForFinished();
}

QObject* SettingsTestKit::mockEngine() {
    objects_.push_back(std::make_unique<MockEngine>());
    return kept(objects_.back().get());
}

QObject* SettingsTestKit::testEngine(bool failStatus) {
    auto e = std::make_unique<testing::TestEngine>();
    // Set before QML sees the engine, so even the first status call fails.
    e->failStatus = failStatus;
    objects_.push_back(std::move(e));
    return kept(objects_.back().get());
}

void SettingsTestKit::setEngineFailStatus(QObject* engine, bool fail) {
    // TestEngine declares no Q_OBJECT, so qobject_cast cannot be used for it.
    if (auto* e = dynamic_cast<testing::TestEngine*>(engine))
        e->failStatus = fail;
}

void SettingsTestKit::setEngineTrusted(QObject* engine, const QVariantList& devices) {
    auto* e = dynamic_cast<testing::TestEngine*>(engine);
    if (e == nullptr)
        return;
    // The new list replaces the old one; an empty list leaves no trusted device.
    e->trustedList.clear();
    for (const QVariant& v : devices) {
        const QVariantMap m = v.toMap();
        DeviceInfo d;
        d.id = m.value(QStringLiteral("id")).toString();
        d.name = m.value(QStringLiteral("name")).toString();
        // All devices get the same suffix, so only id and name tell them apart.
        d.fingerprintSuffix = QStringLiteral("ab12");
        d.trusted = true;
        e->trustedList.append(d);
    }
}

void SettingsTestKit::setEngineForgetError(QObject* engine, const QString& code) {
    if (auto* e = dynamic_cast<testing::TestEngine*>(engine)) {
        // The code alone has no effect: forgetDevice fails only when the answer is negative, and
        // then leaves the trusted list as it was.
        e->forgetAnswer = -1;
        e->forgetError = code;
    }
}

QStringList SettingsTestKit::sentTo(QObject* engine) const {
    // An engine of another type gives an empty list, just as one that was asked to send nothing.
    QStringList out;
    if (auto* e = dynamic_cast<testing::TestEngine*>(engine))
        for (const auto& [items, peer] : e->sends)
            out << peer.value_or(QString());
    return out;
}

QObject* SettingsTestKit::historyStore() {
    auto h = TransferHistoryStore::unbound();
    objects_.push_back(std::move(h));
    return kept(objects_.back().get());
}

void SettingsTestKit::addHistory(QObject* store, const QVariantMap& m) {
    auto* h = qobject_cast<TransferHistoryStore*>(store);
    if (h == nullptr)
        return;
    // An empty map gives a successful outgoing transfer of one file, 2048 bytes, with "Peer".
    TransferHistoryEntry e;
    e.peerName = m.value(QStringLiteral("peerName"), QStringLiteral("Peer")).toString();
    e.outgoing = m.value(QStringLiteral("outgoing"), true).toBool();
    e.totalBytes = m.value(QStringLiteral("bytes"), 2048).toLongLong();
    const QString status = m.value(QStringLiteral("status"), QStringLiteral("success")).toString();
    // Any other word counts as success, a misspelt one included.
    e.status = status == QLatin1String("failed")     ? HistoryRowStatus::failed
               : status == QLatin1String("canceled") ? HistoryRowStatus::canceled
                                                     : HistoryRowStatus::success;
    e.time = QDateTime::currentDateTime();
    e.fileNames = m.value(QStringLiteral("names")).toStringList();
    e.paths = m.value(QStringLiteral("paths")).toStringList();
    // Three names give 3 and no names give 1; an explicit fileCount wins, so 10 files can be
    // claimed with two names listed.
    e.fileCount =
        m.value(QStringLiteral("fileCount"), qMax<qsizetype>(1, e.fileNames.size())).toLongLong();
    e.title = m.value(QStringLiteral("title"), e.fileNames.value(0)).toString();
    // Set only when the key is there, so an entry without it keeps its default instead of an empty
    // id.
    if (m.contains(QStringLiteral("deviceId")))
        e.deviceId = m.value(QStringLiteral("deviceId")).toString();
    if (m.contains(QStringLiteral("outcome")))
        e.outcome = historyOutcomeFromString(m.value(QStringLiteral("outcome")).toString());
    e.kind = historyFileKindFromNames(e.fileNames);
    h->add(e).waitForFinished();
}

namespace {
// The test polls by hand.
class HandTimer final : public PollTimer {
  public:
    // The callback is dropped, so the session reads the engine only when tick is called.
    void start(std::chrono::milliseconds, std::function<void()>) override {}
    void stop() override {}
};
}  // namespace

QObject* SettingsTestKit::sessionReading(QObject* engine, QObject* history, QObject* settings,
                                         QObject* trusted, const QVariantMap& m) {
    auto* e = dynamic_cast<testing::TestEngine*>(engine);
    auto* h = qobject_cast<TransferHistoryStore*>(history);
    auto* a = qobject_cast<AppSettings*>(settings);
    auto* t = qobject_cast<TrustedDeviceStore*>(trusted);
    if (!e || !h || !a || !t)
        return nullptr;
    // A reference into the engine, so the tick below reads these values. Keys missing from the map
    // reset their field to empty or 0, while other snapshot fields keep what they had.
    TransferSnapshot& s = e->snapshotValue;
    s.phase = parsePhase(m.value(QStringLiteral("phase")).toString());
    s.progress = m.value(QStringLiteral("progress")).toDouble();
    s.peerName = m.value(QStringLiteral("peerName")).toString();
    s.sessionPaths = m.value(QStringLiteral("sessionPaths")).toStringList();
    s.receiveInboxDir = m.value(QStringLiteral("receiveInboxDir")).toString();
    EngineSession::Seams seams;
    seams.timer = std::make_unique<HandTimer>();
    auto session = std::make_unique<EngineSession>(*e, nullptr, *h, *a, *t, std::move(seams));
    // The first reading is over before QML gets the session.
    session->tick().waitForFinished();
    objects_.push_back(std::move(session));
    return kept(objects_.back().get());
}

bool SettingsTestKit::shotsWanted() const {
    // Only presence counts: CRVN_SHOTS=0 asks for screenshots too.
    return qEnvironmentVariableIsSet("CRVN_SHOTS");
}

QString SettingsTestKit::shotPath(const QString& name) const {
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/shots");
    QDir().mkpath(folder);
    return folder + u'/' + name + QStringLiteral(".png");
}

QObject* SettingsTestKit::trustedStore() {
    objects_.push_back(std::make_unique<TrustedDeviceStore>(nullptr));
    return kept(objects_.back().get());
}

void SettingsTestKit::setPermissionKeys(const QStringList& keys) {
    // An empty list therefore cannot stand for a platform without keys. The call is static and not
    // tied to this kit, so a test that sets keys should end by passing an empty list.
    AppPermissions::setPlatformKeysForTests(keys.isEmpty() ? std::nullopt
                                                           : std::optional<QStringList>(keys));
}
