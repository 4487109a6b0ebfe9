// Throughput of the framed channel's data path over loopback TCP: after a real
// handshake, the sender seals 64 KiB Data frames in place with the per-file key
// and writes them with write_data_frame; the receiver reads each into one
// reused buffer and opens it in place. Beside it, the raw AES-256-GCM and
// SHA-256 speed of one core, to show how close the channel gets to the cipher.
// Prints key=value lines; asserts nothing.
//
//   channel_bench [frames]   (default 8192 frames = 512 MiB of chunk data)

#include <crvn/common/log.h>
#include <crvn/crypto/crypto.h>
#include <crvn/proto/bodies.h>
#include <crvn/proto/frame.h>
#include <crvn/session/frame.h>
#include <crvn/session/stream.h>
#include <crvn/tcp_transfer/handshake.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace crvn;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// These sizes nest: the chunk, the chunk behind its DataBody header, and that body with the nonce
// and tag that sealing adds.
constexpr std::size_t kChunk = proto::kChunkSize;
constexpr std::size_t kBody = proto::DataBody::kHeaderSize + kChunk;
constexpr std::size_t kSealed = kBody + crypto::kSealOverhead;

// Results are folded into this volatile byte so the compiler cannot drop the work that made them.
volatile std::uint8_t g_sink = 0;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "channel_bench: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A seed of one repeated byte gives the same key pair on each run, with no key files to prepare.
std::shared_ptr<const crypto::IdentityKey> identity(std::uint8_t fill) {
    crypto::Key32 seed{};
    seed.fill(fill);
    return std::make_shared<const crypto::IdentityKey>(crypto::identity_key_from_seed(seed));
}

// Both ends call this with the session key from their own handshake. File id and label are the
// same for both, so equal session keys give equal ciphers.
crypto::AeadKey file_cipher(const crypto::SecretKey32& session_key) {
    const proto::FileId file_id{};
    auto key = crypto::derive_file_key(session_key, file_id, crypto::kTransferLabel);
    if (!key) {
        fail("derive_file_key");
    }
    auto cipher = crypto::AeadKey::create(key->view());
    if (!cipher) {
        fail("AeadKey::create");
    }
    return std::move(*cipher);
}

// What one end reports to main; a non-empty error means that it stopped early and its times are
// not to be used.
struct Side {
    double handshake_seconds = 0;
    double transfer_seconds = 0;
    std::uint64_t frames = 0;
    std::string error;
};

// The channel is held by reference across suspensions and must outlive the coroutine; the context
// is a copy of its own.
asio::awaitable<Side> send_side(frame::FramedChannel& channel,
                                tcp_transfer::HandshakeContext context, std::uint32_t frames) {
    Side side;
    const auto handshake_start = Clock::now();
    auto handshake = tcp_transfer::handshake_as_initiator(channel, std::move(context));
    auto outcome = co_await std::move(handshake);
    if (!outcome) {
        side.error = "initiator handshake: " + outcome.error().to_string();
        co_return side;
    }
    side.handshake_seconds = seconds_since(handshake_start);
    auto cipher = file_cipher(outcome->session_key);

    // One buffer for every frame: nonce | DataBody header | chunk | tag.
    Bytes buf(kSealed, 0x5C);
    // The hash field is not computed, so the channel figure holds no SHA-256 cost for the chunks.
    const proto::FileId file_id{};
    const proto::Digest chunk_hash{};
    const auto start = Clock::now();
    for (std::uint32_t index = 0; index < frames; ++index) {
        // Written again for each frame because the last seal encrypted the header in place. The
        // chunk is not restored: each round encrypts the previous ciphertext, which does no harm
        // as the receiver does not compare its content.
        std::span<std::uint8_t, proto::DataBody::kHeaderSize> header(buf.data() + crypto::kNonceLen,
                                                                     proto::DataBody::kHeaderSize);
        proto::DataBody::encode_header(header, file_id, index, chunk_hash,
                                       static_cast<std::uint32_t>(kChunk));
        // The frame index gives each frame its own nonce. Under one key AES-GCM must never see the
        // same nonce twice.
        if (!cipher.seal_prepared(proto::control_nonce(index), buf, kBody)) {
            side.error = "seal_prepared failed";
            co_return side;
        }
        auto write = frame::write_data_frame(channel, proto::FrameType::Data, buf);
        auto written = co_await std::move(write);
        if (!written) {
            side.error = "write_data_frame: " + written.error().to_string();
            co_return side;
        }
        ++side.frames;
    }
    // The receiver confirms the last frame; the clock stops on its answer.
    auto done = frame::read_control_frame(channel);
    // Without this wait the clock would stop when the last frames are still in socket buffers,
    // before the receiver has opened them.
    auto confirmed = co_await std::move(done);
    if (!confirmed) {
        side.error = "confirmation: " + confirmed.error().to_string();
        co_return side;
    }
    side.transfer_seconds = seconds_since(start);
    co_return side;
}

