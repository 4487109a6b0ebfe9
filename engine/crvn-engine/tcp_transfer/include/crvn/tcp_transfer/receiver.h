#pragma once
// Receiving one offered file: the resume decision from the side files beside
// the target, the FileAccept naming the chunks already held, then every Data
// frame opened, checked, written at its offset and acknowledged, the chunk
// bitmap kept on disk, and the whole file checked against both digests
// before it is moved onto its target.
//
// The network side only reads frames and writes Acks; opening, hash checks
// and positional writes run on the chunk workers, and flushes and bitmap
// saves on a blocking worker beside the stream, the data always made durable
// before the bitmap that claims it. Only the Ack that completes the file
// waits for its flush (and any Ack once the data not yet flushed reaches
// its limit).

#include <crvn/crypto/secret.h>
#include <crvn/proto/bodies.h>
#include <crvn/session/frame.h>
#include <crvn/session/transfer_session.h>
#include <crvn/tcp_transfer/handshake.h>
#include <crvn/tcp_transfer/progress.h>
#include <crvn/tcp_transfer/workers.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace crvn::tcp_transfer {

class FileCommits;

// The bitmap side file is saved (after a flush of the data) whenever this
// many newly written bytes have piled up since the last save.
inline constexpr std::uint64_t kBitmapSaveInterval = 8388608;
// The Acks may run ahead of the bitmap on the device (and the data flushed
// before it); beyond that lead they wait for the save, so a disk slower than
// the network sets the pace, the page cache never fills with the stream,
// and a crash costs at most the lead sent again. A save flushes everything
// the Acks ran ahead by, so each wait lasts about the lead over the disk's
// write rate: the lead follows what the saves show the disk makes durable
// in kSaveSpan, a small part of the sender's idle limit, so that a healthy
// receiver on however slow a disk is never taken for a stopped one. It
// starts at kUnflushedLimit, one save interval, the lowest it falls to, and
// never grows past kUnflushedCeiling. A save shows the disk's write rate
// apart from its latency (the data flush against the flush of the small
// bitmap file), so a disk whose flushes each take long but write fast (a
// busy disk) keeps the stream going after its first save instead of holding
// it at each one.
inline constexpr std::uint64_t kUnflushedLimit = kBitmapSaveInterval;
inline constexpr std::uint64_t kUnflushedCeiling = 32 * kBitmapSaveInterval;
inline constexpr std::chrono::milliseconds kSaveSpan{2000};
// Block size of the final re-read of the received file.
inline constexpr std::size_t kDigestBlock = 65536;

// What one call did, for tests and benchmarks.
struct ReceiveStats {
    std::uint64_t data_frames = 0;
    std::uint64_t acks = 0;
    // Chunks the FileAccept named as already held.
    std::uint32_t chunks_held = 0;
    // Times the 8 MiB rule asked for a flush and bitmap save (the final save
    // before Complete not counted).
    std::uint32_t periodic_saves = 0;
    // Times a mid-file Ack waited for a save, and the longest such wait or
    // wait of the final Ack (on the workers' disk clock).
    std::uint32_t ack_holds = 0;
    std::chrono::nanoseconds longest_hold{0};
};

struct ReceiveOptions {
    // Past it a Data frame read ends the file with an idle time-out and the
    // channel is closed (a frame may be half read).
    std::chrono::nanoseconds idle_timeout = kIdleTimeout;
    // Bound on the wait for Complete after the last chunk.
    std::chrono::nanoseconds complete_timeout = kIdleTimeout;
    // See kUnflushedLimit: where the lead starts (the lowest it falls to),
    // the most it grows to, and the time a save of the whole lead should
    // take beyond the disk's latency. While the Acks
    // wait for a flush the sender owes nothing, so the idle time-out does
    // not run.
    std::uint64_t unflushed_limit = kUnflushedLimit;
    std::uint64_t unflushed_ceiling = kUnflushedCeiling;
    std::chrono::nanoseconds save_span = kSaveSpan;
    // When set, the target must lie inside this folder and no folder between
    // them may be a symbolic link; the partial file is then opened beneath it.
    std::optional<std::filesystem::path> inbox;
    ReceiveStats* stats = nullptr;
    // The threads for the chunk work; without them the call starts its own
    // for its duration (tests and tools; the hub passes its own).
    TransferWorkers* workers = nullptr;
    // When set, a file whose every chunk is held and whose Complete has
    // arrived is handed over to these commits for its flush, final digest
    // check and move, and the call returns at once with the target: where
    // the file lands, or why it does not, comes from the commits. They must
    // use the same workers.
    FileCommits* commits = nullptr;
    // The Ack that completes the file waits until the data and a bitmap that
    // claims every chunk are on the device: the sender counts the file as
    // delivered on it. A batch may leave it off for a file that a later one
    // follows, when the receive of that later one waits for every earlier
    // file's commit before its own last Ack.
    bool durable_final_ack = true;
};

// Receives the offered file into `target`. On success returns where it
// landed: the target itself, or, when a file appeared there meanwhile, the
// first free numbered name beside it (an existing file is never replaced).
// With `options.commits`, success means the file was handed over (above).
//
// Errors (display texts): "protocol: offer chunk count" (the chunk count is
// not ceil(size / 65536)), "aead", "protocol: accept", "canceled", "idle
// timeout: peer stopped responding", "protocol: expect data", "protocol:
// data", "protocol: data index" (index not below the chunk count), "protocol:
// data length" (not the chunk's length), "chunk hash" (after an Ack with flag
// 0), "disk full" (ENOSPC or EDQUOT), the I/O error of any other file-system
// failure ("Device or resource busy" while another receive holds the same
// target), "protocol: expect complete", "protocol: complete", "content
// hash", or the channel's error. The partial file and its side files stay on
// every failure after the resume decision except "content hash", which
// removes all three. No Error frame is sent.
asio::awaitable<TransferResult<std::filesystem::path>> receive_file(
    frame::FramedChannel& channel, const crypto::SecretKey32& session_key,
    const proto::FileOfferBody& offer, std::filesystem::path target,
    std::optional<InboundProgress> progress, session::SharedFlag pause, session::SharedFlag cancel,
    ReceiveOptions options = {});

// Finishes what the inbox already holds in full: every partial file beneath
// it (folders entered, links never) whose bitmap records every chunk is
// checked against its resume record's digest and moved into place without
// replacing anything; one whose digest is wrong loses its side files, one
// still missing chunks stays for a resume. A file whose chunks were all
// acknowledged is so never lost to a receiver that stopped before its final
// check. Blocking; returns where the finished files landed.
std::vector<std::filesystem::path> finish_held_files(const std::filesystem::path& inbox);

}  // namespace crvn::tcp_transfer
