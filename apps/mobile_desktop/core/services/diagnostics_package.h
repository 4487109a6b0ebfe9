#pragma once

#include <QFuture>
#include <QString>
#include <QStringList>

namespace crvn::ui {

class EngineApi;
class Telemetry;

// Hides pairing codes and relay credentials: values of keys that name a SAS,
// proof, credential, pass phrase, password, secret or token, pairing and vault
// payloads, and every literal text in `secrets`.
QString redactDiagnostics(const QString& text, const QStringList& secrets);

// The relay credential the engine would present: its environment variable,
// else the "relay_credential" file of the data directory; empty when none.
QString configuredRelayCredential(const QString& dataDir);

// One text for a bug report: the engine's diagnostics, the telemetry
// summary, the UI log and the engine log (older file first), with no pairing
// code and no relay credential in it.
QFuture<QString> buildDiagnosticsPackage(EngineApi& engine, Telemetry& telemetry,
                                         const QString& dataDir);

// Builds the package and puts it on the clipboard; the toast text to show
// (in the UI's language) is the result, also on failure.
QFuture<QString> exportDiagnosticsToClipboard(EngineApi& engine, Telemetry& telemetry,
                                              const QString& dataDir, bool chinese);

}  // namespace crvn::ui
