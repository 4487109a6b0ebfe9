/*
 * Exposes the engine to other languages as plain C functions, with structured data crossing as
 * JSON text. No call takes a handle, so all of them act on one engine shared by the whole process.
 * Results come back as a status or as new text, apart from the port number and the release call,
 * which returns nothing.
 */
#pragma once
/* The engine library's exported functions. Text arguments are NUL-terminated
 * UTF-8 owned by the caller; every returned text is new and owned by the
 * caller until it is passed to crvn_string_free. 0 is success, -1 failure;
 * the failure text waits in crvn_take_last_error. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps a function visible to the program that loads the library even when the rest is built with
   hidden symbols. */
#define CRVN_EXPORT __attribute__((visibility("default")))

CRVN_EXPORT int32_t crvn_set_data_dir(const char* dir);
CRVN_EXPORT int32_t crvn_set_display_name(const char* name);
CRVN_EXPORT int32_t crvn_set_device_os(const char* os);
CRVN_EXPORT int32_t crvn_set_connected_json(const char* json);
CRVN_EXPORT int32_t crvn_set_relay_endpoint(const char* endpoint);
CRVN_EXPORT int32_t crvn_set_stun_endpoint(const char* endpoint);
/* Returns a plain number, so it has no way to report failure. */
CRVN_EXPORT uint16_t crvn_default_port(void);
CRVN_EXPORT char* crvn_engine_version(void);

CRVN_EXPORT int32_t crvn_start_discovery(void);
CRVN_EXPORT int32_t crvn_stop_discovery(void);
CRVN_EXPORT int32_t crvn_note_discovered_peer_json(const char* json);
CRVN_EXPORT int32_t crvn_note_xfer_invite_json(const char* json);
CRVN_EXPORT char* crvn_connect_manual(const char* host, uint16_t port);

CRVN_EXPORT char* crvn_status_json(void);
CRVN_EXPORT char* crvn_list_devices_json(void);
CRVN_EXPORT char* crvn_list_trusted_json(void);
CRVN_EXPORT char* crvn_transfer_snapshot_json(void);
CRVN_EXPORT char* crvn_export_diagnostics(void);

CRVN_EXPORT int32_t crvn_begin_pairing(const char* peer_id);
CRVN_EXPORT int32_t crvn_cancel_pairing(void);
CRVN_EXPORT int32_t crvn_confirm_sas(const char* code);
CRVN_EXPORT char* crvn_export_qr_json(void);
CRVN_EXPORT int32_t crvn_import_qr(const char* qr_text);
CRVN_EXPORT char* crvn_export_crossnet_qr_json(void);
CRVN_EXPORT int32_t crvn_forget_device(const char* device_id);
CRVN_EXPORT int32_t crvn_revoke_device(const char* device_id);
CRVN_EXPORT int32_t crvn_unrevoke_device(const char* device_id);
CRVN_EXPORT char* crvn_export_trust_vault(const char* pass_phrase);
CRVN_EXPORT int32_t crvn_import_trust_vault(const char* vault, const char* pass_phrase);

CRVN_EXPORT int32_t crvn_send_files_json(const char* json);
/* Accept, reject, pause, resume and cancel each come in two forms: one without arguments, which
   cannot say which transfer is meant, and one that takes JSON. */
CRVN_EXPORT int32_t crvn_accept_transfer(void);
CRVN_EXPORT int32_t crvn_accept_transfer_json(const char* json);
CRVN_EXPORT int32_t crvn_reject_transfer(void);
CRVN_EXPORT int32_t crvn_reject_transfer_json(const char* json);
CRVN_EXPORT int32_t crvn_pause_transfer(void);
CRVN_EXPORT int32_t crvn_pause_transfer_json(const char* json);
CRVN_EXPORT int32_t crvn_resume_transfer(void);
CRVN_EXPORT int32_t crvn_resume_transfer_json(const char* json);
CRVN_EXPORT int32_t crvn_cancel_transfer(void);
CRVN_EXPORT int32_t crvn_cancel_transfer_json(const char* json);

CRVN_EXPORT char* crvn_allocate_relay_session(void);
CRVN_EXPORT int32_t crvn_join_relay_session(const char* session_id);
CRVN_EXPORT int32_t crvn_send_files_relay_json(const char* json);
CRVN_EXPORT char* crvn_discover_reflexive(void);

/* The returned message is new text too and must be freed like any other. */
CRVN_EXPORT char* crvn_take_last_error(void);
/* Takes over the pointer, which must not be used afterwards. The caller's own free may belong to
   another allocator, so it is no substitute. */
CRVN_EXPORT void crvn_string_free(char* s);

#ifdef __cplusplus
}
#endif
