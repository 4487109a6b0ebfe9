#pragma once
// The texts of I/O failures as the hub's error texts carry them. The send
// queue decides on retries, and the inbound session on a clean end, by
// searching an error's lower-cased text for fixed words ("early eof",
// "connection refused", "network is unreachable", "host is down", "reset",
// "broken pipe"). The platform's own wording differs ("End of file", "No
// route to host"), so every I/O error that becomes a task's error text goes
// through these functions first.

#include <crvn/session/stream.h>
#include <crvn/tcp_transfer/transfer_error.h>

#include <string>
#include <system_error>

namespace crvn::transfer_hub {

// The marker-bearing text for an error code; the platform's text for codes
// that no rule searches for.
std::string io_error_text(const std::error_code& ec);
std::string io_error_text(const session::IoError& error);

// The same error with its text mapped.
session::IoError with_marker_text(session::IoError error);

// The channel's error text, an I/O failure inside it mapped.
std::string session_error_text(const frame::SessionError& error);

// A transfer error's display text with an I/O failure inside it (directly or
// within the channel's error) mapped.
std::string transfer_error_text(const tcp_transfer::TransferError& error);

}  // namespace crvn::transfer_hub
