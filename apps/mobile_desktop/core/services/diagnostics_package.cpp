/*
 * Gathers engine diagnostics, a telemetry summary and both logs into one text, hides secrets in it
 * and can place it on the clipboard. buildDiagnosticsPackage runs as a chain of whenDone callbacks
 * that share one Build: engine export, telemetry, engine status, logs, then finish. Status must
 * come before finish because it adds pairing codes to the secrets list, and redaction runs once,
 * over the joined text. A failed export or log read ends the chain with its exception; a failed
 * status does not.
 */
#include "diagnostics_package.h"

#include <QClipboard>
#include <QFile>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QPromise>
#include <QRegularExpression>
#include <memory>

#include "../common/future_util.h"
#include "../engine/engine_api.h"
#include "../engine/engine_error.h"
#include "../log/crvn_log.h"
#include "usage_telemetry.h"

namespace crvn::ui {

namespace {

const QString kHidden = QStringLiteral("[redacted]");

}  // namespace

// Works in three passes: the exact secrets given, then values next to telling key names, then
// pairing payloads. The first catches a secret that stands in the text without a key.
QString redactDiagnostics(const QString& text, const QStringList& secrets) {
    QString out = text;
    // Secrets are trimmed, and those under 4 characters skipped: replacing a value such as 12
    // would blank unrelated digits all over the text, and an empty one would match everywhere.
    for (const QString& s : secrets)
        if (s.trimmed().size() >= 4)
            out.replace(s.trimmed(), kHidden);
    // key=value, key: value and "key": "value" forms. A flag such as
    // sas_match=false says whether codes matched, not what they were.
    static const QRegularExpression keyed(
        QStringLiteral("(\\b[A-Za-z_]*(?:sas|proof|credential|passphrase|password|secret|token)"
                       "[A-Za-z_]*\"?\\s*[=:]\\s*\"?)(?!(?:true|false)(?![^\\s\",;}\\]]))"
                       "([^\\s\",;}\\]]+)"),
        QRegularExpression::CaseInsensitiveOption);
    // Group 1 puts the key and any opening quote back: token=abc123 becomes token=[redacted]. The
    // lookahead spares true and false only as whole values, so token=falsehood is still hidden.
    out.replace(keyed, QStringLiteral("\\1") + kHidden);
    // Pairing QR and trust vault texts carry what pairing proves.
    static const QRegularExpression payload(QStringLiteral("\\bCRVNV?1:[A-Za-z0-9_=-]+"));
    out.replace(payload, kHidden);
    return out;
}

// The environment variable wins over the file. A missing or unreadable file gives an empty string,
// which redactDiagnostics passes over.
QString configuredRelayCredential(const QString& dataDir) {
    const QString env = qEnvironmentVariable("CRVN_RELAY_CREDENTIAL");
    if (!env.isEmpty())
        return env;
    if (dataDir.isEmpty())
        return {};
    QFile f(dataDir + QStringLiteral("/relay_credential"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).trimmed();
}

// The callbacks keep the engine and telemetry by reference or pointer, so both must outlive the
// chain.
QFuture<QString> buildDiagnosticsPackage(EngineApi& engine, Telemetry& telemetry,
                                         const QString& dataDir) {
    // Held by shared pointer because the callbacks may run after the function has returned.
    struct Build {
        QPromise<QString> promise;
        QStringList parts;
        QStringList secrets;
    };
    auto b = std::make_shared<Build>();
    b->promise.start();
    QFuture<QString> out = b->promise.future();
    b->secrets << configuredRelayCredential(dataDir);
    auto failWith = [b](std::exception_ptr e) {
        b->promise.setException(e);
        b->promise.finish();
    };
    auto finish = [b] {
        // Log files written by an older build, or by another writer, may still
        // hold raw bidirectional controls: the package is escaped as a log
        // line is.
        const QString text = CrvnLog::escapeFormatControls(b->parts.join(QStringLiteral("\n\n")));
        // Escaping comes first, so the redaction patterns see the text in its final form.
        b->promise.addResult(redactDiagnostics(text, b->secrets));
        b->promise.finish();
    };
    auto logs = [b, finish, failWith] {
        whenDone(CrvnLog::readPersisted(), nullptr, [b, finish, failWith](QFuture<QString> ui) {
            try {
                const QString text = ui.result();
                if (!text.isEmpty())
                    b->parts << QStringLiteral("--- Wisp app logs ---\n") + text;
                // result() waits for the engine log on the thread running this callback, and
                // rethrows a failed read into the catch below.
                const QString eng = CrvnLog::readEnginePersisted().result();
                if (!eng.isEmpty())
                    b->parts << QStringLiteral("--- Engine logs ---\n") + eng;
            } catch (...) {
                return failWith(std::current_exception());
            }
            finish();
        });
    };
    Telemetry* t = &telemetry;
    whenDone(engine.exportDiagnostics(), nullptr,
             [b, &engine, t, logs, failWith](QFuture<QString> diag) {
                 try {
                     b->parts << diag.result();
                 } catch (...) {
                     return failWith(std::current_exception());
                 }
                 b->parts << QStringLiteral("--- Telemetry summary ---\n") + t->summaryJson();
                 // The codes of a pairing now under way are hidden wherever they occur.
                 whenDone(engine.status(), nullptr, [b, logs](QFuture<EngineStatus> st) {
                     try {
                         const EngineStatus s = st.result();
                         b->secrets << s.pairingSas << s.inboundPairingSas;
                     } catch (...) {
                     }
                     logs();
                 });
             });
    return out;
}

// A build failure does not reach the caller as an exception: it is logged and answered with the
// failure message in the chosen language.
QFuture<QString> exportDiagnosticsToClipboard(EngineApi& engine, Telemetry& telemetry,
                                              const QString& dataDir, bool chinese) {
    auto promise = std::make_shared<QPromise<QString>>();
    promise->start();
    QFuture<QString> out = promise->future();
    whenDone(buildDiagnosticsPackage(engine, telemetry, dataDir), nullptr,
             [promise, chinese](QFuture<QString> f) {
                 try {
                     const QString text = f.result();
                     if (QClipboard* c = QGuiApplication::clipboard())
                         c->setText(text);
                     promise->addResult(chinese ? QStringLiteral("已复制诊断信息")
                                                : QStringLiteral("Diagnostics copied"));
                 } catch (...) {
                     CrvnLog::e(QStringLiteral("diag"),
                                QStringLiteral("diagnostics export failed: ") +
                                    failureText(std::current_exception()));
                     promise->addResult(chinese ? QStringLiteral("导出诊断包失败")
                                                : QStringLiteral("Failed to export diagnostics"));
                 }
                 promise->finish();
             });
    return out;
}

}  // namespace crvn::ui
