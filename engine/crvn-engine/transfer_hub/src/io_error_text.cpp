/*
 * Turns socket, session and transfer errors into short fixed texts and answers whether an error
 * means an unreachable host or an aborted operation. Wrapped errors are opened layer by layer
 * until an I/O error is found, which goes down to the overload for plain codes; without one, the
 * error prints itself. The functions keep no state.
 */
#include <crvn/transfer_hub/io_error_text.h>

#include <asio/error.hpp>
#include <cerrno>

namespace crvn::transfer_hub {
namespace {

// Asio reports socket errors in a category of its own that does not compare
// equal to the standard conditions: read them as errno values.
std::error_code as_errno(const std::error_code& raw) {
    // Only the category changes, never the number: ECONNREFUSED stays the same value and then
    // matches std::errc::connection_refused. Codes from other categories, such as asio's eof, pass
    // through untouched.
    return raw.category() == asio::error::get_system_category()
               ? std::error_code(raw.value(), std::system_category())
               : raw;
}

}  // namespace

std::string io_error_text(const std::error_code& raw) {
    if (raw == asio::error::eof) {
        return "early eof";
    }
    const std::error_code ec = as_errno(raw);
    if (ec == asio::error::eof) {
        return "early eof";
    }
    if (ec == std::errc::connection_refused) {
        return "connection refused";
    }
    if (ec == std::errc::network_unreachable) {
        return "network is unreachable";
    }
    // No route to the host: for the dial fallback the same as a host that is down.
    if (ec == std::errc::host_unreachable) {
        return "host is down (no route to host)";
    }
    // std::errc has no value for EHOSTDOWN, so number and category are compared directly; the
    // number alone could mean something else in another category.
    if (ec.category() == std::system_category() && ec.value() == EHOSTDOWN) {
        return "host is down";
    }
    if (ec == std::errc::connection_reset) {
        return "connection reset by peer";
    }
    if (ec == std::errc::broken_pipe) {
        return "broken pipe";
    }
    if (ec == std::errc::connection_aborted) {
        return "connection aborted";
    }
    if (ec == std::errc::timed_out) {
        return "connection timed out";
    }
    return ec.message();
}

std::string io_error_text(const session::IoError& error) {
    // Eof and WriteZero are settled by kind, whatever code they carry; the other two kinds are
    // described by their code, or by their own text when it is unset.
    switch (error.kind) {
        case session::IoError::Kind::Eof:
            return "early eof";
        case session::IoError::Kind::WriteZero:
            return error.text;
        case session::IoError::Kind::TimedOut:
        case session::IoError::Kind::Other:
            break;
    }
    if (!error.code) {
        return error.text;
    }
    return io_error_text(error.code);
}

// A TimedOut error is never unreachable, even if its code is one of those below.
bool is_unreachable(const session::IoError& error) {
    if (error.kind != session::IoError::Kind::Other || !error.code) {
        return false;
    }
    const std::error_code ec = as_errno(error.code);
    return ec == std::errc::connection_refused || ec == std::errc::network_unreachable ||
           ec == std::errc::host_unreachable ||
           (ec.category() == std::system_category() && ec.value() == EHOSTDOWN);
}

bool is_aborted(const session::IoError& error) {
    if (!error.code) {
        return false;
    }
    // Asio's operation_aborted is ECANCELED in asio's own category, so it matches only after the
    // conversion.
    return as_errno(error.code) == std::errc::operation_canceled;
}

bool is_aborted(const tcp_transfer::TransferError& error) {
    if (const auto* io = error.io_error()) {
        return is_aborted(*io);
    }
    if (const auto* session = error.session_error()) {
        if (const auto* io = session->io_error()) {
            return is_aborted(*io);
        }
    }
    return false;
}

session::IoError with_marker_text(session::IoError error) {
    // The text is worked out from the old fields before it is replaced, so a WriteZero error keeps
    // its text.
    error.text = io_error_text(error);
    return error;
}

std::string session_error_text(const frame::SessionError& error) {
    if (const auto* io = error.io_error()) {
        return io_error_text(*io);
    }
    return error.to_string();
}

std::string transfer_error_text(const tcp_transfer::TransferError& error) {
    if (const auto* io = error.io_error()) {
        return io_error_text(*io);
    }
    if (const auto* session = error.session_error()) {
        return session_error_text(*session);
    }
    return error.to_string();
}

}  // namespace crvn::transfer_hub
