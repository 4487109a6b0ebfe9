#pragma once
// An in-memory credential store for tests, with injectable failures.

#include <crvn/platform/credentials.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace crvn::platform {

class FakeCredentialStore final : public CredentialStore {
  public:
    std::expected<std::optional<std::string>, CredentialError> read(
        const CredentialName& name) override;
    std::expected<void, CredentialError> write(const CredentialName& name,
                                               std::string_view secret) override;
    std::expected<void, CredentialError> remove(const CredentialName& name) override;

    // Puts any text in place, e.g. a corrupted secret.
    void set_secret(const CredentialName& name, std::string secret);
    std::optional<std::string> secret(const CredentialName& name) const;

    // From now on every read (or write) fails with this description; none
    // restores normal operation.
    void fail_reads(std::optional<std::string> description);
    void fail_writes(std::optional<std::string> description);
    void fail_removes(std::optional<std::string> description);

    // Read calls made, and writes that stored a secret.
    std::size_t reads() const;
    std::size_t writes() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> secrets_;
    std::optional<std::string> read_failure_;
    std::optional<std::string> write_failure_;
    std::optional<std::string> remove_failure_;
    std::size_t reads_ = 0;
    std::size_t writes_ = 0;
};

}  // namespace crvn::platform
