/*
 * Tests the frame header, the frame around it and the control nonce against fixed byte sequences.
 * One golden header, as bytes and as a value, serves the layout tests, and altered copies of it
 * drive the error and type tests. The frame tests then go through create and encode, and check
 * that the header comes first, that it decodes back, and that the payload limit holds.
 */
#include <crvn/proto/frame.h>
#include <gtest/gtest.h>

#include <set>

namespace crvn::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A header with every field distinct, so a swapped offset shows.
const Bytes kGoldenHeader = {
    'C',  'R',  'V',  'N',                           // magic
    0x02,                                            // version
    0x1e,                                            // type Data
    0x7f,                                            // flags
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // session id
    0x11, 0x12, 0x13, 0x14,                          // sequence
    0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,  // reserved
    0x00, 0x00, 0x00, 0x03,                          // payload length
};

// The same header as kGoldenHeader in value form. A change to one has to be made in the other.
FrameHeader golden_header_value() {
    FrameHeader h;
    h.session_id = 0x0102030405060708;
    h.reserved = 0x2122232425262728;
    h.sequence = 0x11121314;
    h.payload_len = 3;
    h.version = 2;
    h.flags = 0x7f;
    h.frame_type = FrameType::Data;
    return h;
}

// Only bytes 4 and 5 change, so the magic and the size stay valid and a decode failure can come
// only from the type.
Bytes header_with(std::uint8_t version, std::uint8_t type) {
    Bytes b = kGoldenHeader;
    b[4] = version;
    b[5] = type;
    return b;
}

TEST(FrameHeader, EncodesAndDecodesTheExactLayout) {
    // Encode and decode are each compared with the fixed bytes. A plain round trip would miss a
    // mistake that both made in the same way.
    const FrameHeader h = golden_header_value();
    const auto encoded = h.encode();
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), kGoldenHeader);

    auto decoded = FrameHeader::decode(kGoldenHeader);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, h);
}

