/*
 * Turns EngineApi calls into calls of the engine library's C functions and its results into Qt
 * types. A public method converts its arguments to UTF-8 or JSON on the calling thread, then
 * queues a task on worker_ that fetches a function pointer from ffi_ and calls it. Calls that only
 * succeed or fail go through checked and check. Text results pass through takeString and, where
 * they are JSON, through the parser of the result type. Failures are thrown as EngineError inside
 * the task, so code that needs the engine's reason must read it there, before another task runs.
 */
#include "native_engine.h"

#include "../log/crvn_log.h"
#include "engine_error.h"

namespace crvn::ui {

// Takes sole ownership of ffi, which must not be null: the queued tasks dereference ffi_ without a
// check.
NativeEngine::NativeEngine(std::unique_ptr<CrvnFfi> ffi, QObject* parent)
    : EngineApi(parent), ffi_(std::move(ffi)) {}

// The worker is a member declared after ffi_, so it is joined first.
NativeEngine::~NativeEngine() = default;

// The first pair of parentheses gets the C function from ffi_, the second calls it, and takeString
// turns the result into a QString. Call this only from a worker task, straight after the call that
// failed, or the text may belong to another call.
QString NativeEngine::takeLastError() {
    return ffi_->takeString(ffi_->takeLastError()());
}

// The reason is filled in last, because a later arg() would replace any %1-like text that the
// engine's message happens to contain.
QString NativeEngine::logFailure(const char* kind, const char* label, int32_t result) {
    const QString reason = takeLastError();
    CrvnLog::e(QStringLiteral("engine"),
               QStringLiteral("native %1 failed operation=%2 code=%3 reason=%4")
                   .arg(QLatin1String(kind), QLatin1String(label))
                   .arg(result)
                   .arg(reason));
    return reason;
}

// Zero is the one success value here; a positive result throws just as a negative one does.
// Functions that answer yes or no must therefore not come through check, see confirmSas and
// changeTrust. A result of 3 from setDataDir with reason "x" throws "native setDataDir failed (3):
// x".
void NativeEngine::check(int32_t result, const char* label) {
    if (result == 0)
        return;
    const QString reason = logFailure("operation", label, result);
    throw EngineError::state(QStringLiteral("native %1 failed (%2): %3")
                                 .arg(QLatin1String(label))
                                 .arg(result)
                                 .arg(reason));
}

// fn names a CrvnFfi accessor, not the C function itself: the accessor is called on ffi_ inside
// the task and the pointer it returns is then called. The label is kept as a bare pointer until
// the task runs, so pass a string literal.
QFuture<void> NativeEngine::checked(IntNoArg (CrvnFfi::*fn)(), const char* label) {
    return worker_.run([this, fn, label] { check(((*ffi_).*fn)()(), label); });
}

// The UTF-8 copy is captured by value, so the pointer from constData() stays valid for the whole
// native call even if the caller's string is long gone.
QFuture<void> NativeEngine::checked(IntText (CrvnFfi::*fn)(), const QString& arg,
                                    const char* label) {
    return worker_.run(
        [this, fn, a = arg.toUtf8(), label] { check(((*ffi_).*fn)()(a.constData()), label); });
}

QFuture<void> NativeEngine::setDataDir(const QString& dir) {
    return checked(&CrvnFfi::setDataDir, dir, "setDataDir");
}
QFuture<void> NativeEngine::setDisplayName(const QString& name) {
    return checked(&CrvnFfi::setDisplayName, name, "setDisplayName");
}
QFuture<void> NativeEngine::setDeviceOs(const QString& os) {
    return checked(&CrvnFfi::setDeviceOs, os, "setDeviceOs");
}
// The settings are serialized before the task is queued, so later changes to s do not reach the
// engine. The bytes go through QString only to fit the text overload of checked.
QFuture<void> NativeEngine::setConnected(const ConnectedSettings& s) {
    return checked(&CrvnFfi::setConnectedJson, QString::fromUtf8(s.toCompactJson()),
                   "setConnected");
}
QFuture<void> NativeEngine::setRelayEndpoint(const QString& e) {
    return checked(&CrvnFfi::setRelayEndpoint, e, "setRelayEndpoint");
}
QFuture<void> NativeEngine::setStunEndpoint(const QString& e) {
    return checked(&CrvnFfi::setStunEndpoint, e, "setStunEndpoint");
}
QFuture<void> NativeEngine::startDiscovery() {
    return checked(&CrvnFfi::startDiscovery, "startDiscovery");
}
QFuture<void> NativeEngine::stopDiscovery() {
    return checked(&CrvnFfi::stopDiscovery, "stopDiscovery");
}
QFuture<void> NativeEngine::beginPairing(const QString& id) {
    return checked(&CrvnFfi::beginPairing, id, "beginPairing");
}
QFuture<void> NativeEngine::cancelPairing() {
    return checked(&CrvnFfi::cancelPairing, "cancelPairing");
}
QFuture<void> NativeEngine::importQrPayload(const QString& t) {
    return checked(&CrvnFfi::importQr, t, "importQr");
}
// The transfer controls use short labels, so a failure here is logged as operation=accept, not
// operation=acceptTransfer.
QFuture<void> NativeEngine::acceptTransfer() {
    return checked(&CrvnFfi::acceptTransfer, "accept");
}
QFuture<void> NativeEngine::rejectTransfer() {
    return checked(&CrvnFfi::rejectTransfer, "reject");
}
QFuture<void> NativeEngine::pauseTransfer() {
    return checked(&CrvnFfi::pauseTransfer, "pause");
}
QFuture<void> NativeEngine::resumeTransfer() {
    return checked(&CrvnFfi::resumeTransfer, "resume");
}
QFuture<void> NativeEngine::cancelTransfer() {
    return checked(&CrvnFfi::cancelTransfer, "cancel");
}

// The default port is passed as a callable, not a value, so this method does not itself ask the
// engine for it; a call from within fromJson runs on the worker like the status call.
QFuture<EngineStatus> NativeEngine::status() {
    return worker_.run([this] {
        const QByteArray text = ffi_->takeString(ffi_->statusJson()()).toUtf8();
        return EngineStatus::fromJson(text, [this] { return qint64(ffi_->defaultPort()()); });
    });
}

QFuture<QList<DeviceInfo>> NativeEngine::listDevices() {
    return worker_.run([this] {
        return DeviceInfo::listFromJson(ffi_->takeString(ffi_->listDevicesJson()()).toUtf8());
    });
}

QFuture<QList<DeviceInfo>> NativeEngine::listTrusted() {
    return worker_.run([this] {
        return DeviceInfo::trustedListFromJson(
            ffi_->takeString(ffi_->listTrustedJson()()).toUtf8());
    });
}

QFuture<TransferSnapshot> NativeEngine::transferSnapshot() {
    return worker_.run([this] {
        return TransferSnapshot::fromJson(
            ffi_->takeString(ffi_->transferSnapshotJson()()).toUtf8());
    });
}

// There is no result code here, and empty text is returned as it is, not treated as a failure as
// in exportTrustVault.
QFuture<QString> NativeEngine::exportDiagnostics() {
    return worker_.run([this] { return ffi_->takeString(ffi_->exportDiagnostics()()); });
}

QFuture<QString> NativeEngine::exportQrPayload() {
    return worker_.run([this] { return ffi_->takeString(ffi_->exportQrJson()()); });
}

QFuture<CrossnetQrExport> NativeEngine::exportCrossnetQr() {
    return worker_.run([this] {
        return CrossnetQrExport::fromJson(
            ffi_->takeString(ffi_->exportCrossnetQrJson()()).toUtf8());
    });
}

// compactJsonObject takes values that are already JSON text, so strings must go through jsonString
// while numbers are passed as plain digits.
QFuture<void> NativeEngine::noteDiscoveredPeer(const QString& id, const QString& name,
                                               const QString& host, int port, const QString& fp,
                                               const QString& os) {
    const QByteArray json = compactJsonObject({{QStringLiteral("id"), jsonString(id)},
                                               {QStringLiteral("name"), jsonString(name)},
                                               {QStringLiteral("host"), jsonString(host)},
                                               {QStringLiteral("port"), QByteArray::number(port)},
                                               {QStringLiteral("fp"), jsonString(fp)},
                                               {QStringLiteral("os"), jsonString(os)}});
    // Any nonzero result throws a fixed message; unlike check, this neither reads the engine's
    // last error nor logs.
    return worker_.run([this, json] {
        if (ffi_->noteDiscoveredPeerJson()(json.constData()) != 0)
            throw EngineError::state(QStringLiteral("noteDiscoveredPeer failed"));
    });
}

// Built and reported like noteDiscoveredPeer. The 64-bit bytes and count are written as decimal
// digits, so no precision is lost on this side.
QFuture<void> NativeEngine::noteXferInvite(const QString& fromId, const QString& host, int port,
                                           const QString& name, qint64 bytes, qint64 count) {
    const QByteArray json =
        compactJsonObject({{QStringLiteral("fromId"), jsonString(fromId)},
                           {QStringLiteral("host"), jsonString(host)},
                           {QStringLiteral("port"), QByteArray::number(port)},
                           {QStringLiteral("name"), jsonString(name)},
                           {QStringLiteral("bytes"), QByteArray::number(bytes)},
                           {QStringLiteral("count"), QByteArray::number(count)}});
    return worker_.run([this, json] {
        if (ffi_->noteXferInviteJson()(json.constData()) != 0)
            throw EngineError::state(QStringLiteral("noteXferInvite failed"));
    });
}

// The port is narrowed to 16 bits for the native call, so it must already lie between 0 and 65535.
QFuture<DeviceInfo> NativeEngine::connectManual(const QString& host, int port) {
    return worker_.run([this, h = host.toUtf8(), port] {
        const QString text = ffi_->takeString(ffi_->connectManual()(h.constData(), uint16_t(port)));
        // Empty text is the failure signal of this call, and it is reported as E_NET whatever the
        // engine's own reason was.
        if (text.isEmpty())
            throw EngineError::state(QStringLiteral("E_NET"));
        return DeviceInfo::manualFromJson(text.toUtf8());
    });
}

// The result has three meanings: negative is an error and throws, 1 is true, and 0 or any other
// positive value is false. A code that does not match is thus an answer, not an exception.
QFuture<bool> NativeEngine::confirmSas(const QString& code) {
    return worker_.run([this, c = code.toUtf8()] {
        const int32_t r = ffi_->confirmSas()(c.constData());
        if (r < 0)
            throw EngineError::state(QStringLiteral("confirmSas error"));
        return r == 1;
    });
}

// Does not queue anything itself: it must be called inside a worker task, so that logFailure reads
// the error of this very call.
bool NativeEngine::changeTrust(IntText (CrvnFfi::*fn)(), const QByteArray& id, const char* label) {
    const int32_t r = ((*ffi_).*fn)()(id.constData());
    if (r >= 0)
        return r == 1;
    const QString code = logFailure("trust change", label, r);
    // A refused argument or an engine that is gone leaves no code.
    throw EngineError::state(code.isEmpty() ? QLatin1String(label) + QStringLiteral(" error")
                                            : code);
}

QFuture<bool> NativeEngine::forgetDevice(const QString& id) {
    return worker_.run(
        [this, i = id.toUtf8()] { return changeTrust(&CrvnFfi::forgetDevice, i, "forgetDevice"); });
}

// The yes/no answer is dropped, so a result of 0 completes the same way as 1; only a negative
// result throws.
QFuture<void> NativeEngine::revokeDevice(const QString& id) {
    return worker_.run(
        [this, i = id.toUtf8()] { changeTrust(&CrvnFfi::revokeDevice, i, "revokeDevice"); });
}

// An empty vault means failure, and the engine's last error becomes the exception text. This path
// writes no log entry here.
QFuture<QString> NativeEngine::exportTrustVault(const QString& passphrase) {
    return worker_.run([this, p = passphrase.toUtf8()] {
        const QString vault = ffi_->takeString(ffi_->exportTrustVault()(p.constData()));
        if (vault.isEmpty())
            throw EngineError::state(takeLastError());
        return vault;
    });
}

// Zero is a valid result and is returned; only negative values throw.
QFuture<qint64> NativeEngine::importTrustVault(const QString& vault, const QString& passphrase) {
    return worker_.run([this, v = vault.toUtf8(), p = passphrase.toUtf8()] {
        const int32_t r = ffi_->importTrustVault()(v.constData(), p.constData());
        if (r < 0)
            throw EngineError::state(takeLastError());
        return qint64(r);
    });
}

// Builds an object with an "items" array of path and name pairs, in the order given. An empty list
// still yields "items" with an empty array. "peerId" is left out when it is unset or empty, so
// both cases look the same to the engine.
QByteArray NativeEngine::sendRequestJson(const QList<SendFileItem>& items,
                                         const std::optional<QString>& peerId) {
    QByteArray list = "[";
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i)
            list += ',';
        list += compactJsonObject({{QStringLiteral("path"), jsonString(items[i].path)},
                                   {QStringLiteral("name"), jsonString(items[i].name)}});
    }
    list += ']';
    QList<std::pair<QString, QByteArray>> members{{QStringLiteral("items"), list}};
    if (peerId && !peerId->isEmpty())
        members.append({QStringLiteral("peerId"), jsonString(*peerId)});
    return compactJsonObject(members);
}

QFuture<void> NativeEngine::sendFilesNamed(const QList<SendFileItem>& items,
                                           const std::optional<QString>& peerId) {
    // The request is built while the lambda is created, on the calling thread, so the task holds
    // no reference to items or peerId.
    return worker_.run([this, json = sendRequestJson(items, peerId)] {
        const int32_t r = ffi_->sendFilesJson()(json.constData());
        if (r == 0)
            return;
        // Handled here rather than by check, because the exception must carry the bare reason or
        // the fallback code, without the sentence that check wraps around it.
        const QString reason = takeLastError();
        CrvnLog::e(QStringLiteral("engine"),
                   QStringLiteral("native send failed operation=sendFilesNamed code=%1 reason=%2")
                       .arg(r)
                       .arg(reason));
        throw EngineError::state(reason.isEmpty() ? QLatin1String(kSendFailedCode) : reason);
    });
}

}  // namespace crvn::ui
