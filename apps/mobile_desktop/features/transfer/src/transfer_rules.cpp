#include "transfer_rules.h"

#include <QHash>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace crvn::ui::transfer {

namespace {

QString oneDecimal(double v) {
    return QString::number(v, 'f', 1);
}

bool inFlightPhase(TransferPhase p) {
    return p == TransferPhase::preparing || p == TransferPhase::transferring ||
           p == TransferPhase::paused;
}

double clamp01(double v) {
    return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
}

// The stand-in names of a batch whose names are not known yet (a receive
// between its offer and its first file). Every reading of such a batch asks
// for the same count, so the list is made once and shared (the rows compare
// equal names by pointer and keep their rows as they are).
// The stand-in name of a batch's `n`th file (from 1) while its own is not known.
QString standInName(qint64 n) {
    return QStringLiteral("file_") + QString::number(n);
}

QStringList generatedNames(qint64 count) {
    const qint64 n = count > 0 ? count : 1;
    thread_local QStringList made;
    if (made.size() != n) {
        QStringList names;
        names.reserve(n);
        for (qint64 i = 1; i <= n; ++i)
            names << standInName(i);
        made = std::move(names);
    }
    return made;
}

// The first row rules both lists share: which index is in flight and how
// many rows the engine has delivered.
struct Bounds {
    std::optional<int> active;
    int done = 0;
};

Bounds boundsOf(const TransferSnapshot& s, int names) {
    const int paths = int(s.sessionPaths.size());
    Bounds b;
    if (inFlightPhase(s.phase)) {
        b.active = paths == 0 ? 0 : std::clamp(paths - 1, 0, std::max(0, names - 1));
        b.done = paths == 0 ? 0 : paths - 1;
    } else if (s.phase == TransferPhase::completed) {
        b.done = names;
    } else {
        b.done = paths;
    }
    return b;
}

void appendQueued(QList<QueueRow>& rows, const TransferSnapshot& s, int names) {
    for (qint64 j = 0; j < s.queuedFileCount; ++j) {
        QueueRow r;
        r.name = j < s.queuedNames.size() ? s.queuedNames.at(j) : standInName(j + names + 1);
        r.kind = RowKind::waiting;
        rows.push_back(std::move(r));
    }
}

// A batch whose engine counts failed files shows at least one failed row.
void markFailedTail(QList<QueueRow>& rows, int sessionRows, qint64 failedFiles) {
    if (failedFiles <= 0 || sessionRows == 0)
        return;
    const bool anyFailed = std::any_of(rows.begin(), rows.begin() + sessionRows,
                                       [](const QueueRow& r) { return r.kind == RowKind::failed; });
    if (anyFailed)
        return;
    const int first = std::max(0, sessionRows - int(std::min<qint64>(failedFiles, sessionRows)));
    for (int i = first; i < sessionRows; ++i) {
        rows[i].kind = RowKind::failed;
        rows[i].progress = 0.0;
        rows[i].path.clear();
    }
}

// A row below the done boundary is done, except in a failed batch, where
// only a file known to have landed is.
bool deliveredRow(const TransferSnapshot& s, int i, const LandedCheck& landed) {
    if (s.phase != TransferPhase::failed)
        return true;
    return landed && i < s.sessionPaths.size() && landed(i, s.sessionPaths.at(i));
}

// Whether `path` is the file the sender named `name`: the name is the
// path's tail, whole parts only.
bool pathOfName(const QString& path, const QString& name) {
    if (name.isEmpty() || !path.endsWith(name))
        return false;
    const qsizetype at = path.size() - name.size();
    return at == 0 || path.at(at - 1) == u'/' || path.at(at - 1) == u'\\';
}

// A completed batch whose sender skipped files (gone, or no longer a
// regular file, by the time their turn came) lists a path only for each
// file it sent, while it names every file: the named files without a path
// are the skipped ones. Answers each name's path (empty for a skipped
// file), or nothing where the lists do not line up that way.
std::optional<QStringList> skippedAmongNames(const TransferSnapshot& s, const QStringList& names) {
    const qsizetype paths = s.sessionPaths.size();
    if (s.phase != TransferPhase::completed || paths == 0 ||
        names.size() - paths != s.failedFileCount)
        return std::nullopt;
    QStringList out;
    out.reserve(names.size());
    qsizetype j = 0;
    for (const QString& name : names) {
        const bool sent = j < paths && pathOfName(s.sessionPaths.at(j), name);
        out << (sent ? s.sessionPaths.at(j++) : QString());
    }
    if (j != paths)
        return std::nullopt;
    return out;
}

QList<QueueRow> rowsFor(const TransferSnapshot& s, QStringList names, const LandedCheck& landed) {
    const std::optional<QStringList> sentPaths = skippedAmongNames(s, names);
    // A receiver hears the names of the files that came, and from the
    // batch's header how many there were: the rest never came, under no
    // name it knows.
    const qsizetype heard = names.size();
    if (s.phase == TransferPhase::completed && !sentPaths && s.failedFileCount > 0 && heard > 0 &&
        heard < s.fileCount) {
        const qint64 missing = std::min(s.fileCount - names.size(), s.failedFileCount);
        for (qint64 k = 0; k < missing; ++k)
            names << standInName(names.size() + 1);
    }
    const Bounds b = boundsOf(s, int(names.size()));
    QList<QueueRow> rows;
    rows.reserve(names.size() + std::max<qint64>(0, s.queuedFileCount));
    for (int i = 0; i < names.size(); ++i) {
        QueueRow r;
        r.name = names.at(i);
        if (sentPaths) {
            r.path = sentPaths->at(i);
            r.kind = r.path.isEmpty() ? RowKind::failed : RowKind::done;
            r.progress = r.path.isEmpty() ? 0.0 : 1.0;
        } else if (i >= heard) {
            r.kind = RowKind::failed;
        } else if (i < b.done && deliveredRow(s, i, landed)) {
            r.kind = RowKind::done;
            r.progress = 1.0;
            r.path = i < s.sessionPaths.size() ? s.sessionPaths.at(i) : QString();
        } else if (b.active && i == *b.active) {
            r.kind = s.phase == TransferPhase::paused ? RowKind::paused : RowKind::active;
            r.progress = clamp01(s.progress);
        } else if (s.phase == TransferPhase::failed) {
            r.kind = RowKind::failed;
        } else if (s.phase == TransferPhase::canceled) {
            r.kind = RowKind::canceled;
        } else {
            r.kind = RowKind::waiting;
        }
        rows.push_back(std::move(r));
    }
    const int sessionRows = int(rows.size());
    if (s.phase != TransferPhase::canceled)
        markFailedTail(rows, sessionRows, s.failedFileCount);
    appendQueued(rows, s, int(names.size()));
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i].kind == RowKind::waiting)
            rows[i].position = i + 1;
    return rows;
}

