#pragma once

#include <QLibrary>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace crvn::ui {

// The bound exports: field name, export name, native signature.
#define CRVN_FFI_EXPORTS(X)                                                             \
    X(takeLastError, crvn_take_last_error, char* (*)())                                 \
    X(setDisplayName, crvn_set_display_name, int32_t (*)(const char*))                  \
    X(setDeviceOs, crvn_set_device_os, int32_t (*)(const char*))                        \
    X(startDiscovery, crvn_start_discovery, int32_t (*)())                              \
    X(stopDiscovery, crvn_stop_discovery, int32_t (*)())                                \
    X(statusJson, crvn_status_json, char* (*)())                                        \
    X(listDevicesJson, crvn_list_devices_json, char* (*)())                             \
    X(connectManual, crvn_connect_manual, char* (*)(const char*, uint16_t))             \
    X(beginPairing, crvn_begin_pairing, int32_t (*)(const char*))                       \
    X(confirmSas, crvn_confirm_sas, int32_t (*)(const char*))                           \
    X(cancelPairing, crvn_cancel_pairing, int32_t (*)())                                \
    X(setDataDir, crvn_set_data_dir, int32_t (*)(const char*))                          \
    X(listTrustedJson, crvn_list_trusted_json, char* (*)())                             \
    X(forgetDevice, crvn_forget_device, int32_t (*)(const char*))                       \
    X(noteDiscoveredPeerJson, crvn_note_discovered_peer_json, int32_t (*)(const char*)) \
    X(noteXferInviteJson, crvn_note_xfer_invite_json, int32_t (*)(const char*))         \
    X(sendFilesJson, crvn_send_files_json, int32_t (*)(const char*))                    \
    X(acceptTransfer, crvn_accept_transfer, int32_t (*)())                              \
    X(rejectTransfer, crvn_reject_transfer, int32_t (*)())                              \
    X(pauseTransfer, crvn_pause_transfer, int32_t (*)())                                \
    X(resumeTransfer, crvn_resume_transfer, int32_t (*)())                              \
    X(cancelTransfer, crvn_cancel_transfer, int32_t (*)())                              \
    X(transferSnapshotJson, crvn_transfer_snapshot_json, char* (*)())                   \
    X(exportDiagnostics, crvn_export_diagnostics, char* (*)())                          \
    X(stringFree, crvn_string_free, void (*)(char*))                                    \
    X(defaultPort, crvn_default_port, uint16_t (*)())                                   \
    X(exportQrJson, crvn_export_qr_json, char* (*)())                                   \
    X(exportCrossnetQrJson, crvn_export_crossnet_qr_json, char* (*)())                  \
    X(importQr, crvn_import_qr, int32_t (*)(const char*))                               \
    X(setConnectedJson, crvn_set_connected_json, int32_t (*)(const char*))              \
    X(setRelayEndpoint, crvn_set_relay_endpoint, int32_t (*)(const char*))              \
    X(setStunEndpoint, crvn_set_stun_endpoint, int32_t (*)(const char*))                \
    X(exportTrustVault, crvn_export_trust_vault, char* (*)(const char*))                \
    X(importTrustVault, crvn_import_trust_vault, int32_t (*)(const char*, const char*)) \
    X(revokeDevice, crvn_revoke_device, int32_t (*)(const char*))

// Where the engine library may be loaded from. Only the install location and
// an explicitly configured path count: never the working directory.
struct LibraryLocations {
    QString explicitPath;      // a configured file; when set, the only candidate
    QString executableDir;     // folder of the running program
    QString installEngineDir;  // the packaged private library folder, if any
    QString devEngineDir;  // the build tree's engine folder, for a program run from the build tree
};

class CrvnFfi {
  public:
    static constexpr const char* kLibraryFile = "libcrvn_ffi.so";

    struct OpenResult {
        std::unique_ptr<CrvnFfi> ffi;
        QString error;  // why the library could not be used, when ffi is null
    };

    // Opens and probes the library; never throws.
    static OpenResult tryOpen(const LibraryLocations& where);
    static LibraryLocations defaultLocations(const QString& explicit_path);
    // The candidate files in the order they are tried.
    static QStringList candidates(const LibraryLocations& where);
    // The first candidate that exists, or empty.
    static QString firstExisting(const QStringList& candidates);

    QString path() const { return library_->fileName(); }

    // UTF-8 text of an export's result; hands the pointer back to the engine.
    QString takeString(char* text);

#define CRVN_FFI_ENUM(field, sym, sig) field##_id,
    enum class Export : int { CRVN_FFI_EXPORTS(CRVN_FFI_ENUM) count };
#undef CRVN_FFI_ENUM

    // Typed accessors, bound on first use; a missing export throws a lookup
    // error and stays unbound so the next use looks again.
#define CRVN_FFI_ACCESSOR(field, sym, sig)                                \
    using field##_fn = sig;                                               \
    field##_fn field() {                                                  \
        return reinterpret_cast<field##_fn>(resolve(Export::field##_id)); \
    }
    CRVN_FFI_EXPORTS(CRVN_FFI_ACCESSOR)
#undef CRVN_FFI_ACCESSOR

    static const char* exportName(Export e);

  private:
    explicit CrvnFfi(std::unique_ptr<QLibrary> lib) : library_(std::move(lib)) {}
    void* resolve(Export e);

    std::unique_ptr<QLibrary> library_;
    std::mutex mutex_;
    std::array<void*, size_t(Export::count)> bound_{};
};

}  // namespace crvn::ui
