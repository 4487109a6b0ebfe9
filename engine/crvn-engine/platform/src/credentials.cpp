/*
 * Supplies the remove() that a store inherits unless it overrides it, which refuses with an error,
 * and the fixed text for each backend.
 */
#include <crvn/platform/credentials.h>

namespace crvn::platform {

std::expected<void, CredentialError> CredentialStore::remove(const CredentialName&) {
    return std::unexpected(CredentialError{"this credential store deletes nothing"});
}

std::string_view to_string(CredentialBackend backend) {
    switch (backend) {
        case CredentialBackend::SecretService:
            return "secret-service";
        case CredentialBackend::File:
            return "file";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

}  // namespace crvn::platform