struct Bucket {
    const char* key;
    QList<const char*> endings;
};

QString bucketOf(const QString& name, const QList<Bucket>& testOrder) {
    // Compared without a lower-case copy: every file of a batch is sorted
    // at each reading.
    for (const Bucket& b : testOrder)
        if (std::any_of(b.endings.begin(), b.endings.end(), [&](const char* e) {
                return name.endsWith(QLatin1String(e), Qt::CaseInsensitive);
            }))
            return QLatin1String(b.key);
    return QStringLiteral("other");
}

QList<TypeSlice> slicesFor(const std::optional<TransferSnapshot>& s, const QList<Bucket>& testOrder,
                           const QStringList& listOrder) {
    if (!s || s->sessionPaths.isEmpty())
        return {};
    QHash<QString, int> counts;
    for (const QString& path : s->sessionPaths)
        ++counts[bucketOf(path, testOrder)];
    const double paths = double(s->sessionPaths.size());
    QList<TypeSlice> out;
    for (const QString& key : listOrder) {
        const int count = counts.value(key);
        if (count == 0)
            continue;
        TypeSlice slice;
        slice.key = key;
        slice.count = count;
        slice.percent = int(std::lround(count * 100.0 / paths));
        slice.bytes = std::llround(double(count) * double(s->totalBytes) / paths);
        slice.share = slice.percent;
        out << slice;
    }
    return out;
}

const Bucket kImage{"image", {".png", ".jpg", ".jpeg", ".gif", ".webp", ".heic"}};
const Bucket kVideo{"video", {".mp4", ".mov", ".mkv"}};
const Bucket kAudio{"audio", {".mp3", ".wav", ".aac", ".m4a"}};

}  // namespace

QString formatSpeedBytes(qint64 n) {
    if (n < 1024)
        return QString::number(n) + QStringLiteral(" B");
    if (n < 1048576)
        return oneDecimal(double(n) / 1024.0) + QStringLiteral(" KB");
    if (n < 1073741824)
        return oneDecimal(double(n) / 1048576.0) + QStringLiteral(" MB");
    return QString::number(double(n) / 1073741824.0, 'f', 2) + QStringLiteral(" GB");
}

