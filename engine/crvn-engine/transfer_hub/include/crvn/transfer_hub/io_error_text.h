#pragma once
// The texts of I/O failures as the hub's logs, last-error notes and task
// records show them ("early eof", "connection refused", "network is
// unreachable", "host is down", "connection reset by peer", "broken pipe"),
// where the platform's own wording differs ("End of file", "No route to
// host"). The rules that act on a failure (retry, clean end, the dial
// fallback) look at its code through the predicates below, never at a text.

#include <crvn/session/stream.h>
#include <crvn/tcp_transfer/transfer_error.h>

#include <string>
#include <system_error>

namespace crvn::transfer_hub {

// The marker-bearing text for an error code; the platform's text for codes
// that no rule searches for.
std::string io_error_text(const std::error_code& ec);
std::string io_error_text(const session::IoError& error);

// The receiver cannot be reached at that address at all: the connection was
// refused, or the host or its network is unreachable (or down).
bool is_unreachable(const session::IoError& error);
// The operation was aborted on this device (its socket closed or cancelled).
bool is_aborted(const session::IoError& error);
// A transfer error that is, directly or inside the channel's error, an
// aborted I/O operation.
bool is_aborted(const tcp_transfer::TransferError& error);

// The same error with its text mapped.
session::IoError with_marker_text(session::IoError error);

// The channel's error text, an I/O failure inside it mapped.
std::string session_error_text(const frame::SessionError& error);

// A transfer error's display text with an I/O failure inside it (directly or
// within the channel's error) mapped.
std::string transfer_error_text(const tcp_transfer::TransferError& error);

}  // namespace crvn::transfer_hub
