#pragma once
// Test support for the per-file exchange: secured channel pairs over loopback
// TCP, scratch folders, files of pseudo-random content, and the sealed Data
// frames a scripted peer writes.

#include <crvn/crypto/aead.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/kdf.h>
#include <crvn/crypto/labels.h>
#include <crvn/partial_file/partial_file.h>
#include <crvn/proto/bodies.h>
#include <crvn/session/frame.h>
#include <crvn/tcp_transfer/receiver.h>
#include <crvn/tcp_transfer/sender.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace crvn::tcp_transfer::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kChunk = proto::kChunkSize;

// A fresh folder under the temporary directory, removed afterwards.
class ScratchDir {
  public:
    explicit ScratchDir(const fs::path& base = fs::temp_directory_path()) {
        static std::atomic<unsigned> counter{0};
        path_ =
            base / ("crvn-xfer-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// A memory-backed folder when the machine has one: reading the holes of a
// large sparse file there costs no page zeroing.
inline fs::path sparse_friendly_base() {
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
        return "/dev/shm";
    }
    return fs::temp_directory_path();
}

// Deterministic bytes, fast enough for files of a gigabyte.
inline void fill_pattern(std::uint8_t* out, std::size_t len, std::uint64_t seed,
                         std::uint64_t offset) {
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + offset / 8 + 1;
    std::size_t i = 0;
    while (i < len) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::size_t n = std::min<std::size_t>(8, len - i);
        std::memcpy(out + i, &x, n);
        i += n;
    }
}

// Writes `size` bytes of seeded content; returns its SHA-256.
inline proto::Digest write_pattern_file(const fs::path& path, std::uint64_t size,
                                        std::uint64_t seed = 1) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    crypto::Sha256 sha;
    std::vector<std::uint8_t> block(1 << 20);
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        fill_pattern(block.data(), n, seed, done);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        sha.update({block.data(), n});
        done += n;
    }
    return sha.finish();
}

inline Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline proto::Digest digest_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    crypto::Sha256 sha;
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        sha.update({reinterpret_cast<const std::uint8_t*>(block.data()), n});
    }
    return sha.finish();
}

inline bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Whether any of the three side files of the target is there.
inline bool any_side_file(const fs::path& target) {
    return present(partial_file::partial_path(target)) ||
           present(partial_file::bitmap_path(target)) || present(partial_file::resume_path(target));
}

inline bool all_side_files(const fs::path& target) {
    return present(partial_file::partial_path(target)) &&
           present(partial_file::bitmap_path(target)) && present(partial_file::resume_path(target));
}

// "ok", or the error's text: what a failed expectation prints.
template <typename T>
std::string text(const TransferResult<T>& r) {
    return r ? "ok" : r.error().to_string();
}

inline std::uint32_t chunk_count_of(std::uint64_t size) {
    return static_cast<std::uint32_t>((size + kChunk - 1) / kChunk);
}

// The session key both ends of a test channel agreed on.
inline crypto::SecretKey32 test_session_key() {
    crypto::Key32 raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return crypto::SecretKey32(raw);
}

// A loopback channel pair secured as a finished handshake leaves it: first is
// the initiator (the sender), second the responder.
inline crvn::testing::ChannelPair secured_pair(asio::io_context& io) {
    auto pair = crvn::testing::make_channel_pair(io, 0x5151, 0x5151);
    auto keys = crypto::derive_control_keys(test_session_key());
    pair.first.secure(*keys, crypto::Role::Initiator);
    pair.second.secure(*keys, crypto::Role::Responder);
    return pair;
}

inline crypto::SecretKey32 file_key_for(const proto::FileId& id) {
    return std::move(*crypto::derive_file_key(test_session_key(), id, crypto::kTransferLabel));
}

inline proto::FileId test_file_id(std::uint8_t fill = 0x42) {
    proto::FileId id{};
    id.fill(fill);
    return id;
}

// An open file descriptor for reading, closed on destruction.
class ReadFd {
  public:
    explicit ReadFd(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ReadFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ReadFd(const ReadFd&) = delete;
    ReadFd& operator=(const ReadFd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

inline session::SharedFlag flag(bool value = false) {
    return std::make_shared<std::atomic<bool>>(value);
}

// The sealed payload of a Data frame as a sender builds it; the hash may be
// given to forge a mismatch.
inline Bytes sealed_data(const proto::FileId& id, std::uint32_t index, const Bytes& data,
                         std::optional<proto::Digest> hash = std::nullopt) {
    proto::DataBody body;
    body.file_id = id;
    body.index = index;
    body.hash = hash ? *hash : crypto::sha256(data);
    body.data = data;
    auto sealed = crypto::seal(file_key_for(id).view(), proto::control_nonce(index), body.encode());
    return std::move(*sealed);
}

// Side files of a partly received target: the partial file with the chunks
// whose bits are set copied from `source`, its resume record and bitmap.
inline void seed_partial(const fs::path& target, const fs::path& source,
                         const proto::ChunkBitmap& held, const proto::Digest& digest,
                         std::uint64_t size) {
    const auto partial = partial_file::partial_path(target);
    { std::ofstream(partial, std::ios::binary | std::ios::trunc); }
    fs::resize_file(partial, size);
    std::ifstream in(source, std::ios::binary);
    std::fstream out(partial, std::ios::binary | std::ios::in | std::ios::out);
    std::vector<char> chunk(kChunk);
    for (std::uint32_t i = 0; i < held.bit_count(); ++i) {
        if (!held.get(i)) {
            continue;
        }
        const std::uint64_t offset = static_cast<std::uint64_t>(i) * kChunk;
        const auto len =
            static_cast<std::streamsize>(std::min<std::uint64_t>(kChunk, size - offset));
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(chunk.data(), len);
        out.seekp(static_cast<std::streamoff>(offset));
        out.write(chunk.data(), len);
    }
    out.close();
    partial_file::save_resume(target, digest, size, held.bit_count());
    partial_file::save_bitmap(target, held);
}

}  // namespace crvn::tcp_transfer::testing
