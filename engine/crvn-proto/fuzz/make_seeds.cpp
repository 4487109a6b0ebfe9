// Writes the seed corpora of the codec's fuzz targets: a handful of valid
// encodings per decoder. Run once and commit the output:
//   crvn_proto_fuzz_seeds engine/crvn-proto/fuzz/corpus

#include <crvn/proto/bodies.h>
#include <crvn/proto/frame.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace crvn::proto;
namespace fs = std::filesystem;

namespace {

// Creates the directory if needed and replaces an older file of that name, so a rerun overwrites
// its earlier seeds. Binary mode keeps 0x0a bytes from being translated on platforms that do so.
void write(const fs::path& dir, const std::string& name, std::span<const std::uint8_t> bytes) {
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> text(std::string_view s) {
    return {s.begin(), s.end()};
}

// Distinct, repeatable ids without randomness: seed 1 gives bytes 7 to 22, seed 2 starts at 14.
FileId file_id(std::uint8_t seed) {
    FileId id{};
    for (std::size_t i = 0; i < id.size(); ++i) {
        id[i] = static_cast<std::uint8_t>(seed * 7 + i);
    }
    return id;
}

// A byte pattern, not the hash of any data: seed 1 gives 13, 16, 19 and so on.
Digest digest(std::uint8_t seed) {
    Digest d{};
    for (std::size_t i = 0; i < d.size(); ++i) {
        d[i] = static_cast<std::uint8_t>(seed * 13 + i * 3);
    }
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <corpus dir>\n";
        return 2;
    }
    const fs::path root = argv[1];

    struct FrameSeed {
        const char* name;
        std::uint8_t version;
        FrameType type;
        std::uint64_t session;
        std::uint32_t seq;
        std::vector<std::uint8_t> payload;
    };
    const FrameSeed frames[] = {
        {"pairing_ack_v1", 1, FrameType::PairingAck, 0x43520001, 0,
         text("CRVNPA|dev-a|dev-b|K7Q2XM")},
        {"key_exchange", 2, FrameType::KeyExchange, 0x1122334455667788, 0,
         std::vector<std::uint8_t>(64, 0x42)},
        {"data_empty", 2, FrameType::Data, 0x1122334455667788, 7, {}},
        {"error_type", 2, FrameType::Error, 0, 0xffffffff, text("x")},
    };
    for (const auto& f : frames) {
        // The largest payload here is 64 bytes, far below kMaxPayload, so create does not refuse
        // it and the result is dereferenced without a check.
        auto frame = Frame::create(f.version, f.type, 0, f.session, f.seq, 0, f.payload);
        write(root / "frame_header", f.name, frame->encode());
    }

    // 70000 bytes need two chunks of 65536, the second holding 4464.
    FileOfferBody offer{file_id(1), 70000, 2, "report.pdf", "crvn-resume-v1", digest(1)};
    write(root / "file_offer", "resume_tag", *offer.encode());
    offer = {file_id(2), 0, 0, "", "", digest(2)};
    write(root / "file_offer", "empty", *offer.encode());
    // 1 << 30 bytes divide into exactly 16384 chunks. The name has multi-byte characters, so its
    // length field counts more bytes than characters.
    offer = {file_id(3), 1u << 30, 16384, "报告 é.docx", "batch header text", digest(3)};
    write(root / "file_offer", "utf8_name", *offer.encode());

    // Chunk 0 is the lowest bit of byte 0 and chunk 9 is mask 2 of byte 1, so the bytes are 0x01
    // 0x02 and chunks 1 to 8 are missing.
    ChunkBitmap ten = ChunkBitmap::create(10);
    ten.set(0);
    ten.set(9);
    FileAcceptBody accept{file_id(1), true, "crvn-resume-v1", ten};
    write(root / "file_accept", "accepted", *accept.encode());
    // A bitmap of 0 bits still encodes its 4-byte count, which is the smallest blob the decoder
    // takes.
    accept = {file_id(2), false, "", ChunkBitmap()};
    write(root / "file_accept", "declined", *accept.encode());

    DataBody data{file_id(1), 3, digest(4), std::vector<std::uint8_t>(100, 0x5a)};
    write(root / "data_body", "chunk", data.encode());
    data = {file_id(1), 0, digest(5), {}};
    write(root / "data_body", "empty", data.encode());

    const AckBody ack{file_id(1), 9, true};
    write(root / "ack_complete", "ack", ack.encode());
    const CompleteBody complete{file_id(1), digest(6)};
    write(root / "ack_complete", "complete", complete.encode());

    write(root / "chunk_bitmap", "ten", ten.encode());
    write(root / "chunk_bitmap", "zero", ChunkBitmap().encode());
    // Every third bit from 0 to 999 is set: 334 set and 666 clear, in 125 bytes after the count.
    ChunkBitmap big = ChunkBitmap::create(1000);
    for (std::uint32_t i = 0; i < 1000; i += 3) {
        big.set(i);
    }
    write(root / "chunk_bitmap", "thousand", big.encode());
    return 0;
}
