// ui_store_bench DIR [--rows N] [--names N] [--oversized]
//
// The first screen of the window over a large UI store. The first run
// fills DIR/crvn_local.db (N history rows, each with --names file names;
// --oversized adds an 8 MiB device name and receive folder to the
// settings); then a fresh process of this program starts the UI on the
// in-memory engine with DIR as its data folder and prints the time until
// the first frame of the root is drawn, the peak memory of that process,
// and the rows left in the table afterwards. Run it offscreen
// (QT_QPA_PLATFORM=offscreen).
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>
#include <cstdio>

#include "core/db/app_data_store.h"
#include "core/history/transfer_history.h"
#include "core/trust/trusted_device_store.h"
#include "core/route/corvane_route_tracker.h"
#include "core/session/engine_session.h"
#include "core/settings/app_settings.h"
#include "corvane/app/ui_module.h"
#include "main/ui_root.h"
#include "main/ui_startup.h"

namespace {

// Two passes fill the store: AppDataStore makes the schema, then plain SQL over a separate
// connection inserts the rows. Returns false when the database cannot be opened or a history row
// fails to insert.
bool fill(const QString& dir, int rows, int names, bool oversized) {
    QDir().mkpath(dir);
    // The tables as the store makes them.
    crvn::ui::AppDataStore::open(dir).waitForFinished();
    // The connection has its own name, so it stays apart from Qt's default connection and from the
    // "count" one that historyRows adds in the same process.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
    db.setDatabaseName(QDir(dir).filePath(QLatin1String(crvn::ui::AppDataStore::kFileName)));
    if (!db.open())
        return false;
    QSqlQuery q(db);
    // One transaction spans all the inserts. Without it SQLite would commit after each row, and at
    // the default 600,000 rows those commits would dominate the fill.
    db.transaction();
    q.prepare(QStringLiteral("INSERT INTO history (entry) VALUES (?)"));
    // Built once and put into every row, so the text stored grows with rows times names.
    QJsonArray fileNames, paths;
    for (int i = 0; i < names; ++i) {
        // Width 6, base 10, padded with zeros: i = 42 gives holiday/photo-000042.jpg. The path
        // added next ends in the same name, so the two arrays match index by index.
        fileNames.append(QStringLiteral("holiday/photo-%1.jpg").arg(i, 6, 10, QLatin1Char('0')));
        paths.append(QStringLiteral("/home/user/Pictures/holiday/photo-%1.jpg")
                         .arg(i, 6, 10, QLatin1Char('0')));
    }
    for (int i = 0; i < rows; ++i) {
        // Only direction, size and time differ between rows. Row 3, for example, is incoming, has
        // 1003 bytes and a time of 1'700'000'003'000.
        const QJsonObject o{{QStringLiteral("peerName"), QStringLiteral("desk-b")},
                            {QStringLiteral("outgoing"), i % 2 == 0},
                            {QStringLiteral("totalBytes"), 1000 + i},
                            {QStringLiteral("status"), QStringLiteral("success")},
                            {QStringLiteral("time"), 1'700'000'000'000LL + i * 1000LL},
                            {QStringLiteral("fileCount"), names},
                            {QStringLiteral("kind"), QStringLiteral("image")},
                            {QStringLiteral("title"), QStringLiteral("%1 · photo.jpg").arg(names)},
                            {QStringLiteral("fileNames"), fileNames},
                            {QStringLiteral("paths"), paths},
                            {QStringLiteral("outcome"), QStringLiteral("completed")}};
        // Converted from bytes back to QString so that SQLite stores the entry as text; a
        // QByteArray would be bound as a blob.
        q.addBindValue(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        if (!q.exec())
            return false;
    }
    QSqlQuery s(db);
    s.exec(QStringLiteral(
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('onboardingCompleted', '1')"));
    if (oversized) {
        s.prepare(QStringLiteral("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)"));
        // ASCII letters take one byte each in UTF-8, which makes 8 MiB of text per value, while
        // the QString itself holds UTF-16 and so takes 16 MiB in memory.
        const QString huge(8 * 1024 * 1024, u'a');
        for (const char* key : {"deviceDisplayName", "receiveDirectory"}) {
            // Positional values bind in call order, key first and then value. After exec() the
            // next addBindValue() starts a new set, so the prepared statement serves both keys.
            s.addBindValue(QLatin1String(key));
            s.addBindValue(huge);
            s.exec();
        }
    }
    // The commit must come before the close: SQLite rolls back a transaction that is still open
    // when its connection closes.
    db.commit();
    db.close();
    return true;
}

// Returns -1 when the database cannot be opened or queried, which keeps a failure distinct from an
// empty table's 0.
qint64 historyRows(const QString& dir) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("count"));
    db.setDatabaseName(QDir(dir).filePath(QLatin1String(crvn::ui::AppDataStore::kFileName)));
    qint64 n = -1;
    if (db.open()) {
        QSqlQuery q(db);
        if (q.exec(QStringLiteral("SELECT count(*) FROM history")) && q.next())
            n = q.value(0).toLongLong();
        db.close();
    }
    return n;
}

// The measured half, run in the child process so that the memory used by fill() does not count
// towards the peak. Returns the process's exit status.
int start(const QString& dir) {
    QElapsedTimer clock;
    clock.start();
    crvn::ui::UiStartupOptions options;
    // This program never creates that path, so no engine library is found there and the UI runs on
    // the in-memory engine.
    options.engineLocations.explicitPath = QDir(dir).filePath(QStringLiteral("no-engine/x.so"));
    options.dataDir = dir;
    // ctx is declared before qml and window and is therefore destroyed after them, so the raw
    // pointers passed in props outlive their users.
    auto ctx = crvn::ui::runUiStartup(options);
    const qint64 startupMs = clock.elapsed();

    QQmlEngine qml;
    corvane::app::prepareEngine(qml);
    QQuickWindow window;
    window.resize(1280, 800);
    const QVariantMap props{
        {QStringLiteral("engineApi"), QVariant::fromValue<QObject*>(ctx->boot.engine.get())},
        {QStringLiteral("appSettings"), QVariant::fromValue<QObject*>(ctx->settings.get())},
        {QStringLiteral("engineSession"), QVariant::fromValue<QObject*>(ctx->session.get())},
        {QStringLiteral("historyStore"), QVariant::fromValue<QObject*>(ctx->history.get())},
        {QStringLiteral("trustedStore"), QVariant::fromValue<QObject*>(ctx->trusted.get())},
        {QStringLiteral("routeTracker"),
         QVariant::fromValue<QObject*>(&crvn::ui::CorvaneRouteTracker::corvaneRouteTracker())},
        {QStringLiteral("engineAvailable"), true},
        {QStringLiteral("firstRoute"), QStringLiteral("/")},
    };
    bool drawn = false;
    // The render thread may emit this signal. With the window as context object the lambda runs on
    // the window's thread, inside processEvents() below, so a plain bool is enough.
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&drawn] { drawn = true; });
    const crvn::ui::LoadedRoot root = crvn::ui::loadRoot(qml, window, props);
    if (!root.root) {
        std::fprintf(stderr, "ui_store_bench: %s\n", qPrintable(root.error));
        return 1;
    }
    window.show();
    // Events are pumped by hand so that the loop can stop at the first frame. The limit of 120
    // seconds counts from the start of the clock, start-up included, so a printed first frame of
    // 120,000 ms or more suggests that the wait ran out.
    while (!drawn && clock.elapsed() < 120'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const qint64 firstFrameMs = clock.elapsed();
    ctx->session->dispose();
    // The root goes while the QML engine, the window and the stores it was given still exist.
    delete root.root;
    struct rusage usage {};
    // ru_maxrss is the high-water mark of the whole process, so reading it after the root is gone
    // still includes the loading peak. Linux reports it in KiB, hence the division by 1024 for
    // MiB.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("start-up %lld ms, first frame %lld ms, peak %ld MiB, history items %lld\n",
                static_cast<long long>(startupMs), static_cast<long long>(firstFrameMs),
                usage.ru_maxrss / 1024, static_cast<long long>(ctx->history->items().size()));
    return 0;
}

}  // namespace

