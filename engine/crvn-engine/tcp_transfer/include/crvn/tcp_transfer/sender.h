#pragma once
// The per-file sender: offers one open file over a secured channel, learns
// from the receiver's FileAccept which chunks it lacks, sends exactly those as
// sealed Data frames paced by the send window, and ends with Complete.
//
// The chunk path runs ahead of the network: worker threads read, hash and
// seal the next chunks into a ring of reusable buffers while the current one
// is on the wire, so a chunk costs the network thread one vectored write.

#include <crvn/crypto/secret.h>
#include <crvn/platform/clock.h>
#include <crvn/proto/bodies.h>
#include <crvn/session/frame.h>
#include <crvn/session/transfer_session.h>
#include <crvn/tcp_transfer/handshake.h>
#include <crvn/tcp_transfer/progress.h>
#include <crvn/tcp_transfer/send_window.h>
#include <crvn/tcp_transfer/source_file.h>
#include <crvn/tcp_transfer/workers.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace crvn::tcp_transfer {

// Files up to this size are read into memory once and sliced; larger ones are
// read chunk by chunk.
inline constexpr std::uint64_t kInMemoryLimit = 0x4000000;
// Block size of the streamed whole-file digest.
inline constexpr std::size_t kHashBlock = 0x40000;
// How long the receiver may take to answer the offer.
inline constexpr std::chrono::seconds kAcceptTimeout{120};
// How long the Ack of a file's last chunk may take: the receiver sends it
// once the whole file is on its device, which a slow disk takes a while for.
inline constexpr std::chrono::seconds kFinalAckTimeout{120};

// Where the sender reports progress; absent when nobody watches.
struct FileSendProgress {
    // Bytes of the batch sent before this file, and the batch's total.
    std::uint64_t bytes_before = 0;
    std::uint64_t batch_total = 0;
    // One per batch: set by the first acknowledged bytes, which also move the
    // session from preparing to transferring.
    std::shared_ptr<std::atomic<bool>> started;
    std::shared_ptr<session::TransferSession> session;
    std::shared_ptr<ProgressSink> sink;
    std::chrono::steady_clock::time_point batch_start{};
};

// Files up to this size may be read ahead by the caller (read_ahead) while
// the file before them is on the wire.
inline constexpr std::uint64_t kReadAheadLimit = 1 << 20;
// A file changed less than this long before its read ahead is left to the
// send to read.
inline constexpr std::chrono::milliseconds kReadAheadSettle{20};

// A small file read whole ahead of its send, with its digest and what told
// that version of the source apart: which file it was, its size and its
// modification and change times.
struct ReadAhead {
    std::shared_ptr<const std::uint8_t[]> bytes;
    std::uint64_t size = 0;
    proto::Digest digest{};
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    struct timespec modified {};
    struct timespec changed {};
};

// Reads a regular file of at most kReadAheadLimit bytes whole and digests
// it. Blocking. None when it cannot be opened or read, is larger, changed
// during the read or less than kReadAheadSettle before it: the send then
// reads it itself.
std::optional<ReadAhead> read_ahead(const std::filesystem::path& path);
// The same for a source already open (it must be a regular file).
std::optional<ReadAhead> read_ahead(const SourceFile& source);

// The file to send, read with positional reads only, from several threads.
struct OutgoingFile {
    // Shared with the reads of it still under way, which may outlive the
    // call (a cancel while the disk holds one up). Without it, a copy of
    // `fd` is read instead; `fd` stays the caller's.
    SourcePtr source;
    int fd = -1;
    // UTF-8, at most 65,535 bytes.
    std::string name;
    // Opaque, fewer than 256 bytes.
    std::string offer_tag;
    // Taken from the file's metadata by the caller.
    std::uint64_t size = 0;
    proto::FileId file_id{};
    // SHA-256 computed ahead by the caller; used for files above kInMemoryLimit.
    std::optional<proto::Digest> prefetched_digest;
    // Read ahead by the caller; used only when it is of the very version the
    // descriptor shows when the send starts, else the send reads the file.
    std::shared_ptr<const ReadAhead> read_ahead;
};

// What one call did, for tests and benchmarks.
struct SendStats {
    // The file's offer went out: the receiver now waits for this file, and
    // a failure leaves the two ends out of step.
    bool offer_sent = false;
    std::uint64_t data_frames = 0;
    std::uint64_t acks = 0;
    std::uint32_t largest_window = 0;
    std::uint32_t final_window = 0;
};

struct SendOptions {
    std::chrono::nanoseconds accept_timeout = kAcceptTimeout;
    // Past it a receiver that sent nothing at all while Data frames were in
    // flight or waiting to be written has stopped responding.
    std::chrono::nanoseconds idle_timeout = kIdleTimeout;
    // The wait for the Ack of the last chunk, in place of the idle time-out.
    std::chrono::nanoseconds final_ack_timeout = kFinalAckTimeout;
    // The instants of the window and round-trip rules; the system clock when null.
    const platform::Clock* clock = nullptr;
    SendStats* stats = nullptr;
    // The threads for the chunk work; without them the call starts its own
    // for its duration (tests and tools; the hub passes its own).
    TransferWorkers* workers = nullptr;
};

// Success once Complete is written. Errors (display texts): the file's I/O
// error; "aead"; "protocol: offer"; "idle timeout: peer stopped responding"
// (no FileAccept in time; nothing from the receiver for the idle time-out
// while Data frames are due; no Ack of the last chunk within the final-Ack
// time-out: the channel is closed then, since a frame may be half read; a
// late Ack only narrows the window);
// "protocol:
// expect accept" / "protocol: expect ack"; "protocol: accept decode" /
// "protocol: ack decode"; "protocol: accept bitmap" (the receiver's bitmap
// does not have one bit per chunk); "rejected"; "chunk hash"; "canceled";
// "source changed while sending" (the file's size or modification or change
// time moved: during the whole read of a file read into memory, up to the
// last Ack for a streamed one, which still gets its Complete so the receiver
// drops the mix at once); or
// the channel's own error. No Error frame is written, and but for a time-out
// the channel is left open.
asio::awaitable<TransferResult<void>> send_file(
    std::chrono::nanoseconds base_ack_timeout, std::optional<FileSendProgress> progress,
    frame::FramedChannel& channel, const crypto::SecretKey32& session_key, OutgoingFile file,
    session::SharedFlag pause, session::SharedFlag cancel, SendOptions options = {});

}  // namespace crvn::tcp_transfer
