/*
 * Keeps a local log of transfer and error events and posts usage reports to a configured service.
 * Telemetry loads its log lazily, trims it to a fixed length, and after each new event hands a
 * full copy of the log to one writer thread, so the event list itself is not touched off the
 * calling thread. TelemetryClient sends its requests through post(), which refuses unacceptable
 * addresses and stays silent once the service has answered 401 or 403. Call start() before
 * transferEvent(): the device id it stores is what lets a report go out, and stop() clears it
 * again. Failures are printed to stderr and turned into plain results.
 */
#include "usage_telemetry.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QSaveFile>
#include <QSysInfo>
#include <QTimeZone>
#include <QTimer>
#include <cstdio>

namespace crvn::ui {

namespace {

void print(const QString& line) {
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}

// A finished future for the paths that have nothing to wait for, so callers can chain on the
// result without a special case.
QFuture<void> done() {
    return QtFuture::makeReadyFuture();
}

// Counts keyed by first appearance.
struct OrderedCounts {
    // QHash has no stable order, so the order of first appearance is kept beside the counts; add()
    // puts a key into both together.
    QStringList order;
    QHash<QString, qint64> counts;
    void add(const QString& k) {
        if (!counts.contains(k))
            order << k;
        counts[k] += 1;
    }
    QJsonObject json() const {
        QJsonObject o;
        for (const QString& k : order)
            o.insert(k, counts.value(k));
        return o;
    }
};

// QJsonObject sorts its keys; the summary keeps first-appearance order by
// writing its maps by hand.
QString orderedObject(const OrderedCounts& c, int indent) {
    // The caller gives the indent of the line the object starts on: with 4, members are padded by
    // 6 and the closing brace by 4.
    if (c.order.isEmpty())
        return QStringLiteral("{}");
    const QString pad(indent + 2, u' ');
    QStringList lines;
    for (const QString& k : c.order) {
        // Wrapping the key in a one-element array lets Qt do the quoting and escaping; cutting the
        // first and last byte removes the brackets again, so ["a"] gives "a" with its quotes.
        const QByteArray key = QJsonDocument(QJsonArray{k}).toJson(QJsonDocument::Compact);
        lines << pad + QString::fromUtf8(key.mid(1, key.size() - 2)) + QStringLiteral(": ") +
                     QString::number(c.counts.value(k));
    }
    return QStringLiteral("{\n") + lines.join(QStringLiteral(",\n")) + u'\n' +
           QString(indent, u' ') + u'}';
}

// Pretty-prints an array or object for embedding at the given depth; other values give an empty
// text.
QString indented(const QJsonValue& v, int indent) {
    QByteArray text = v.isArray()    ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Indented)
                      : v.isObject() ? QJsonDocument(v.toObject()).toJson(QJsonDocument::Indented)
                                     : QByteArray();
    QString s = QString::fromUtf8(text).trimmed();
    // Qt indents by four; the summary is written with two.
    QStringList lines = s.split(u'\n');
    // JSON escapes line breaks inside strings, so the leading spaces of a line are indentation
    // only and can be halved: 8 spaces become 4, then the outer indent is added.
    for (QString& l : lines) {
        qsizetype n = 0;
        while (n < l.size() && l.at(n) == u' ')
            ++n;
        l = QString(n / 2, u' ') + l.mid(n);
        // The first line follows its key on the same line, so it gets no outer indent.
        if (&l != &lines.first())
            l.prepend(QString(indent, u' '));
    }
    return lines.join(u'\n');
}

}  // namespace

// ---- local telemetry ----

Telemetry::Telemetry(QString dataDir, std::function<qint64()> clock, QObject* parent)
    : QObject(parent), clock_(std::move(clock)) {
    // An empty directory leaves file_ empty, which the loading and writing code takes as memory
    // only.
    if (!dataDir.isEmpty())
        file_ = dataDir + QStringLiteral("/telemetry.json");
}

Telemetry::~Telemetry() {
    // Queued writes are waited for here, so the last events reach the disk before the writer goes
    // away.
    writer_.drain().waitForFinished();
}

Telemetry& Telemetry::instance() {
    // The shared object is not deleted, so its destructor's wait does not run; whoever ends the
    // process has to wait on flush() to be sure of the last writes.
    static Telemetry* t = new Telemetry();
    return *t;
}

void Telemetry::setDataDir(const QString& dir) {
    // Once the log is loaded the path is fixed: events read from one file would otherwise be
    // written over another.
    if (!loaded_ && !dir.isEmpty())
        file_ = dir + QStringLiteral("/telemetry.json");
}