using crvn::ui::AppDataStore;

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    // Internal form that the parent uses to launch its child. It has to be tested first, or
    // "--start" would be taken for DIR.
    if (args.size() >= 2 && args[0] == QLatin1String("--start"))
        return start(args[1]);
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: ui_store_bench DIR [--rows N] [--names N] [--oversized]\n");
        return 2;
    }
    const QString dir = args.takeFirst();
    int rows = 600'000, names = 1;
    bool oversized = false;
    // A number is consumed with its option through ++i. An option at the very end without a number
    // is ignored, and text that is not a number becomes 0.
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--rows") && i + 1 < args.size())
            rows = args[++i].toInt();
        else if (args[i] == QLatin1String("--names") && i + 1 < args.size())
            names = args[++i].toInt();
        else if (args[i] == QLatin1String("--oversized"))
            oversized = true;
    }
    // An existing database is reused as it is, and --rows, --names and --oversized then have no
    // effect; a different size needs a fresh DIR.
    if (!QFileInfo::exists(QDir(dir).filePath(QLatin1String(AppDataStore::kFileName)))) {
        if (!fill(dir, rows, names, oversized)) {
            std::fprintf(stderr, "ui_store_bench: cannot fill %s\n", qPrintable(dir));
            return 1;
        }
        const QFileInfo db(QDir(dir).filePath(QLatin1String(AppDataStore::kFileName)));
        std::printf("filled: %d rows of %d names, %lld MiB%s\n", rows, names, db.size() >> 20,
                    oversized ? ", 8 MiB name and folder" : "");
    }
    std::printf("rows before: %lld\n", static_cast<long long>(historyRows(dir)));
    // The child writes to the same stdout. Without the flush, a line still buffered here could
    // appear after the child's output when stdout is a pipe or file.
    std::fflush(stdout);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--start"), dir});
    // -1 waits without limit; the default of 30 seconds is shorter than the child's own 120 second
    // limit.
    child.waitForFinished(-1);
    std::printf("rows after: %lld\n", static_cast<long long>(historyRows(dir)));
    return child.exitCode();
}
