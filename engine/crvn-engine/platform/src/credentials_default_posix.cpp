/*
 * Picks the credential stores of a POSIX process once, at the first call, and hands out pointers
 * to them. The file store is built in either case; the keyring is present only if connecting to
 * the Secret Service worked.
 */
#include <crvn/common/log.h>
#include <crvn/platform/credentials.h>
#include <crvn/platform/credentials_file.h>
#include <crvn/platform/credentials_secret_service.h>

#include <memory>

namespace crvn::platform {
namespace {

constexpr std::string_view kChooserTarget = "crvn_engine::platform";

struct Chosen {
    // With no usable folder the base is empty, and each operation of the store then returns an
    // error instead of touching the disk.
    FileCredentialStore file{FileCredentialStore::default_base().value_or("")};
    std::unique_ptr<SecretServiceCredentialStore> keyring;

    Chosen() {
        auto connected = SecretServiceCredentialStore::connect();
        if (connected) {
            keyring = std::move(*connected);
            log::info(kChooserTarget, "credential store selected",
                      {{"event", "credential_store_selected"},
                       {"backend", to_string(CredentialBackend::SecretService)},
                       {"keyring_ready", keyring->ready()}});
        } else {
            log::info(kChooserTarget, "credential store selected",
                      {{"event", "credential_store_selected"},
                       {"backend", to_string(CredentialBackend::File)},
                       {"folder", file.base().string()},
                       {"reason", connected.error().description}});
        }
    }
};

}  // namespace

CredentialStores default_credential_stores() {
    // Chosen at the first use and kept: a keyring that appears or vanishes
    // later changes nothing until the next start.
    static Chosen chosen;
    // Without a keyring the pointer is null, and the && keeps ready() from being called on it.
    return CredentialStores{chosen.keyring.get(), chosen.keyring && chosen.keyring->ready(),
                            &chosen.file};
}

}  // namespace crvn::platform