// Formats the clock's microseconds as UTC. 1234567 gives "1970-01-01T00:00:01.234567Z", while
// 1234000 gives "1970-01-01T00:00:01.234Z", because the last three digits are added only when they
// are not zero.
QString Telemetry::nowText() const {
    const qint64 micros = clock_ ? clock_() : QDateTime::currentMSecsSinceEpoch() * 1000;
    QDateTime t = QDateTime::fromMSecsSinceEpoch(micros / 1000, QTimeZone::utc());
    QString stamp = t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (micros % 1000 != 0)
        stamp += QStringLiteral("%1").arg(int(micros % 1000), 3, 10, QLatin1Char('0'));
    return stamp + u'Z';
}

void Telemetry::ensureLoaded() {
    if (loaded_)
        return;
    // Set before reading, so a missing or unreadable file is tried once and the log then starts
    // empty in memory.
    loaded_ = true;
    if (file_.isEmpty() || !QFile::exists(file_))
        return;
    QFile f(file_);
    if (!f.open(QIODevice::ReadOnly)) {
        print(QStringLiteral("telemetry load failed: ") + f.errorString());
        return;
    }
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (err.error != QJsonParseError::NoError) {
        print(QStringLiteral("telemetry load failed: ") + err.errorString());
        return;
    }
    if (!doc.isArray())
        return;
    // Entries that are not objects are dropped, as the summary reads fields from each event.
    for (const QJsonValue& v : doc.array())
        if (v.isObject())
            events_.append(v);
    // The file may hold more than the limit; the oldest events stand first and go first.
    while (events_.size() > kMaxEvents)
        events_.removeFirst();
}

// Appends, trims from the front and queues a write of the whole log. The 129th event pushes out
// the first.
void Telemetry::add(QJsonObject event) {
    ensureLoaded();
    events_.append(event);
    while (events_.size() > kMaxEvents)
        events_.removeFirst();
    if (file_.isEmpty())
        return;
    // Serialized on the calling thread; the writer gets its own copies of text and path and reads
    // no member, so no lock is needed.
    const QByteArray content = QJsonDocument(events_).toJson(QJsonDocument::Compact);
    const QString path = file_;
    // One writer thread: writes never overlap and land in order.
    writer_.run([path, content] {
        QDir().mkpath(QFileInfo(path).absolutePath());
        // QSaveFile writes beside the target and replaces it on commit, so a failed write leaves
        // the previous log in place.
        QSaveFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size() || !f.commit())
            print(QStringLiteral("telemetry persist failed: ") + f.errorString());
    });
}

void Telemetry::recordTransfer(qint64 bytes, const std::optional<QString>& errorCode, qint64 files,
                               bool outgoing, const QString& peerName, const QString& statusName) {
    QJsonObject e{{QStringLiteral("t"), QStringLiteral("xfer")},
                  {QStringLiteral("at"), nowText()},
                  {QStringLiteral("os"), QStringLiteral("linux")},
                  {QStringLiteral("out"), outgoing},
                  {QStringLiteral("peer"), peerName},
                  {QStringLiteral("bytes"), bytes},
                  {QStringLiteral("files"), files},
                  {QStringLiteral("st"), statusName}};
    // The key is absent on success rather than null; the summary counts an error code only where
    // it finds a string.
    if (errorCode)
        e.insert(QStringLiteral("err"), *errorCode);
    add(e);
}

void Telemetry::recordError(const QString& kind, const QString& message) {
    QString msg = message;
    // A message of 401 characters or more keeps its first 400 plus the ellipsis, so the stored
    // text has at most 401.
    if (msg.size() > kMaxMessage)
        msg = msg.left(kMaxMessage) + QStringLiteral("…");
    add(QJsonObject{{QStringLiteral("t"), QStringLiteral("err")},
                    {QStringLiteral("at"), nowText()},
                    {QStringLiteral("os"), QStringLiteral("linux")},
                    {QStringLiteral("kind"), kind},
                    {QStringLiteral("msg"), msg}});
}

QJsonArray Telemetry::events() {
    ensureLoaded();
    return events_;
}

QFuture<void> Telemetry::flush() {
    return writer_.drain();
}

