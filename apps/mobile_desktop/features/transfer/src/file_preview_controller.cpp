/*
 * Drives the preview of one local file. Setting the path only stores it; load() then checks the
 * file, picks a kind from its name and, for text and Markdown, reads it on a pool thread through
 * readText(). The result comes back to the controller's thread in the watcher's handler, which
 * fills the fields and the block model and emits stateChanged. A generation number tells the
 * latest load from older ones still running.
 */
#include "file_preview_controller.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPointer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include "core/log/crvn_log.h"
#include "core/services/platform_services.h"
#include "launch_rule.h"
#include "preview_decode.h"
#include "preview_text.h"

namespace crvn::ui {

using namespace Qt::Literals::StringLiterals;

namespace {

// Carries one read from the pool thread to the controller's thread by value, so the two share no
// state. `error` is filled only when `ok` is false, and `text` stays empty for binary content.
struct Loaded {
    bool ok = false;
    QString text;
    bool truncated = false;
    PreviewText shown;
    QString error;
};

Loaded readText(const QString& path, bool markdown) {
    Loaded out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        out.error = f.errorString();
        return out;
    }
    // Asks for one byte past the limit to tell a longer file from one that fits exactly: 1,048,577
    // bytes back means truncated, 1,048,576 means the whole file. The extra byte is then dropped.
    QByteArray bytes = f.read(FilePreviewController::kTextLimit + 1);
    // An empty result alone is no failure: an empty file reads as no bytes without an error and
    // goes on to a normal, empty preview.
    if (bytes.isEmpty() && f.error() != QFileDevice::NoError) {
        out.error = f.errorString();
        return out;
    }
    out.truncated = bytes.size() > FilePreviewController::kTextLimit;
    if (out.truncated)
        bytes.truncate(FilePreviewController::kTextLimit);
    out.shown = PreviewText::prepare(bytes, out.truncated, markdown);
    if (out.shown.form != PreviewText::Form::binary)
        out.text = FilePreviewController::decodeText(bytes, out.truncated);
    out.ok = true;
    return out;
}

}  // namespace

// The model is created once and owned by the controller, which is why the `blocks` property can be
// CONSTANT: load() swaps the model's content, never the pointer.
FilePreviewController::FilePreviewController(QObject* parent)
    : QObject(parent), blocks_(new PreviewBlocksModel(this)) {}
FilePreviewController::~FilePreviewController() = default;

// Only the path-derived properties change here. Kind, text and blocks still describe the earlier
// load until load() is called again.
void FilePreviewController::setPath(const QString& path) {
    if (path == path_)
        return;
    path_ = path;
    Q_EMIT pathChanged();
}

// Backslashes count as separators too, so "C:\docs\a.txt" gives "a.txt". Without a separator
// lastIndexOf() returns -1 and the whole path is kept.
QString FilePreviewController::baseName() const {
    QString p = path_;
    p.replace(u'\\', u'/');
    return p.mid(p.lastIndexOf(u'/') + 1);
}

QString FilePreviewController::fileUrl() const {
    return QUrl::fromLocalFile(path_).toString();
}

// Only the last suffix counts, in any letter case: "Photo.JPG" is an image, while "a.tar.gz" is
// looked up as ".gz", is not in the table and becomes "system", as does a name with no dot.
QString FilePreviewController::kindForName(const QString& baseName) {
    const QString lower = baseName.toLower();
    const qsizetype dot = lower.lastIndexOf(u'.');
    const QString ext = dot < 0 ? QString() : lower.mid(dot);
    static const QList<std::pair<QString, QStringList>> table{
        {QStringLiteral("image"),
         {u".png"_s, u".jpg"_s, u".jpeg"_s, u".gif"_s, u".webp"_s, u".bmp"_s, u".heic"_s,
          u".heif"_s}},
        {QStringLiteral("markdown"), {u".md"_s, u".markdown"_s}},
        {QStringLiteral("text"),
         {u".txt"_s, u".json"_s, u".log"_s,  u".csv"_s, u".xml"_s,  u".yaml"_s, u".yml"_s,
          u".ini"_s, u".cfg"_s,  u".toml"_s, u".py"_s,  u".js"_s,   u".ts"_s,   u".java"_s,
          u".kt"_s,  u".go"_s,   u".c"_s,    u".h"_s,   u".cpp"_s,  u".sh"_s,   u".bat"_s,
          u".ps1"_s, u".html"_s, u".css"_s,  u".sql"_s, u".swift"_s}},
        {QStringLiteral("pdf"), {u".pdf"_s}},
        {QStringLiteral("video"),
         {u".mp4"_s, u".mov"_s, u".m4v"_s, u".webm"_s, u".mkv"_s, u".avi"_s, u".3gp"_s}},
        {QStringLiteral("audio"),
         {u".mp3"_s, u".m4a"_s, u".aac"_s, u".wav"_s, u".flac"_s, u".ogg"_s, u".oga"_s, u".wma"_s}},
    };
    if (!ext.isEmpty())
        for (const auto& [kind, exts] : table)
            if (exts.contains(ext))
                return kind;
    return QStringLiteral("system");
}

