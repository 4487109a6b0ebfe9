/*
 * Stores each credential as one file whose name is the escaped target name. A write makes the
 * folder private, fills a temporary in that same folder, flushes it, renames it over the old file
 * and flushes the folder, so a reader sees either the old secret or the new one. A read opens
 * first and then checks the opened file, tightening loose modes before it returns any bytes. Only
 * a missing file counts as "no credential"; other failures come back as errors with the path and
 * the system's text.
 */
#include <crvn/common/log.h>
#include <crvn/platform/credentials_file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace crvn::platform {
namespace {

constexpr std::string_view kTarget = "crvn_engine::platform";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Taking err as a parameter fixes the errno value at the call, before building the text can change
// it.
CredentialError os_error(std::string_view what, const std::filesystem::path& path, int err) {
    return CredentialError{std::string(what) + " " + path.string() + ": " + std::strerror(err)};
}

// '%' is not plain, so it is itself escaped as %25; otherwise a target containing "%2F" would
// share a file name with one containing '/'.
bool is_plain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Owns one descriptor. A negative value stands for a failed open and is not closed.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports a deferred write error.
    int close() {
        const int rc = ::close(fd_);
        // Forgetting the number keeps the destructor from closing it again, when it may already
        // belong to another open file.
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

// write() may take only part of the bytes: if 60 of 100 are taken, the next round starts at offset
// 60. On failure errno is left for the caller to report; an empty input succeeds without a call.
bool write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Creates the folder (and its parents) and keeps it private to the user,
// also when it existed with looser bits.
std::expected<void, CredentialError> ensure_folder(const std::filesystem::path& base) {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) {
        return std::unexpected(os_error("cannot create credentials folder", base, ec.value()));
    }
    struct stat st {};
    // lstat does not follow a link, so a symbolic link in place of the folder is refused below as
    // no directory.
    if (::lstat(base.c_str(), &st) != 0) {
        return std::unexpected(os_error("cannot inspect credentials folder", base, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(os_error("credentials folder is no directory", base, ENOTDIR));
    }
    // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0700: 0755
    // leads to a chmod, 0700 does not.
    if ((st.st_mode & 07777) != kFolderMode && ::chmod(base.c_str(), kFolderMode) != 0) {
        return std::unexpected(os_error("cannot restrict credentials folder", base, errno));
    }
    return {};
}

}  // namespace

FileCredentialStore::FileCredentialStore(std::filesystem::path base) : base_(std::move(base)) {}

std::optional<std::filesystem::path> FileCredentialStore::default_base() {
    // A relative XDG_DATA_HOME is invalid and must be ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "corvane" / "credentials";
    }
    // Reached also when XDG_DATA_HOME is set but empty, since its first character is then not '/'.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "share" / "corvane" / "credentials";
    }
    return std::nullopt;
}

std::string FileCredentialStore::file_name(std::string_view target) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        // Unsigned, so that a byte above 0x7f gives a valid index into kHex below: 0xC3 becomes
        // "%C3".
        const auto c = static_cast<unsigned char>(target[i]);
        // "../x" becomes "%2E.%2Fx": the first dot is escaped for its position, the second is
        // kept, and '/' (0x2F) splits into the digits 2 and F.
        if (is_plain(c) && !(i == 0 && c == '.')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    // An empty target still needs a name of its own.
    return out.empty() ? std::string("%") : out;
}