// Tallies the log in one pass, then writes the JSON by hand so that the status and error maps keep
// first-appearance order. Events of another type count in "events" and may show in "recent", but
// not in the totals.
QString Telemetry::summaryJson() {
    ensureLoaded();
    qint64 transfers = 0, errors = 0, bytes = 0;
    OrderedCounts byStatus, byError;
    for (const QJsonValue& v : events_) {
        const QJsonObject e = v.toObject();
        const QString t = e.value(QStringLiteral("t")).toString();
        if (t == QLatin1String("err")) {
            ++errors;
            continue;
        }
        if (t != QLatin1String("xfer"))
            continue;
        ++transfers;
        const QJsonValue st = e.value(QStringLiteral("st"));
        // A transfer without a status string is still counted, under "unknown", so the byStatus
        // counts add up to the total.
        byStatus.add(st.isString() ? st.toString() : QStringLiteral("unknown"));
        const QJsonValue err = e.value(QStringLiteral("err"));
        if (err.isString())
            byError.add(err.toString());
        // JSON numbers are read as doubles, so a byte count is exact up to 2^53.
        bytes += qint64(e.value(QStringLiteral("bytes")).toDouble());
    }
    QJsonArray recent;
    // Newest first, up to 24: with 30 events the indexes 29 down to 6 are taken.
    for (qsizetype i = events_.size() - 1; i >= 0 && recent.size() < kRecent; --i)
        recent.append(events_.at(i));
    return QStringLiteral("{\n  \"events\": ") + QString::number(events_.size()) +
           QStringLiteral(",\n  \"transfers\": {\n    \"total\": ") + QString::number(transfers) +
           QStringLiteral(",\n    \"bytes\": ") + QString::number(bytes) +
           QStringLiteral(",\n    \"byStatus\": ") + orderedObject(byStatus, 4) +
           QStringLiteral(",\n    \"byError\": ") + orderedObject(byError, 4) +
           QStringLiteral("\n  },\n  \"errors\": {\n    \"total\": ") + QString::number(errors) +
           QStringLiteral("\n  },\n  \"recent\": ") +
           (recent.isEmpty() ? QStringLiteral("[]") : indented(recent, 2)) + QStringLiteral("\n}");
}

// ---- usage reports ----

TelemetryClient::TelemetryClient(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    // Filled in here so that start() can call the factory without testing it.
    if (!options_.heartbeatTimer)
        options_.heartbeatTimer = [] { return makeQtPollTimer(); };
}

TelemetryClient::~TelemetryClient() = default;

TelemetryClient& TelemetryClient::instance() {
    static TelemetryClient* c = [] {
        Options o;
        o.baseUrl = baseUrlFromEnvironment();
        return new TelemetryClient(std::move(o));
    }();
    return *c;
}

bool TelemetryClient::acceptableBaseUrl(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    return url.scheme() == QLatin1String("http") && QHostAddress(url.host()).isLoopback();
}

QUrl TelemetryClient::baseUrlFromEnvironment() {
    const QUrl url(qEnvironmentVariable("CRVN_USAGE_REPORT_URL"));
    // An empty QUrl fails the same test in post(), so without a usable address reports are simply
    // not sent.
    return acceptableBaseUrl(url) ? url : QUrl();
}

// Builds the one-line log message, for example "batch send ok 2048B 3s".
QString TelemetryClient::batchMessage(const QString& direction, bool ok, qint64 bytes,
                                      qint64 seconds) {
    return QStringLiteral("batch ") + direction +
           (ok ? QStringLiteral(" ok ") : QStringLiteral(" failed ")) + QString::number(bytes) +
           QStringLiteral("B ") + QString::number(seconds) + u's';
}

QJsonObject TelemetryClient::deviceBody(const EngineStatus& s) const {
    return QJsonObject{
        {QStringLiteral("id"), s.localId},
        {QStringLiteral("name"), s.localName},
        {QStringLiteral("os_type"), QStringLiteral("linux")},
        {QStringLiteral("app_version"), s.version},
        {QStringLiteral("os_version"),
         options_.osVersion.isEmpty() ? QSysInfo::prettyProductName() : options_.osVersion}};
}

