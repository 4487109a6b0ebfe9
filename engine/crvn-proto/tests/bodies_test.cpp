/*
 * Pins the wire format of the offer, accept, data, ack and complete bodies. The layout tests build
 * the expected bytes by hand from shared sample values and compare them with encode, then most
 * hand the result to expect_exact_length, which decodes it whole, cut short and with extra bytes.
 * The remaining tests cover length limits, inconsistent length fields, names that are not UTF-8
 * and flag bytes other than 0 and 1.
 */
#include <crvn/proto/bodies.h>
#include <gtest/gtest.h>

#include <functional>

namespace crvn::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes count up from 0xa0, so they differ from one another and a shifted or partial copy
// shows in a comparison.
FileId test_file_id() {
    FileId id;
    for (std::size_t i = 0; i < id.size(); ++i) {
        id[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    return id;
}

// The seeds used here, 0x10, 0x40 and 0x80, give 32-byte runs that overlap neither each other nor
// the file id, so a field written in the wrong place cannot match by chance.
Digest test_digest(std::uint8_t seed) {
    Digest d;
    for (std::size_t i = 0; i < d.size(); ++i) {
        d[i] = static_cast<std::uint8_t>(seed + i);
    }
    return d;
}

void append(Bytes& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Adds the raw text only. The tests push the length field themselves, because its width differs
// between fields.
void append(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

FileOfferBody sample_offer() {
    FileOfferBody o;
    o.file_id = test_file_id();
    o.size = 70000;
    o.chunk_count = 2;
    o.name = "résumé.pdf";
    o.offer_tag = "crvn-resume-v1";
    o.sha256 = test_digest(0x10);
    return o;
}

// Ten bits leave the last bitmap byte partly used, and bits 0 and 9 fall in different bytes, so
// both bit order and byte order are exercised.
FileAcceptBody sample_accept() {
    FileAcceptBody a;
    a.file_id = test_file_id();
    a.accepted = true;
    a.text = "crvn-resume-v1";
    a.bitmap = ChunkBitmap::create(10);
    a.bitmap.set(0);
    a.bitmap.set(9);
    return a;
}

// Every prefix shorter than `wire` fails, `wire` itself decodes to `value`,
// and bytes after it are ignored.
template <typename Body, typename Decode>
void expect_exact_length(const Bytes& wire, const Body& value, Decode decode) {
    // EXPECT rather than ASSERT lets the loop go on, so a failure lists each prefix length that
    // was wrongly accepted.
    for (std::size_t len = 0; len < wire.size(); ++len) {
        EXPECT_FALSE(decode(std::span(wire.data(), len))) << "prefix of " << len << " bytes";
    }
    auto full = decode(std::span(wire));
    // The result is dereferenced next, so an empty one has to stop here. ASSERT returns from this
    // helper only, and the calling test carries on.
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, value);

    Bytes longer = wire;
    longer.insert(longer.end(), {0xde, 0xad, 0xbe, 0xef});
    auto with_trailing = decode(std::span(longer));
    ASSERT_TRUE(with_trailing);
    EXPECT_EQ(*with_trailing, value);
}

// Lengths come just before their text, two bytes wide for the name and one for the tag, while the
// digest has a fixed size and needs none.
TEST(FileOfferBody, ExactLayout) {
    const FileOfferBody o = sample_offer();
    Bytes expected;
    append(expected, o.file_id);
    append(expected, Bytes{0, 0, 0, 0, 0, 0x01, 0x11, 0x70});  // 70000
    append(expected, Bytes{0, 0, 0, 2});
    append(expected, Bytes{0, 12});  // "résumé.pdf" is 12 bytes in UTF-8
    append(expected, o.name);
    expected.push_back(14);
    append(expected, o.offer_tag);
    append(expected, o.sha256);

    auto wire = o.encode();
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, expected);
    // The 63 fixed bytes are 16 for the id, 8 for the size, 4 for the chunk count, 2 and 1 for the
    // two lengths, and 32 for the digest.
    EXPECT_EQ(wire->size(), 63u + 12 + 14);
}

// Empty strings leave only their length fields, and a 255-byte tag fills its one-byte length. The
// sizes count bytes, not characters: the two Chinese characters take 6 bytes, which makes that
// name 11 long.
TEST(FileOfferBody, DecodesOnlyWhenComplete) {
    for (const auto& [name, tag] : {std::pair<std::string, std::string>{"", ""},
                                    {"a.txt", ""},
                                    {"", "crvn-resume-v1"},
                                    {"报告.docx", std::string(255, 't')}}) {
        SCOPED_TRACE(name + "/" + tag);
        FileOfferBody o = sample_offer();
        o.name = name;
        o.offer_tag = tag;
        auto wire = o.encode();
        ASSERT_TRUE(wire);
        EXPECT_EQ(wire->size(), FileOfferBody::kMinSize + name.size() + tag.size());
        expect_exact_length(*wire, o, [](auto b) { return FileOfferBody::decode(b); });
    }
}

// The limits are the largest values the length fields can hold, 65535 in two bytes and 255 in one.
// One byte more makes encode return no value instead of a shortened length.
TEST(FileOfferBody, EncodeLengthLimits) {
    struct Case {
        std::size_t name_len;
        std::size_t tag_len;
        bool ok;
    };
    const Case cases[] = {
        {65535, 255, true},
        {65536, 0, false},
        {0, 256, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name_len << "/" << c.tag_len);
        FileOfferBody o = sample_offer();
        o.name.assign(c.name_len, 'n');
        o.offer_tag.assign(c.tag_len, 't');
        auto wire = o.encode();
        ASSERT_EQ(wire.has_value(), c.ok);
        if (c.ok) {
            auto back = FileOfferBody::decode(*wire);
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, o);
        }
    }
}

// The check belongs to decode: encode must still succeed on these names, which shows that the
// refusal comes from reading the bytes back and not from a failed encode.
TEST(FileOfferBody, RefusesNamesThatAreNotUtf8) {
    const std::string bad_names[] = {
        "\xff",
        "abc\xc3",          // truncated two-byte form
        "\xc0\xaf",         // overlong "/"
        "x\xed\xa0\x80y",   // surrogate
        "\xf4\x90\x80\x80"  // above U+10FFFF
    };
    for (const auto& name : bad_names) {
        FileOfferBody o = sample_offer();
        o.name = name;
        auto wire = o.encode();
        ASSERT_TRUE(wire);
        EXPECT_FALSE(FileOfferBody::decode(*wire)) << testing::PrintToString(name);
    }
}

// The bitmap is nested as a blob with its own length, so two counts stand in a row: 6 bytes of
// blob, then 10 bits. Bit 9 is bit 1 of the second byte, hence 0x02.
TEST(FileAcceptBody, ExactLayout) {
    const FileAcceptBody a = sample_accept();
    Bytes expected;
    append(expected, a.file_id);
    expected.push_back(1);
    expected.push_back(14);
    append(expected, a.text);
    append(expected, Bytes{0, 0, 0, 6});   // blob: 4 + ceil(10 / 8)
    append(expected, Bytes{0, 0, 0, 10});  // bit count
    append(expected, Bytes{0x01, 0x02});   // bits 0 and 9

    auto wire = a.encode();
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, expected);
    expect_exact_length(*wire, a, [](auto b) { return FileAcceptBody::decode(b); });
}