QString formatProgressSpeed(qint64 n) {
    if (n < 1)
        return QStringLiteral("—");
    if (n < 1024)
        return QString::number(n) + QStringLiteral(" B/s");
    if (n < 1048576)
        return oneDecimal(double(n) / 1024.0) + QStringLiteral(" KB/s");
    return oneDecimal(double(n) / 1048576.0) + QStringLiteral(" MB/s");
}

namespace {
// A paused transfer moves no bytes, whatever rate the engine last measured:
// it has no time left to show.
bool rateApplies(const TransferSnapshot& s) {
    return s.bytesPerSecond > 0 && s.phase != TransferPhase::paused;
}
}  // namespace

QString formatProgressEta(const TransferSnapshot& s) {
    if (!rateApplies(s) || s.progress <= 0 || s.progress >= 1 || !std::isfinite(s.progress))
        return QStringLiteral("—");
    const double total = double(std::max<qint64>(0, s.totalBytes));
    const double remaining = std::clamp((1.0 - s.progress) * total, 0.0, total);
    const qint64 secs = qint64(std::ceil(remaining / double(s.bytesPerSecond)));
    return QString::number(secs / 60) + u':' + QString::number(secs % 60).rightJustified(2, u'0');
}

QString formatCentreSpeed(qint64 n) {
    return n > 0 ? formatSpeedBytes(n) + QStringLiteral("/s") : QStringLiteral("—");
}

std::optional<MinSec> centreEta(const std::optional<TransferSnapshot>& s) {
    if (!s || !rateApplies(*s) || s->progress >= 1)
        return std::nullopt;
    const double x = (1.0 - s->progress) * double(s->totalBytes) / double(s->bytesPerSecond);
    if (!std::isfinite(x) || x <= 0)
        return std::nullopt;
    MinSec m;
    m.minutes = qint64(x / 60.0);
    m.seconds = std::clamp(int(std::lround(std::fmod(x, 60.0))), 0, 59);
    return m;
}

QString formatQueueSpeed(qint64 n) {
    if (n <= 0)
        return QStringLiteral("—");
    if (n < 1048576)
        return QString::number(double(n) / 1024.0, 'f', 0) + QStringLiteral(" KB/s");
    return oneDecimal(double(n) / 1048576.0) + QStringLiteral(" MB/s");
}

QString formatQueueEta(const TransferSnapshot& s) {
    if (!rateApplies(s) || s.progress >= 1)
        return QStringLiteral("—");
    const double secs = (1.0 - s.progress) * double(s.totalBytes) / double(s.bytesPerSecond);
    if (!std::isfinite(secs))
        return QStringLiteral("—");
    if (secs >= 60)
        return QString::number(qint64(std::ceil(secs / 60.0))) + u'm';
    return QString::number(std::llround(secs)) + u's';
}

QString displayName(const QString& path) {
    // The last two parts of the path, found from its end: this runs for
    // every file of a batch at each reading, so no list of parts is made.
    const auto isSep = [](QChar c) { return c == u'/' || c == u'\\'; };
    qsizetype last = path.size() - 1;
    while (last >= 0 && !isSep(path.at(last)))
        --last;
    if (last < 0)
        return path;
    qsizetype before = last - 1;
    while (before >= 0 && !isSep(path.at(before)))
        --before;
    QString out = path.mid(before + 1);
    out.replace(u'\\', u'/');
    return out;
}

QString lastSegment(const QString& name) {
    QString s = name.mid(name.lastIndexOf(u'/') + 1);
    return s.mid(s.lastIndexOf(u'\\') + 1);
}

int roundPercent(double progress) {
    return std::isfinite(progress) ? int(std::lround(progress * 100.0)) : 0;
}

QString toString(RowKind kind) {
    switch (kind) {
        case RowKind::active:
            return QStringLiteral("active");
        case RowKind::done:
            return QStringLiteral("done");
        case RowKind::waiting:
            return QStringLiteral("waiting");
        case RowKind::failed:
            return QStringLiteral("failed");
        case RowKind::paused:
            return QStringLiteral("paused");
        case RowKind::canceled:
            return QStringLiteral("canceled");
    }
    return QStringLiteral("waiting");
}

QList<QueueRow> centreRows(const std::optional<TransferSnapshot>& s, const LandedCheck& landed,
                           const QStringList& recordedNames) {
    if (!s || s->phase == TransferPhase::idle)
        return {};
    QStringList names = s->sessionNames;
    if (names.isEmpty())
        for (const QString& p : s->sessionPaths)
            names << displayName(p);
    if (names.isEmpty())
        names = recordedNames;
    if (names.isEmpty())
        names = generatedNames(s->fileCount);
    return rowsFor(*s, names, landed);
}

