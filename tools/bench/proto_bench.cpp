// Cost of the frame codec on the data path (header encode/decode, the 64 KiB
// Data body with and without copying the chunk, the chunk bitmap of a large
// file, name validation) and of the flushed side-file writes. Prints
// key=value lines; asserts nothing.
#include <crvn/partial_file/partial_file.h>
#include <crvn/proto/bodies.h>
#include <crvn/proto/frame.h>
#include <crvn/proto/utf8.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace crvn::proto;
using Clock = std::chrono::steady_clock;

// Times small operations one after another on one thread and prints a rate for each.
// ops_per_second calls a lambda for at least half a second, and print_ops or print_mbps turns the
// result into a line. The lambdas feed a value from each result into g_sink, so the work cannot be
// dropped as unused. Inputs for the decoders are encoded once, outside the timed code. The file
// writes come last, in a temporary directory that is removed at the end.
constexpr double kMinSeconds = 0.5;

// Volatile accesses must be carried out. The sum is spelled out at each use, since compound
// assignment to a volatile is deprecated in C++20.
volatile std::uint64_t g_sink = 0;

// Runs one untimed batch as a warm-up, then whole batches until min_seconds is reached. The clock
// is read once per batch, which spreads its cost over the calls. At 1 µs per call, 7,813 batches
// of 64 make 500,032 calls in 0.500032 s, or 1,000,000 per second.
template <typename Op>
double ops_per_second(Op op, int batch = 64, double min_seconds = kMinSeconds) {
    for (int i = 0; i < batch; ++i) {
        op();
    }
    long count = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < batch; ++i) {
            op();
        }
        count += batch;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < min_seconds);
    return static_cast<double>(count) / elapsed;
}

void print_ops(const char* name, double ops) {
    std::printf("%s=%.0f\n", name, ops);
}

// MB is 10^6 bytes: 10,000 calls per second on 65,536 bytes print as 655.4.
void print_mbps(const char* name, double ops, std::size_t bytes) {
    std::printf("%s=%.1f\n", name, ops * static_cast<double>(bytes) / 1e6);
}

}  // namespace

int main() {
    // Frame header.
    FrameHeader h;
    h.session_id = 0x1122334455667788;
    h.sequence = 1;
    h.payload_len = 65536 + 56 + 28;
    h.version = 2;
    h.frame_type = FrameType::Data;
    // Taken before the encode loop starts raising h.sequence, so the decoder sees sequence 1 on
    // each call.
    const auto header_bytes = h.encode();
    print_ops("header_encode_per_s", ops_per_second([&] {
                  // Changes the input on every call, so the encoding cannot be computed once and
                  // reused.
                  h.sequence++;
                  g_sink = g_sink + h.encode()[18];
              }));
    print_ops("header_decode_per_s", ops_per_second([&] {
                  auto d = FrameHeader::decode(header_bytes);
                  g_sink = g_sink + d->sequence;
              }));

    // Data body of one full chunk.
    const FileId id{};
    const Digest hash{};
    const std::vector<std::uint8_t> chunk(kChunkSize, 0x5a);
    std::vector<std::uint8_t> buffer(DataBody::kHeaderSize + kChunkSize + 28);
    // Writes only the header at the front of the buffer and leaves the chunk alone, so the figure
    // is in calls and not in MB.
    print_ops("data_encode_header_in_place_per_s", ops_per_second([&] {
                  DataBody::encode_header(std::span<std::uint8_t, DataBody::kHeaderSize>(
                                              buffer.data(), DataBody::kHeaderSize),
                                          id, 7, hash, kChunkSize);
                  g_sink = g_sink + buffer[19];
              }));
    DataBody owned{id, 7, hash, chunk};
    print_mbps("data_encode_owned_mb_s", ops_per_second([&] {
                   auto wire = owned.encode();
                   g_sink = g_sink + wire[100];
               }),
               kChunkSize);
    const auto wire = owned.encode();
    print_ops("data_decode_view_per_s", ops_per_second([&] {
                  auto v = DataBodyView::decode(wire);
                  g_sink = g_sink + v->data.size();
              }));
    print_mbps("data_decode_owned_mb_s", ops_per_second([&] {
                   auto v = DataBody::decode(wire);
                   g_sink = g_sink + v->data.size();
               }),
               kChunkSize);

    // Bitmap of a 64 GiB file (1,048,576 chunks), half held.
    ChunkBitmap bitmap = ChunkBitmap::create(1u << 20);
    // Setting the even indices leaves 524,288 chunks held and as many missing, with no two
    // neighbours alike.
    for (std::uint32_t i = 0; i < (1u << 20); i += 2) {
        bitmap.set(i);
    }
    // Each call covers about a million chunks, so a batch of 4 keeps the warm-up and the overrun
    // short.
    print_ops("bitmap_1m_missing_per_s",
              ops_per_second([&] { g_sink = g_sink + bitmap.missing().size(); }, 4));
    print_ops("bitmap_1m_count_set_per_s",
              ops_per_second([&] { g_sink = g_sink + bitmap.count_set(); }, 4));
    const auto bitmap_wire = bitmap.encode();
    print_ops("bitmap_1m_decode_per_s", ops_per_second(
                                            [&] {
                                                auto b = ChunkBitmap::decode(bitmap_wire);
                                                g_sink = g_sink + b->bit_count();
                                            },
                                            4));

    // Name validation.
    std::string ascii_name(200, 'a');
    std::string cjk_name;
    // 60 repeats of a three-byte sequence make 180 bytes; the rate is per byte, not per character.
    for (int i = 0; i < 60; ++i) {
        cjk_name += "\xe6\x8a\xa5";
    }
    print_mbps("utf8_ascii_mb_s",
               ops_per_second([&] { g_sink = g_sink + is_valid_utf8(ascii_name); }),
               ascii_name.size());
    print_mbps("utf8_cjk_mb_s", ops_per_second([&] { g_sink = g_sink + is_valid_utf8(cjk_name); }),
               cjk_name.size());

    // Flushed writes on the temporary directory's device.
    std::string pattern = (std::filesystem::temp_directory_path() / "crvn-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern must be writable and holds the real
    // directory name afterwards. A failure ends the run here, with the codec figures already
    // printed.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    const std::string store(4096, '{');
    print_ops("write_atomic_4k_per_s", ops_per_second(
                                           [&] {
                                               auto r = crvn::partial_file::write_atomic(
                                                   dir / "store.json", store);
                                               g_sink = g_sink + r.has_value();
                                           },
                                           4));
    const ChunkBitmap file_bitmap = ChunkBitmap::create(16384);  // a 1 GiB file
    print_ops("save_bitmap_1g_file_per_s", ops_per_second(
                                               [&] {
                                                   auto r = crvn::partial_file::save_bitmap(
                                                       dir / "f", file_bitmap);
                                                   g_sink = g_sink + r.has_value();
                                               },
                                               4));
    // With an error_code, remove_all reports a failure there instead of throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