// The bitmap is left at its default of zero bits but still writes its four-byte count. The sum is
// 16 for the id, 1 for the flag, 1 for the text length, 4 for the blob length and 4 for that
// count.
TEST(FileAcceptBody, DeclineWithEmptyBitmapIs26BytesPlusText) {
    FileAcceptBody a;
    a.file_id = test_file_id();
    a.accepted = false;
    a.text = "";
    auto wire = a.encode();
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->size(), FileAcceptBody::kMinSize);
    expect_exact_length(*wire, a, [](auto b) { return FileAcceptBody::decode(b); });
}

TEST(FileAcceptBody, TextLimit) {
    FileAcceptBody a = sample_accept();
    a.text.assign(255, 'x');
    EXPECT_TRUE(a.encode());
    a.text.assign(256, 'x');
    EXPECT_FALSE(a.encode());
}

// id | accepted | T=0 | blob length | blob, followed by `tail` bytes.
Bytes accept_wire(std::uint8_t accepted, std::uint32_t blob_len, const Bytes& blob,
                  std::size_t tail = 0) {
    // blob_len is written as given and not taken from blob.size(), so a test can build a body
    // whose stated length disagrees with its contents.
    Bytes b;
    append(b, test_file_id());
    b.push_back(accepted);
    b.push_back(0);
    append(b, Bytes{static_cast<std::uint8_t>(blob_len >> 24),
                    static_cast<std::uint8_t>(blob_len >> 16),
                    static_cast<std::uint8_t>(blob_len >> 8), static_cast<std::uint8_t>(blob_len)});
    append(b, blob);
    b.insert(b.end(), tail, 0xff);
    return b;
}

// A blob needs at least 4 bytes for the bit count, has to end inside the payload, and must itself
// hold the bytes that count calls for. Surplus is skipped: a count of 8 uses 5 of the 8 blob bytes
// and the last 3 are ignored.
TEST(FileAcceptBody, BlobLengthRules) {
    struct Case {
        const char* what;
        Bytes wire;
        bool ok;
        std::uint32_t bits = 0;
    };
    // The tail bytes in the failing cases make sure the payload does not simply run out, so the
    // blob length itself is what gets refused. With 0xffffffff, adding the 22 bytes before the
    // blob in 32 bits would wrap to 21 and look as if it fits.
    const Case cases[] = {
        {"blob length 3", accept_wire(1, 3, {0, 0, 0}, 8), false},
        {"blob length 0", accept_wire(1, 0, {}, 8), false},
        {"empty bitmap", accept_wire(1, 4, {0, 0, 0, 0}), true, 0},
        {"blob past the payload", accept_wire(1, 6, {0, 0, 0, 10, 0xff}), false},
        {"blob length near 2^32", accept_wire(1, 0xffffffff, {0, 0, 0, 0}, 16), false},
        // The payload holds the byte the bit count needs, but the blob does not.
        {"bit count needs more than the blob", accept_wire(1, 5, {0, 0, 0, 9, 0xff}, 1), false},
        {"blob larger than its bitmap", accept_wire(1, 8, {0, 0, 0, 8, 0x0f, 1, 2, 3}), true, 8},
        {"any non-zero byte accepts", accept_wire(7, 4, {0, 0, 0, 0}), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = FileAcceptBody::decode(c.wire);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_TRUE(r->accepted);
            EXPECT_EQ(r->bitmap.bit_count(), c.bits);
        }
    }
}