asio::awaitable<Side> receive_side(frame::FramedChannel& channel,
                                   tcp_transfer::HandshakeContext context, std::uint32_t frames) {
    Side side;
    // The responder handshake takes the initiator's first frame as an argument, so it has to be
    // read here.
    auto first_read = frame::read_frame(channel);
    auto first = co_await std::move(first_read);
    if (!first) {
        side.error = "first frame: " + first.error().to_string();
        co_return side;
    }
    auto handshake =
        tcp_transfer::handshake_as_responder(channel, std::move(*first), std::move(context));
    auto outcome = co_await std::move(handshake);
    if (!outcome) {
        side.error = "responder handshake: " + outcome.error().to_string();
        co_return side;
    }
    auto cipher = file_cipher(outcome->session_key);

    Bytes payload;
    // Room for a full sealed frame up front, so the reads need not grow the buffer inside the
    // timed loop.
    payload.reserve(kSealed);
    const auto start = Clock::now();
    // Both ends must be given the same frame count: there is no end marker, and the confirmation
    // follows the last expected frame.
    for (std::uint32_t i = 0; i < frames; ++i) {
        auto read = frame::read_frame_into(channel, payload);
        auto header = co_await std::move(read);
        if (!header) {
            side.error = "read_frame_into: " + header.error().to_string();
            co_return side;
        }
        auto plain = cipher.open_in_place(payload);
        if (!plain) {
            side.error = "open_in_place failed at frame " + std::to_string(i);
            co_return side;
        }
        auto body = proto::DataBodyView::decode(*plain);
        // Frame 0 must carry index 0, frame 1 index 1 and so on; a gap or a swap ends the run.
        if (!body || body->index != i) {
            side.error = "data body mismatch at frame " + std::to_string(i);
            co_return side;
        }
        // Uses one byte of the opened chunk. The plaintext lies in payload, so it has to be used
        // before the next read overwrites it.
        g_sink = g_sink ^ body->data[body->data.size() - 1];
        ++side.frames;
    }
    side.transfer_seconds = seconds_since(start);
    // The content is not looked at by the sender; the arrival of the frame is the confirmation.
    const Bytes ok = {1};
    auto confirm = frame::write_control_frame(channel, proto::FrameType::Complete, ok);
    auto confirmed = co_await std::move(confirm);
    if (!confirmed) {
        // No early return is needed: the error travels in side with the counts.
        side.error = "confirm: " + confirmed.error().to_string();
    }
    co_return side;
}