TEST(FrameHeader, DecodeErrorsInOrderWithTheirTexts) {
    Bytes bad_magic = kGoldenHeader;
    bad_magic[3] = 'X';
    Bytes bad_magic_and_type = bad_magic;
    // 6 falls in the gap between 5 and 10, so this input is wrong in two ways and shows which
    // error is reported first.
    bad_magic_and_type[5] = 6;
    // One byte less than a header and all zeros, so it fails on both size and magic.
    const Bytes short_but_wrong(30, 0);

    struct Case {
        const char* what;
        Bytes bytes;
        FrameError error;
        std::string text;
    };
    // The type cases take the lowest byte, a value just after each of two runs of known types, the
    // one after the largest known type, and the highest byte. Comparing the text as well as the
    // error shows that the offending byte appears in decimal.
    const Case cases[] = {
        {"empty", {}, FrameError::buffer_too_short(), "buffer too short"},
        {"30 bytes", Bytes(kGoldenHeader.begin(), kGoldenHeader.end() - 1),
         FrameError::buffer_too_short(), "buffer too short"},
        {"short wins over magic", short_but_wrong, FrameError::buffer_too_short(),
         "buffer too short"},
        {"wrong magic", bad_magic, FrameError::bad_magic(), "bad magic"},
        {"magic wins over type", bad_magic_and_type, FrameError::bad_magic(), "bad magic"},
        {"type 0", header_with(2, 0), FrameError::unknown_frame_type(0), "unknown frame type 0"},
        {"type 6", header_with(2, 6), FrameError::unknown_frame_type(6), "unknown frame type 6"},
        {"type 13", header_with(2, 13), FrameError::unknown_frame_type(13),
         "unknown frame type 13"},
        {"type 51", header_with(2, 51), FrameError::unknown_frame_type(51),
         "unknown frame type 51"},
        {"type 255", header_with(2, 255), FrameError::unknown_frame_type(255),
         "unknown frame type 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = FrameHeader::decode(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

TEST(FrameHeader, AcceptsExactlyTheFourteenTypes) {
    const std::set<int> known = {1, 2, 3, 4, 5, 10, 11, 12, 20, 21, 30, 31, 40, 50};
    // The counter is an int because an eight-bit one would wrap from 255 to 0 and the loop would
    // not end.
    for (int t = 0; t < 256; ++t) {
        auto r = FrameHeader::decode(header_with(2, static_cast<std::uint8_t>(t)));
        EXPECT_EQ(r.has_value(), known.contains(t)) << "type " << t;
        if (r) {
            EXPECT_EQ(static_cast<int>(r->frame_type), t);
        }
    }
}

TEST(FrameHeader, LeavesVersionFlagsReservedAndLengthUnexamined) {
    for (const std::uint8_t version : {0, 1, 2, 3, 255}) {
        Bytes b = header_with(version, 11);
        // Bytes 27 to 30 are the payload length. Decode has to hand the value back as it stands,
        // so code that reads a payload by this length must apply its own limit.
        std::fill(b.begin() + 27, b.begin() + 31, 0xff);  // over the payload limit
        b.push_back(0xaa);                                // trailing bytes ignored
        auto r = FrameHeader::decode(b);
        ASSERT_TRUE(r) << "version " << int(version);
        EXPECT_EQ(r->version, version);
        EXPECT_EQ(r->frame_type, FrameType::PairingAck);
        EXPECT_EQ(r->payload_len, 0xffffffffu);
    }
}

// The limit is inclusive: a payload of 1048576 bytes is accepted and one of 1048577 is refused.
TEST(Frame, PayloadLimit) {
    struct Case {
        std::size_t len;
        bool ok;
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{Frame::kMaxPayload, true},
                         Case{Frame::kMaxPayload + 1, false}}) {
        SCOPED_TRACE(c.len);
        auto f = Frame::create(2, FrameType::Data, 0, 1, 2, 0, Bytes(c.len, 0x5a));
        ASSERT_EQ(f.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(f->payload().size(), c.len);
            EXPECT_EQ(f->header().payload_len, c.len);
        } else {
            EXPECT_EQ(f.error(), FrameError::payload_too_large());
            EXPECT_EQ(f.error().to_string(), "payload too large");
        }
    }
    // The cases above are written in terms of the constant and would still pass if it changed, so
    // its value is pinned separately.
    EXPECT_EQ(Frame::kMaxPayload, 1048576u);
}

TEST(Frame, EncodeIsHeaderThenPayloadAndDecodesBack) {
    // These arguments repeat the golden header's fields, and the three payload bytes match its
    // length of 3, so the golden bytes can serve as the expected prefix.
    auto f = Frame::create(2, FrameType::Data, 0x7f, 0x0102030405060708, 0x11121314,
                           0x2122232425262728, Bytes{0xa, 0xb, 0xc});
    ASSERT_TRUE(f);

    const Bytes wire = f->encode();
    Bytes expected = kGoldenHeader;
    expected.insert(expected.end(), {0xa, 0xb, 0xc});
    EXPECT_EQ(wire, expected);

    // The static encode gives the same 31 bytes that start the full encoding, so the header can be
    // produced without copying the payload.
    const auto head = FrameHeader::encode(*f);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), wire.begin()));

    // The whole frame is passed in, which also shows that decode ignores the payload behind the
    // header.
    auto decoded = FrameHeader::decode(wire);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, f->header());
    EXPECT_EQ(Bytes(wire.begin() + FrameHeader::kSize, wire.end()), f->payload());
}

// The session id 0x43520001 fits in four bytes, so the eight-byte field starts with four zeros
// before 43 52 00 01. Sequence and reserved are zero, and the last byte, 17, is the length of the
// text.
TEST(Frame, PairingAckAsDiscoveryWritesIt) {
    const std::string text = "CRVNPA|a|b|ABC123";
    auto f = Frame::create(1, FrameType::PairingAck, 0, 0x43520001, 0, 0,
                           Bytes(text.begin(), text.end()));
    ASSERT_TRUE(f);
    const Bytes wire = f->encode();
    const Bytes head(wire.begin(), wire.begin() + FrameHeader::kSize);
    const Bytes expected = {'C', 'R', 'V', 'N', 1, 11, 0, 0, 0, 0, 0, 0x43, 0x52, 0,    1, 0,
                            0,   0,   0,   0,   0, 0,  0, 0, 0, 0, 0, 0,    0,    0x00, 17};
    EXPECT_EQ(head, expected);
    EXPECT_EQ(std::string(wire.begin() + FrameHeader::kSize, wire.end()), text);
}

TEST(ControlNonce, CounterThenMagicThenZeros) {
    const std::array<std::uint8_t, 12> expected = {0x01, 0x02, 0x03, 0x04, 'C', 'R',
                                                   'V',  'N',  0,    0,    0,   0};
    EXPECT_EQ(control_nonce(0x01020304), expected);
    // The largest counter is encoded like any other, with its first and last bytes both 0xff.
    const auto last = control_nonce(0xffffffff);
    EXPECT_EQ(last[0], 0xff);
    EXPECT_EQ(last[3], 0xff);
}

}  // namespace
}  // namespace crvn::proto