bool FilePreviewController::isOfficeName(const QString& baseName) {
    static const QStringList office{u".doc"_s,   u".docx"_s,    u".xls"_s, u".xlsx"_s, u".ppt"_s,
                                    u".pptx"_s,  u".odt"_s,     u".ods"_s, u".odp"_s,  u".rtf"_s,
                                    u".pages"_s, u".numbers"_s, u".key"_s};
    const QString lower = baseName.toLower();
    return std::any_of(office.begin(), office.end(),
                       [&](const QString& e) { return lower.endsWith(e); });
}

bool FilePreviewController::officeDocument() const {
    return isOfficeName(baseName());
}

bool FilePreviewController::isLaunchable(const QString& path) {
    return fileCanRunPrograms(path);
}

bool FilePreviewController::needsConfirmToOpen() const {
    return isLaunchable(path_);
}

QAbstractItemModel* FilePreviewController::blocks() const {
    return blocks_;
}

const QStringList& FilePreviewController::blockTexts() const {
    return blocks_->blocks();
}

QString FilePreviewController::decodeText(const QByteArray& raw, bool cut) {
    return decodePreviewText(raw, cut);
}

QString FilePreviewController::markdownToSafeHtml(const QString& markdown) {
    return safePreviewHtml(markdown);
}

// Negative times count as zero and part seconds are dropped. 65,000 ms gives "01:05"; 3,725,000 ms
// is 3725 s, so h = 1, m = 62 % 60 = 2, s = 5 and the result is "1:02:05".
QString FilePreviewController::formatDuration(qint64 ms) {
    const qint64 total = std::max<qint64>(0, ms) / 1000;
    const qint64 h = total / 3600, m = (total / 60) % 60, s = total % 60;
    auto two = [](qint64 v) { return QString::number(v).rightJustified(2, u'0'); };
    if (h == 0)
        return two(m) + u':' + two(s);
    return QString::number(h) + u':' + two(m) + u':' + two(s);
}

void FilePreviewController::load() {
    // Raised before the early return below as well, so a read still running for an earlier load is
    // ignored even when the new path is missing.
    const quint64 gen = ++generation_;
    text_.clear();
    textForm_.clear();
    truncated_ = failed_ = loading_ = linesCut_ = hexCut_ = false;
    blocks_->setBlocks({});
    const QFileInfo info(path_);
    // A directory is not a file either, so it is reported as missing just like a path that does
    // not exist.
    missing_ = !info.isFile();
    kind_ = QStringLiteral("system");
    if (missing_) {
        Q_EMIT stateChanged();
        return;
    }
    kind_ = kindForName(baseName());
    if (kind_ == u"markdown" || kind_ == u"text") {
        loading_ = true;
        const bool markdown = kind_ == u"markdown";
        // Owned by the controller: if that is destroyed during a read, the watcher goes with it
        // and the handler does not run. The read itself uses only its own copies of the path and
        // the flag.
        auto* watcher = new QFutureWatcher<Loaded>(this);
        connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, gen] {
            watcher->deleteLater();
            // With two loads in a row the first holds 1 while generation_ is 2, so its result is
            // dropped even if it finishes last. The watcher is released before this check so that
            // outdated ones are freed too.
            if (gen != generation_)
                return;  // a newer load owns the page
            const Loaded r = watcher->result();
            loading_ = false;
            failed_ = !r.ok;
            text_ = r.text;
            truncated_ = r.truncated;
            if (r.ok) {
                // Indexed by the numeric value of PreviewText::Form, so the names must stay in the
                // order of that enum.
                static const char* const kForms[] = {"text", "markdown", "binary"};
                textForm_ = QString::fromLatin1(kForms[int(r.shown.form)]);
                linesCut_ = r.shown.linesCut;
                hexCut_ = r.shown.hexCut;
                blocks_->setBlocks(r.shown.blocks);
            }
            if (!r.ok)
                CrvnLog::files(QStringLiteral("preview read failed ") + path_ +
                               QStringLiteral(": ") + r.error);
            Q_EMIT stateChanged();
        });
        // The handler is connected before the future is set; a read that finishes at once could
        // otherwise go unnoticed.
        watcher->setFuture(QtConcurrent::run(readText, path_, markdown));
    }
    // For text and Markdown this announces the loading state, and the handler emits again when the
    // read ends. For other kinds it is the only signal.
    Q_EMIT stateChanged();
}

// Changes the kind only for the current load: the next load() works it out from the name again.
void FilePreviewController::fallBackToSystem(const QString& what, const QString& error) {
    qInfo().noquote() << what + QStringLiteral(" init failed: ") + error;
    kind_ = QStringLiteral("system");
    Q_EMIT stateChanged();
}

void FilePreviewController::openWithSystem() {
    // The launch logs whether an application started; nothing else waits for it.
    OpenFileService::instance()->open(path_);
}

void FilePreviewController::revealInFolder() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes URIs rather than plain paths, hence the conversion.
    call << QStringList{QUrl::fromLocalFile(path_).toString()} << QString();
    // The answer does not matter; a desktop without a file manager shows nothing.
    QDBusConnection::sessionBus().asyncCall(call);
}

}  // namespace crvn::ui