// Raw single-core cipher and hash speed over 64 KiB blocks, in MB/s.
void bench_primitives() {
    auto cipher = crypto::AeadKey::create(Bytes(32, 0x42));
    if (!cipher) {
        fail("AeadKey::create");
    }
    // Sized for the chunk plus what sealing adds, since seal_prepared works in place.
    Bytes buf(kChunk + crypto::kSealOverhead, 0x11);
    std::uint32_t counter = 0;
    std::uint64_t blocks = 0;
    auto start = Clock::now();
    // The clock is read once per 64 blocks, or 4 MiB, to keep its cost out of the figure. The run
    // goes a little past one second, so the rate divides by the time really spent.
    while (seconds_since(start) < 1.0) {
        for (int i = 0; i < 64; ++i) {
            // The counter goes on across rounds to keep the nonces distinct; 32 bits would last
            // for 256 TiB of 64 KiB blocks.
            if (!cipher->seal_prepared(proto::control_nonce(counter++), buf, kChunk)) {
                fail("seal_prepared");
            }
        }
        blocks += 64;
    }
    // MB here is 1e6 bytes: 16,000 blocks of 65,536 bytes in one second print as 1048.6.
    std::printf("aes256gcm_seal_64k_mb_per_s=%.1f\n",
                static_cast<double>(blocks * kChunk) / seconds_since(start) / 1e6);

    blocks = 0;
    start = Clock::now();
    while (seconds_since(start) < 1.0) {
        for (int i = 0; i < 64; ++i) {
            // Leaves out the sealing overhead at the end of the buffer, so both figures are for
            // the same block size.
            const auto digest = crypto::sha256(std::span(buf).first(kChunk));
            g_sink = g_sink ^ digest[0];
        }
        blocks += 64;
    }
    std::printf("sha256_64k_mb_per_s=%.1f\n",
                static_cast<double>(blocks * kChunk) / seconds_since(start) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number parses as 0 and is refused below, as is a plain 0.
    const std::uint32_t frames =
        argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 8192;
    if (frames == 0) {
        fail("frame count must be positive");
    }
    // Keeps chattier log lines out of the timed path and away from the key=value output.
    log::set_max_level(log::Level::Warn);

    // Each end on its own thread and event loop, as two devices would be.
    asio::io_context sender_io;
    asio::io_context receiver_io;
    // Port 0 lets the system pick a free one, which the client reads from local_endpoint. The
    // listening socket queues the connection, so connect returns before accept is called and one
    // thread can do both.
    asio::ip::tcp::acceptor acceptor(receiver_io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(sender_io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server = acceptor.accept();
    // Turns off Nagle's algorithm, so small handshake and confirmation frames are not held back to
    // be merged.
    client.set_option(asio::ip::tcp::no_delay(true));
    server.set_option(asio::ip::tcp::no_delay(true));

    frame::FramedChannel sender(std::make_unique<session::TcpStream>(std::move(client)),
                                crypto::random_u64());
    frame::FramedChannel receiver(std::make_unique<session::TcpStream>(std::move(server)),
                                  frame::kFixedSessionId);

    const auto alice = identity(0xA1);
    const auto bob = identity(0xB0);
    // The contexts are crossed: each holds its own identity and the other end's device id and
    // public key as the known peer.
    tcp_transfer::HandshakeContext sender_context;
    sender_context.identity_key = alice;
    sender_context.expected_peer_id = crypto::device_id_from_key(bob->public_key());
    sender_context.recorded_identity_key = bob->public_key();
    tcp_transfer::HandshakeContext receiver_context;
    receiver_context.identity_key = bob;
    receiver_context.expected_peer_id = crypto::device_id_from_key(alice->public_key());
    receiver_context.recorded_identity_key = alice->public_key();

    // co_spawn only queues the coroutine; it starts when its io_context runs. An exception inside
    // is kept in the future and thrown again by get.
    auto sent =
        asio::co_spawn(sender_io, send_side(sender, sender_context, frames), asio::use_future);
    auto received = asio::co_spawn(receiver_io, receive_side(receiver, receiver_context, frames),
                                   asio::use_future);
    // Both loops have to run at the same time, as each end waits for the other's frames. run
    // returns once its coroutine is done, so after the join both results are ready.
    std::thread receiver_thread([&] { receiver_io.run(); });
    sender_io.run();
    receiver_thread.join();

    const Side s = sent.get();
    const Side r = received.get();
    if (!s.error.empty() || !r.error.empty()) {
        // When both ends failed, the sender's error is the one shown.
        fail(s.error.empty() ? r.error : s.error);
    }
    // Chunk data alone: 8192 frames of 65,536 bytes are 536,870,912 bytes, which in 0.5 s makes
    // 1073.7 MB/s.
    const double chunk_bytes = static_cast<double>(frames) * static_cast<double>(kChunk);
    std::printf("frames=%u\n", frames);
    std::printf("frame_payload_bytes=%zu\n", kSealed);
    std::printf("handshake_ms=%.3f\n", s.handshake_seconds * 1e3);
    std::printf("channel_seconds=%.3f\n", s.transfer_seconds);
    std::printf("channel_chunk_mb_per_s=%.1f\n", chunk_bytes / s.transfer_seconds / 1e6);
    // Adds the DataBody header, the sealing overhead and the frame header to each chunk; TCP and
    // IP headers are not counted.
    std::printf("channel_wire_mb_per_s=%.1f\n", static_cast<double>(frames) *
                                                    (kSealed + proto::FrameHeader::kSize) /
                                                    s.transfer_seconds / 1e6);
    std::printf("channel_frames_per_s=%.0f\n", frames / s.transfer_seconds);
    // Runs after the channel is finished and the receiver thread joined, so nothing here competes
    // with it for a core.
    bench_primitives();
    return g_sink == 0xFF ? 0 : 0;
}
