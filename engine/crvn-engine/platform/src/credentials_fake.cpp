/*
 * Keeps secrets in a map under their target name, with one mutex guarding the map, the counters
 * and the injected failures. An injected failure is tested before the map is touched, so a failed
 * write or remove leaves the stored secrets as they were.
 */
#include <crvn/platform/credentials_fake.h>

namespace crvn::platform {

std::expected<std::optional<std::string>, CredentialError> FakeCredentialStore::read(
    const CredentialName& name) {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so reads that fail are included.
    ++reads_;
    if (read_failure_) {
        return std::unexpected(CredentialError{*read_failure_});
    }
    const auto it = secrets_.find(name.target());
    if (it == secrets_.end()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(it->second);
}

std::expected<void, CredentialError> FakeCredentialStore::write(const CredentialName& name,
                                                                std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (write_failure_) {
        return std::unexpected(CredentialError{*write_failure_});
    }
    secrets_[name.target()] = std::string(secret);
    // Counted only after the secret is stored, so refused writes are left out.
    ++writes_;
    return {};
}

std::expected<void, CredentialError> FakeCredentialStore::remove(const CredentialName& name) {
    std::lock_guard lock(mutex_);
    if (remove_failure_) {
        return std::unexpected(CredentialError{*remove_failure_});
    }
    // Erasing a missing key does nothing, which keeps the rule that removing an absent credential
    // is no error.
    secrets_.erase(name.target());
    return {};
}

void FakeCredentialStore::set_secret(const CredentialName& name, std::string secret) {
    std::lock_guard lock(mutex_);
    // Skips the injected write failure and the counter, so a test can set up state without
    // disturbing what it measures.
    secrets_[name.target()] = std::move(secret);
}

std::optional<std::string> FakeCredentialStore::secret(const CredentialName& name) const {
    std::lock_guard lock(mutex_);
    const auto it = secrets_.find(name.target());
    if (it == secrets_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The failure stays in force for later reads until it is replaced or cleared with none.
void FakeCredentialStore::fail_reads(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    read_failure_ = std::move(description);
}

void FakeCredentialStore::fail_writes(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    write_failure_ = std::move(description);
}

void FakeCredentialStore::fail_removes(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    remove_failure_ = std::move(description);
}

std::size_t FakeCredentialStore::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::size_t FakeCredentialStore::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace crvn::platform
