#include <crvn/platform/credentials.h>
#include <crvn/platform/credentials_file.h>

namespace crvn::platform {

CredentialStore& default_credential_store() {
    static FileCredentialStore store(FileCredentialStore::default_base().value_or(""));
    return store;
}

}  // namespace crvn::platform