std::expected<std::optional<std::string>, CredentialError> FileCredentialStore::read(
    const CredentialName& name) {
    if (base_.empty()) {
        return std::unexpected(CredentialError{"no credentials folder (HOME is not set)"});
    }
    const auto path = base_ / file_name(name.target());
    // Non-blocking, so a FIFO or device put at the path fails the type check
    // below instead of holding the caller in open().
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        // A missing folder gives ENOENT too, so a first start reads as "no credential". A symbolic
        // link at the path fails through O_NOFOLLOW and is an error.
        if (errno == ENOENT) {
            return std::optional<std::string>();
        }
        return std::unexpected(os_error("cannot open credential", path, errno));
    }
    struct stat st {};
    // Asks about the opened descriptor rather than the path, so the checks hold for the very file
    // that is read, even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(os_error("cannot inspect credential", path, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(os_error("credential is no regular file", path, EINVAL));
    }
    // A secret others could read is made the user's alone before it is used
    // (a copy restored with default bits, say), and said once: afterwards the
    // bits are right.
    if ((st.st_mode & 077) != 0) {
        if (::fchmod(fd.get(), kFileMode) != 0) {
            return std::unexpected(os_error("cannot restrict credential", path, errno));
        }
        log::warn(kTarget, "credential file readable by others; restricted to its owner",
                  {{"event", "credential_mode_tightened"},
                   {"path", path.string()},
                   {"mode", std::to_string(st.st_mode & 07777)}});
    }
    struct stat folder {};
    // write() also restricts the folder, but a process may only ever read. A mode of 0750 leaves
    // 050 under the mask and is reset to 0700.
    if (::lstat(base_.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
        (folder.st_mode & 077) != 0) {
        if (::chmod(base_.c_str(), kFolderMode) != 0) {
            return std::unexpected(os_error("cannot restrict credentials folder", base_, errno));
        }
        log::warn(kTarget, "credentials folder open to others; restricted to its owner",
                  {{"event", "credential_folder_mode_tightened"}, {"path", base_.string()}});
    }
    std::string secret;
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(os_error("cannot read credential", path, errno));
        }
        // End of file. An empty file therefore yields an empty secret, which differs from none.
        if (n == 0) {
            break;
        }
        secret.append(buffer.data(), static_cast<std::size_t>(n));
        // Tested after each block on the bytes really read, so a file that grows meanwhile is
        // stopped too. Exactly 65536 bytes pass, 65537 do not, and at most one 4096-byte block is
        // held beyond the limit.
        if (secret.size() > kMaxSecretBytes) {
            return std::unexpected(os_error("credential too large", path, EFBIG));
        }
    }
    return std::optional<std::string>(std::move(secret));
}

std::expected<void, CredentialError> FileCredentialStore::write(const CredentialName& name,
                                                                std::string_view secret) {
    if (base_.empty()) {
        return std::unexpected(CredentialError{"no credentials folder (HOME is not set)"});
    }
    if (auto ok = ensure_folder(base_); !ok) {
        return ok;
    }
    const std::string file = file_name(name.target());
    const auto path = base_ / file;
    // Temporaries start with '.', which no escaped target name does, and are
    // unique per writer, so two processes never write into one.
    std::string temp = (base_ / ("." + file + ".XXXXXX")).string();
    // mkostemp puts the chosen name into temp, which the unlink and the rename below rely on. The
    // file is in the target's folder because rename cannot cross file systems.
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return std::unexpected(os_error("cannot create credential", temp, errno));
    }
    // Removes the temporary on failures before the rename. Callers pass errno as an argument, so
    // it is saved before unlink can overwrite it.
    auto fail = [&](std::string_view what, int err) {
        (void)::unlink(temp.c_str());
        return std::unexpected(os_error(what, path, err));
    };
    // Done before the first byte of the secret is written, so the content never sits under another
    // mode.
    if (::fchmod(fd.get(), kFileMode) != 0) {
        return fail("cannot restrict credential", errno);
    }
    if (!write_all(fd.get(), secret)) {
        return fail("cannot write credential", errno);
    }
    // Must come before the rename: otherwise a crash could leave the final name pointing at
    // content that had not reached the disk.
    if (::fsync(fd.get()) != 0) {
        return fail("cannot flush credential", errno);
    }
    // An interrupted close is accepted because fsync has already flushed the data.
    if (fd.close() != 0 && errno != EINTR) {
        return fail("cannot write credential", errno);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        return fail("cannot replace credential", errno);
    }
    // The rename must survive a crash: callers delete other copies of the
    // secret once this returns.
    Fd dir(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An error here comes after the rename, so the new secret is already in place and there is no
    // temporary to delete. The || stops at the first failure, so errno belongs to the call that
    // failed.
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        return std::unexpected(os_error("cannot flush credentials folder", base_, errno));
    }
    return {};
}

// Succeeds when the file is already absent, so a caller need not check for it first.
std::expected<void, CredentialError> FileCredentialStore::remove(const CredentialName& name) {
    if (base_.empty()) {
        return std::unexpected(CredentialError{"no credentials folder (HOME is not set)"});
    }
    const auto path = base_ / file_name(name.target());
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return std::unexpected(os_error("cannot delete credential", path, errno));
    }
    // Flushes the folder entry, so that a crash after success does not bring the deleted
    // credential back.
    Fd dir(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        return std::unexpected(os_error("cannot flush credentials folder", base_, errno));
    }
    return {};
}

}  // namespace crvn::platform