// Sends one JSON body and resolves to true only for a 2xx answer. Failures resolve to false and
// are not thrown, so callers need no error path.
QFuture<bool> TelemetryClient::post(const QString& path, const QJsonObject& body) {
    // The address is tested again for each request because setBaseUrl() stores what it is given
    // unchecked.
    if (disabled_ || !acceptableBaseUrl(options_.baseUrl))
        return QtFuture::makeReadyFuture(false);
    if (!http_)
        http_ = new QNetworkAccessManager(this);
    QUrl url = options_.baseUrl;
    // Trailing slashes go because path begins with one: "/usage/" and "/api/v1/logs" give
    // "/usage/api/v1/logs".
    QString base = url.path();
    while (base.endsWith(u'/'))
        base.chop(1);
    url.setPath(base + path);
    QNetworkRequest req(url);
    req.setHeader(QNetworkRequest::ContentTypeHeader,
                  QStringLiteral("application/json; charset=utf-8"));
    req.setTransferTimeout(int(kConnectTimeout.count()));
    // A redirect is not followed, so the body is not passed on to another address; a 3xx answer
    // counts as not sent.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    // QPromise cannot be copied; the shared pointer keeps it alive in the callback after this
    // function has returned.
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QNetworkReply* reply = http_->post(req, QJsonDocument(body).toJson(QJsonDocument::Compact));
    connect(reply, &QNetworkReply::finished, this, [this, reply, promise] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        bool ok = false;
        // The flag is not cleared again in this class, so post() refuses from here on, heartbeats
        // included.
        if (status == 401 || status == 403) {
            disabled_ = true;
            print(QStringLiteral("[telemetry] unauthorized — disabled for this session"));
        } else if (status >= 200 && status <= 299) {
            // Status 0 means no HTTP answer came at all, and only that is printed below; an answer
            // such as 500 gives false without a line.
            ok = true;
        } else if (reply->error() != QNetworkReply::NoError && status == 0) {
            print(QStringLiteral("[telemetry] send failed: ") + reply->errorString());
        }
        promise->addResult(ok);
        promise->finish();
    });
    return promise->future();
}

// Registers the device and starts the heartbeat once that succeeded. The returned future finishes
// after the registration attempt, whatever its result.
QFuture<void> TelemetryClient::start(const EngineStatus& status) {
    stop();
    // Stored before the request, since the completion compares it to tell whether this start is
    // still the current one.
    deviceId_ = status.localId;
    if (status.localId.isEmpty())
        return done();
    const QJsonObject body = deviceBody(status);
    const QString id = status.localId;
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<bool> reg = post(QStringLiteral("/api/v1/devices/register"), body);
    auto after = [this, body, id, promise](bool ok) {
        // A stop or a restart while the registration ran wins.
        if (ok && deviceId_ == id && !heartbeat_) {
            heartbeat_ = options_.heartbeatTimer();
            // The body is captured at start, so heartbeats repeat the name and version of that
            // moment until the next start().
            heartbeat_->start(kHeartbeat, [this, body] {
                post(QStringLiteral("/api/v1/devices/heartbeat"), body);
            });
        }
        // Finished on failure too; otherwise a caller waiting on start() would hang.
        promise->finish();
    };
    // A refused post is finished already, so it is handled at once without a turn of the event
    // loop.
    if (reg.isFinished()) {
        after(reg.result());
    } else {
        auto* watcher = new QFutureWatcher<bool>(this);
        connect(watcher, &QFutureWatcher<bool>::finished, this, [watcher, reg, after] {
            watcher->deleteLater();
            after(reg.result());
        });
        watcher->setFuture(reg);
    }
    return promise->future();
}

QFuture<void> TelemetryClient::stop() {
    if (heartbeat_) {
        heartbeat_->stop();
        heartbeat_.reset();
    }
    // Clearing the id makes transferEvent() return early and a registration still under way fail
    // its id check.
    deviceId_.reset();
    return done();
}

QFuture<void> TelemetryClient::transferEvent(const QString& direction,
                                             std::chrono::milliseconds duration, qint64 files,
                                             bool ok, qint64 bytes) {
    if (!deviceId_ || deviceId_->isEmpty() || disabled_)
        return done();
    // Whole seconds, cut off and not rounded: 2999 ms is reported as 2.
    const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    const QJsonObject payload{{QStringLiteral("kind"), QStringLiteral("transfer_batch")},
                              {QStringLiteral("direction"), direction},
                              {QStringLiteral("path"), QStringLiteral("lan")},
                              {QStringLiteral("ok"), ok},
                              {QStringLiteral("files"), files},
                              {QStringLiteral("bytes"), bytes},
                              {QStringLiteral("seconds"), seconds}};
    // The payload travels as a string holding JSON, not as a nested object, so the receiver has to
    // parse it a second time.
    const QJsonObject body{
        {QStringLiteral("device_id"), *deviceId_},
        {QStringLiteral("level"), QStringLiteral("INFO")},
        {QStringLiteral("category"), QStringLiteral("transfer")},
        {QStringLiteral("message"), batchMessage(direction, ok, bytes, seconds)},
        {QStringLiteral("payload"),
         QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact))}};
    QFuture<bool> f = post(QStringLiteral("/api/v1/logs"), body);
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    // The result is dropped on purpose: the future tells only that the attempt is over.
    auto* watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcher<bool>::finished, this, [watcher, promise] {
        watcher->deleteLater();
        promise->finish();
    });
    watcher->setFuture(f);
    return promise->future();
}

}  // namespace crvn::ui
