#pragma once
// Credentials as files: one file per target name in a folder only the user
// can enter (0700), each file readable only by the user (0600) and replaced
// atomically, the usual Linux home for device keys.

#include <crvn/platform/credentials.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace crvn::platform {

class FileCredentialStore final : public CredentialStore {
  public:
    // A store under `base`; an empty base makes every operation fail.
    explicit FileCredentialStore(std::filesystem::path base);

    // $XDG_DATA_HOME/corvane/credentials, else ~/.local/share/corvane/credentials;
    // none when neither variable gives an absolute folder.
    static std::optional<std::filesystem::path> default_base();

    // The file name of a target: every byte outside [A-Za-z0-9._-], and a
    // leading '.', written as %XX, so no name can climb out of the folder or
    // collide with another.
    static std::string file_name(std::string_view target);

    // A stored file larger than this is refused rather than read whole.
    static constexpr std::size_t kMaxSecretBytes = 64 * 1024;

    const std::filesystem::path& base() const { return base_; }

    std::expected<std::optional<std::string>, CredentialError> read(
        const CredentialName& name) override;
    std::expected<void, CredentialError> write(const CredentialName& name,
                                               std::string_view secret) override;
    // Unlinks the file and flushes the folder.
    std::expected<void, CredentialError> remove(const CredentialName& name) override;

  private:
    std::filesystem::path base_;
};

}  // namespace crvn::platform