QList<QueueRow> queueRows(const std::optional<TransferSnapshot>& s, const LandedCheck& landed) {
    if (!s || s->phase == TransferPhase::idle)
        return {};
    QStringList names;
    for (const QString& p : s->sessionPaths)
        names << displayName(p);
    if (names.isEmpty())
        names = generatedNames(s->fileCount);
    return rowsFor(*s, names, landed);
}

QList<TypeSlice> centreSlices(const std::optional<TransferSnapshot>& s, const SizeLookup& sizeOf) {
    static const Bucket doc{"doc", {".pdf", ".doc", ".docx", ".txt", ".md"}};
    static const QList<Bucket> testOrder{kImage, kVideo, kAudio, doc};
    static const QStringList order{QStringLiteral("image"), QStringLiteral("video"),
                                   QStringLiteral("audio"), QStringLiteral("doc"),
                                   QStringLiteral("other")};
    if (!s)
        return {};
    // The sender names every file of the batch at once, the paths follow as
    // files go; the receiver learns both as files arrive.
    const QStringList& names =
        s->sessionNames.size() >= s->sessionPaths.size() ? s->sessionNames : s->sessionPaths;
    const int n = int(names.size());
    if (n == 0)
        return {};
    // A file its sender skipped has no path: the paths after it belong to
    // the names after it, and it moved nothing.
    const std::optional<QStringList> sentPaths = skippedAmongNames(*s, names);
    const auto skipped = [&](int i) { return sentPaths && sentPaths->at(i).isEmpty(); };
    QList<std::optional<qint64>> sizes(n);
    qint64 known = 0;
    int unknown = 0;
    for (int i = 0, path = 0; i < n; ++i) {
        if (!skipped(i)) {
            if (sizeOf && path < s->sessionPaths.size())
                sizes[i] = sizeOf(path, s->sessionPaths[path]);
            ++path;
        }
        if (sizes[i] && *sizes[i] >= 0)
            known += *sizes[i];
        else
            ++unknown;
    }
    // Files the snapshot does not name yet hold their share of the rest too.
    const qint64 unnamed = std::max<qint64>(0, s->fileCount - n);
    const qint64 total = std::max<qint64>(0, s->totalBytes);
    const qint64 rest = std::max<qint64>(0, total - known);
    const double each = unknown + unnamed > 0 ? double(rest) / double(unknown + unnamed) : 0.0;
    QList<double> bytes(n);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        bytes[i] = sizes[i] && *sizes[i] >= 0 ? double(*sizes[i]) : each;
        sum += bytes[i];
    }
    // Without any size every file weighs the same.
    const bool weighed = sum > 0;
    QList<double> weight = bytes;
    if (!weighed)
        std::fill(weight.begin(), weight.end(), 1.0);
    const double whole = weighed ? sum + each * double(unnamed) : double(n + unnamed);
    double left = s->phase == TransferPhase::completed ? whole : clamp01(s->progress) * whole;

    struct Acc {
        int count = 0;
        double bytes = 0, weight = 0, done = 0;
    };
    QHash<QString, Acc> acc;
    for (int i = 0; i < n; ++i) {
        Acc& a = acc[bucketOf(names[i], testOrder)];
        const double done = skipped(i) ? 0.0 : std::min(weight[i], std::max(0.0, left));
        left -= done;
        ++a.count;
        a.bytes += bytes[i];
        a.weight += weight[i];
        a.done += done;
    }
    QList<TypeSlice> out;
    for (const QString& key : order) {
        const Acc a = acc.value(key);
        if (a.count == 0)
            continue;
        TypeSlice slice;
        slice.key = key;
        slice.count = a.count;
        slice.bytes = std::llround(a.bytes);
        slice.percent = a.weight > 0 ? int(std::lround(100.0 * a.done / a.weight)) : 0;
        slice.share = int(std::lround(100.0 * a.weight / whole));
        out << slice;
    }
    return out;
}

QList<TypeSlice> summarySlices(const std::optional<TransferSnapshot>& s) {
    static const Bucket doc{"doc", {".pdf", ".doc", ".docx", ".xls", ".xlsx", ".txt", ".md"}};
    static const QStringList order{QStringLiteral("image"), QStringLiteral("video"),
                                   QStringLiteral("doc"), QStringLiteral("audio"),
                                   QStringLiteral("other")};
    return slicesFor(s, {kImage, kVideo, kAudio, doc}, order);
}

}  // namespace crvn::ui::transfer