TEST(DataBody, ExactLayoutAndZeroCopyForms) {
    DataBody d;
    d.file_id = test_file_id();
    // Four different bytes, so a wrong byte order in the index is visible.
    d.index = 0x01020304;
    d.hash = test_digest(0x40);
    d.data = {9, 8, 7};

    Bytes expected;
    append(expected, d.file_id);
    append(expected, Bytes{1, 2, 3, 4});
    append(expected, d.hash);
    append(expected, Bytes{0, 0, 0, 3});
    append(expected, d.data);

    const Bytes wire = d.encode();
    EXPECT_EQ(wire, expected);
    expect_exact_length(wire, d, [](auto b) { return DataBody::decode(b); });

    // The sender's form: the prefix written into its own buffer.
    Bytes buffer(DataBody::kHeaderSize + d.data.size());
    // Writes just the 56 bytes before the data: id 16, index 4, hash 32 and length 4. The caller
    // puts the chunk bytes behind them, as the copy below does.
    DataBody::encode_header(
        std::span<std::uint8_t, DataBody::kHeaderSize>(buffer.data(), DataBody::kHeaderSize),
        d.file_id, d.index, d.hash, static_cast<std::uint32_t>(d.data.size()));
    std::copy(d.data.begin(), d.data.end(), buffer.begin() + DataBody::kHeaderSize);
    EXPECT_EQ(buffer, wire);

    // The receiver's form: chunk bytes stay in the decoded buffer.
    auto view = DataBodyView::decode(wire);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->file_id, d.file_id);
    EXPECT_EQ(view->index, d.index);
    EXPECT_EQ(view->hash, d.hash);
    // Equal pointers, not just equal bytes, prove that the view borrows from wire. The buffer
    // therefore has to outlive the view.
    EXPECT_EQ(view->data.data(), wire.data() + DataBody::kHeaderSize);
    EXPECT_EQ(view->data.size(), 3u);
}

// Three data bytes are present, so a length of 4 is the smallest that must fail, and 0xffffffff
// would catch a size sum that wraps. The length field starts at 16 + 4 + 32 = 52.
TEST(DataBody, LengthFieldBeyondTheBufferFails) {
    for (const std::uint32_t len : {4u, 65536u, 0xffffffffu}) {
        Bytes wire(DataBody::kHeaderSize + 3, 0);
        wire[52] = static_cast<std::uint8_t>(len >> 24);
        wire[53] = static_cast<std::uint8_t>(len >> 16);
        wire[54] = static_cast<std::uint8_t>(len >> 8);
        wire[55] = static_cast<std::uint8_t>(len);
        EXPECT_FALSE(DataBody::decode(wire)) << len;
        EXPECT_FALSE(DataBodyView::decode(wire)) << len;
    }
}

TEST(AckBody, ExactLayoutAndFlag) {
    AckBody a{test_file_id(), 0x0000ffff, true};
    Bytes expected;
    append(expected, a.file_id);
    append(expected, Bytes{0, 0, 0xff, 0xff, 1});
    const auto wire = a.encode();
    EXPECT_EQ(Bytes(wire.begin(), wire.end()), expected);
    expect_exact_length(Bytes(wire.begin(), wire.end()), a,
                        [](auto b) { return AckBody::decode(b); });

    // Offset 20 is the flag, after the 16-byte id and the 4-byte index. Decoding takes any nonzero
    // byte as true, although encode writes 1.
    for (const std::uint8_t flag : {0, 1, 2, 0xff}) {
        expected[20] = flag;
        auto r = AckBody::decode(expected);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ok, flag != 0) << int(flag);
    }
}

// Both fields have a fixed size, so the body is 16 + 32 = 48 bytes with no length field, and only
// the total size can make decode fail.
TEST(CompleteBody, ExactLayout) {
    CompleteBody c{test_file_id(), test_digest(0x80)};
    Bytes expected;
    append(expected, c.file_id);
    append(expected, c.sha256);
    const auto wire = c.encode();
    EXPECT_EQ(Bytes(wire.begin(), wire.end()), expected);
    expect_exact_length(expected, c, [](auto b) { return CompleteBody::decode(b); });
}

}  // namespace
}  // namespace crvn::proto
