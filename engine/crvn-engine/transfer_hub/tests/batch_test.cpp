// The pure rules of batches and deliveries: the batch header and its parse,
// the announced count, offer tags, file ids, display names and labels, the
// retry markers, the fallback ports and the clean-end rule.

#include <crvn/crypto/hash.h>
#include <crvn/transfer_hub/batch.h>
#include <crvn/transfer_hub/hub_thread.h>
#include <crvn/transfer_hub/inbound_session.h>
#include <crvn/transfer_hub/io_error_text.h>
#include <crvn/transfer_hub/send_failure.h>
#include <crvn/transfer_hub/send_queue.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace crvn::transfer_hub {
namespace {

// The parser is strict: the exact upper-case prefix, exactly three fields, and digits with at most
// one leading plus sign. Spaces, minus signs and empty fields are refused.
TEST(BatchHeader, ParsesOnlyTheExactForm) {
    struct Case {
        std::string tag;
        std::optional<BatchHeader> expected;
    };
    // 4294967295 and 18446744073709551615 are the largest 32-bit and 64-bit values. They are
    // accepted, and one more in either field gives nullopt instead of wrapping to 0. The explicit
    // length 10 in the last row is nine characters plus the byte 0xff, which is not valid UTF-8.
    const std::vector<Case> cases = {
        {"BATCH|2|100", BatchHeader{2, 100}},
        {"BATCH|+2|+100", BatchHeader{2, 100}},
        {"BATCH|3|1048576", BatchHeader{3, 1048576}},
        {"BATCH|4294967295|18446744073709551615",
         BatchHeader{4294967295u, 18446744073709551615ull}},
        {"BATCH|0|0", BatchHeader{0, 0}},
        {"BATCH|2|", std::nullopt},
        {"BATCH||100", std::nullopt},
        {"BATCH|2|1|0", std::nullopt},
        {"BATCH|4294967296|1", std::nullopt},
        {"BATCH|1|18446744073709551616", std::nullopt},
        {"batch|2|1", std::nullopt},
        {"BATCH|-2|1", std::nullopt},
        {"BATCH|++2|1", std::nullopt},
        {"BATCH|+|1", std::nullopt},
        {"BATCH| 2|1", std::nullopt},
        {"BATCH|2", std::nullopt},
        {"crvn-resume-v1", std::nullopt},
        {"", std::nullopt},
        {std::string("BATCH|2|1\xff", 10), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_batch_header(c.tag), c.expected) << c.tag;
    }
}

// Ties the writer to the parser, so changing the format on one side alone fails here. A total of 0
// has to survive the round trip as well.
TEST(BatchHeader, WrittenFormReadsBack) {
    EXPECT_EQ(batch_header_text(3, 1048576), "BATCH|3|1048576");
    // The outer parentheses are needed because the preprocessor would take the comma inside the
    // braces as a separator between macro arguments.
    EXPECT_EQ(parse_batch_header(batch_header_text(7, 0)), (BatchHeader{7, 0}));
}

// This reader is looser than parse_batch_header: it needs only the prefix and a valid count, and
// the rest may be missing or hold more fields. Its count also reaches the 64-bit maximum, where
// the header parser stops at 32 bits.
TEST(BatchFileCount, ReadsTheSecondField) {
    struct Case {
        std::string tag;
        std::optional<std::uint64_t> expected;
    };
    // In the last row the bad byte comes after a valid count, eight characters plus one making the
    // length 9. The tag is still refused, although other text in that place is accepted, so the
    // whole tag has to be valid UTF-8.
    const std::vector<Case> cases = {
        {"BATCH|3|100", 3},
        {"BATCH|+3", 3},
        {"BATCH|3|anything|else", 3},
        {"BATCH|18446744073709551615|1", 18446744073709551615ull},
        {"BATCH|18446744073709551616|1", std::nullopt},
        {"BATCH||1", std::nullopt},
        {"BATCH|+|1", std::nullopt},
        {"BATCH|-|1", std::nullopt},
        {"BATCH|3x|1", std::nullopt},
        {"BATCH", std::nullopt},
        {"BATCHX|3|1", std::nullopt},
        {"crvn-resume-v1", std::nullopt},
        {std::string("BATCH|3|\xc0", 9), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(batch_file_count(c.tag), c.expected) << c.tag;
    }
}

// The arguments are index, count and total. A lone file at index 0 gets the plain resume tag, and
// with two files only index 0 carries the header.
TEST(BatchOfferTag, HeaderOnlyOnTheFirstOfSeveral) {
    EXPECT_EQ(batch_offer_tag(0, 1, 10), "crvn-resume-v1");
    EXPECT_EQ(batch_offer_tag(0, 2, 10), "BATCH|2|10");
    EXPECT_EQ(batch_offer_tag(1, 2, 10), "crvn-resume-v1");
}

TEST(BatchFileId, IndexThenTagThenZeros) {
    // Four different bytes make a wrong byte order visible: the index is written with its most
    // significant byte first.
    const proto::FileId id = batch_file_id(0x01020304);
    const proto::FileId expected = {1, 2, 3, 4, 'C', 'R', 'V', 'N', 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(id, expected);
    // Ids must differ by index alone, also for index 0, whose four leading bytes are zero.
    EXPECT_NE(batch_file_id(0), batch_file_id(2));
}

// A given name wins over the path, a blank one falls back to the last part of the path, and
// "file.bin" stands in when neither gives a usable name.
TEST(OutboundDisplayName, NameThenPathThenDefault) {
    struct Case {
        std::string path;
        std::string name;
        std::string expected;
    };
    // A given name is also cleaned: a space inside it becomes an underscore, and directories
    // before a backslash are cut off. In the last row the path's file name is not valid UTF-8, so
    // it is dropped whole and not repaired.
    const std::vector<Case> cases = {
        {"/tmp/a.txt", "report.pdf", "report.pdf"},
        {"/tmp/a.txt", "final report.pdf", "final_report.pdf"},
        {"/tmp/a.txt", "..\\..\\x.ini", "x.ini"},
        {"/tmp/a.txt", "  \t", "a.txt"},
        {"/tmp/a.txt", "", "a.txt"},
        {"/tmp/", "", "file.bin"},
        {std::string("/tmp/\xff.bin"), "", "file.bin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outbound_display_name(c.path, c.name), c.expected) << c.path << " / " << c.name;
    }
}

// The one look an attempt takes: every item named, sized where it can be
// read (a folder too, as its record always was), and only regular files in
// the total.
TEST(BatchListing, NamesEveryItemAndTotalsRegularFiles) {
    // The process id in the folder name keeps two test runs at the same time from sharing files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("crvn-listing-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "folder");
    std::ofstream(dir / "a.bin", std::ios::binary) << std::string(5, 'a');
    std::ofstream(dir / "b.bin", std::ios::binary) << std::string(7, 'b');
    // "gone.bin" is deliberately not created, and it stands between items that exist so that a
    // skipped entry would shift the later sizes and be noticed.
    const std::vector<SendFileItem> items = {
        {(dir / "a.bin").string(), "shown.bin"},
        {(dir / "gone.bin").string(), ""},
        {(dir / "folder").string(), ""},
        {(dir / "b.bin").string(), ""},
    };
    const BatchListing listing = list_batch(items);
    // These are ASSERTs because the loop and the index checks below would read past the end of a
    // shorter list.
    ASSERT_EQ(listing.names.size(), items.size());
    ASSERT_EQ(listing.sizes.size(), items.size());
    // Names and sizes run parallel to the items, so index i means the same item in all three,
    // including the missing file.
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(listing.names[i], outbound_display_name(items[i].path, items[i].name));
    }
    EXPECT_EQ(listing.sizes[0], std::optional<std::uint64_t>(5));
    EXPECT_FALSE(listing.sizes[1]);
    // Only the presence of a size is checked, since the size reported for a folder depends on the
    // file system.
    EXPECT_TRUE(listing.sizes[2]);
    EXPECT_EQ(listing.sizes[3], std::optional<std::uint64_t>(7));
    // 5 + 7 = 12: the folder has a size but is not counted, and the missing file adds nothing. The
    // separate total function has to reach the same number.
    EXPECT_EQ(listing.total, 12u);
    EXPECT_EQ(listing.total, batch_total_bytes(items));
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup does not fail the test.
    std::filesystem::remove_all(dir, ec);
}

// An empty list gives the generic word, one file its display name, and several the count followed
// by the first name. The count includes the first file: two items give "2 files".
TEST(BatchLabel, CountsFilesAfterTheFirst) {
    EXPECT_EQ(batch_label({}), "file");
    const std::vector<SendFileItem> one = {{"/x/report.pdf", ""}};
    EXPECT_EQ(batch_label(one), "report.pdf");
    const std::vector<SendFileItem> two = {{"/x/a", "report.pdf"}, {"/x/b", "b"}};
    EXPECT_EQ(batch_label(two), "2 files \u00b7 report.pdf");
}

TEST(HashFileBlocking, DigestOfTheWholeFileOrTheSystemText) {
    const auto dir = std::filesystem::temp_directory_path() / "crvn-h8-hash";
    std::filesystem::create_directories(dir);
    const auto path = dir / "blocks.bin";
    // More than one read block, not a multiple of it.
    std::vector<std::uint8_t> content(kHashReadBlock * 2 + 17);
    for (std::size_t i = 0; i < content.size(); ++i) {
        // 31 is odd, so the pattern runs through all 256 byte values before it repeats; index 9
        // gives 279, which is stored as 23.
        content[i] = static_cast<std::uint8_t>(i * 31);
    }
    // The stream is a temporary, destroyed at the end of this statement, so the data is flushed
    // and the file closed before it is hashed.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    const auto digest = hash_file_blocking(path);
    ASSERT_TRUE(digest);
    // Hashing the file in blocks must give the same digest as hashing the whole buffer in one
    // call.
    EXPECT_EQ(*digest, crypto::sha256(content));

    const auto missing = hash_file_blocking(dir / "missing.bin");
    ASSERT_FALSE(missing);
    // This is the POSIX text for ENOENT, with no path added.
    EXPECT_EQ(missing.error(), "No such file or directory");

    // A pipe with no writer is refused at once rather than waited on.
    const auto fifo = dir / "pipe.bin";
    // The folder name is fixed, so a pipe left by an interrupted run would make mkfifo fail with
    // EEXIST.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until a writer comes, so losing this check would
    // hang the test here and not fail it.
    const auto piped = hash_file_blocking(fifo);
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error(), "not a regular file (a named pipe)");
    const auto folder = hash_file_blocking(dir);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "not a regular file (a folder)");
    std::filesystem::remove_all(dir);
}

// The retry rule goes by the failure's kind; the text each kind is logged
// and stored under stays as it was.
TEST(SendFailure, FinalKindsAndTheirTexts) {
    using tcp_transfer::TransferError;
    using Kind = SendFailure::Kind;
    // Builds the error from a portable errc value in the generic category; other rows use Asio's
    // own values, so both forms reach the same rule.
    const auto io = [](std::errc code) {
        return TransferError::io(session::IoError::from_code(std::make_error_code(code)));
    };
    // "final" is reserved only in certain positions in C++, so it is allowed as a member name.
    struct Case {
        SendFailure failure;
        Kind kind;
        std::string text;
        bool final;
    };
    // The same kind can come by two routes with different texts: of(PeerRejected) says "peer
    // rejected" and a rejected transfer says "rejected", yet both are final. Timeouts, resets, a
    // full disk and missing trust confirmation are not final and may be tried again.
    const std::vector<Case> cases = {
        {SendFailure::of(Kind::PeerRejected), Kind::PeerRejected, "peer rejected", true},
        {SendFailure::of(Kind::Canceled), Kind::Canceled, "canceled", true},
        {SendFailure::of(Kind::RemoteUntrusted), Kind::RemoteUntrusted, "E_REMOTE_UNTRUSTED", true},
        {SendFailure::of(Kind::HoldCanceled), Kind::HoldCanceled, "xfer hold canceled", true},
        {SendFailure::of(Kind::HoldTimeout), Kind::HoldTimeout,
         "xfer hold timeout \u2014 peer did not pull (receiver cannot reach us)", false},
        {SendFailure::hold_unavailable("outbound hold lock"), Kind::HoldUnavailable,
         "outbound hold lock", false},
        {SendFailure::trust_unconfirmed(), Kind::TrustUnconfirmed, "peer trust not confirmed yet",
         false},
        {SendFailure::of(Kind::RebindRequired), Kind::RebindRequired,
         "rebind required: no SAS binding for this peer; re-pair once to upgrade", false},
        // The handshake's own failures, by the transfer error's kind.
        {SendFailure::transfer(TransferError::untrusted()), Kind::Untrusted, "untrusted", true},
        {SendFailure::transfer(TransferError::version_incompatible()), Kind::VersionIncompatible,
         "E_VERSION", true},
        {SendFailure::transfer(TransferError::rejected()), Kind::PeerRejected, "rejected", true},
        {SendFailure::transfer(TransferError::canceled()), Kind::Canceled, "canceled", true},
        {SendFailure::transfer(TransferError::idle_timeout()), Kind::Transfer,
         "idle timeout: peer stopped responding", false},
        {SendFailure::transfer(TransferError::protocol("identity unavailable")), Kind::Transfer,
         "protocol: identity unavailable", false},
        {SendFailure::transfer(TransferError::disk_full()), Kind::Transfer, "disk full", false},
        {SendFailure::transfer(TransferError::io(session::IoError::from_code(asio::error::eof))),
         Kind::Transfer, "early eof", false},
        {SendFailure::transfer(io(std::errc::connection_reset)), Kind::Transfer,
         "connection reset by peer", false},
        // An operation aborted on this device is a cancel, under the
        // platform's text.
        {SendFailure::transfer(io(std::errc::operation_canceled)), Kind::Canceled,
         "Operation canceled", true},
        {SendFailure::transfer(TransferError::session(
             frame::SessionError::io(session::IoError::from_code(asio::error::operation_aborted)))),
         Kind::Canceled, "Operation canceled", true},
        // A file's own failure never ends the batch, whatever words its
        // path holds.
        {SendFailure::local_files("open /home/u/canceled/untrusted.bin: No such file or directory"),
         Kind::LocalFiles, "open /home/u/canceled/untrusted.bin: No such file or directory", false},
        {SendFailure::local_files("all 2 file(s) failed"), Kind::LocalFiles, "all 2 file(s) failed",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.failure.kind(), c.kind);
        EXPECT_EQ(c.failure.text(), c.text);
        // The rule sees only the kind, so two failures of one kind cannot differ in whether they
        // are final.
        EXPECT_EQ(is_final(c.failure.kind()), c.final);
    }
}

// The dial fallback gives up on an address that cannot be reached at all;
// a cancel is an aborted operation. Both by the error's code, whichever
// category Asio reports it in.
TEST(IoErrorRules, UnreachableAndAbortedByCode) {
    struct Case {
        std::error_code code;
        bool unreachable;
        bool aborted;
    };
    // Connection refused and operation canceled each appear twice, once as std::errc and once as
    // Asio's value, and both rows must agree. EHOSTDOWN has no std::errc name and is built from
    // the raw number. A reset, a timeout and an end of file are neither unreachable nor aborted.
    const std::vector<Case> cases = {
        {std::make_error_code(std::errc::connection_refused), true, false},
        {asio::error::connection_refused, true, false},
        {std::make_error_code(std::errc::network_unreachable), true, false},
        {asio::error::host_unreachable, true, false},
        {std::error_code(EHOSTDOWN, std::system_category()), true, false},
        {std::make_error_code(std::errc::connection_reset), false, false},
        {std::make_error_code(std::errc::timed_out), false, false},
        {asio::error::eof, false, false},
        {asio::error::operation_aborted, false, true},
        {std::make_error_code(std::errc::operation_canceled), false, true},
        {std::make_error_code(std::errc::no_such_file_or_directory), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.message());
        const auto error = session::IoError::from_code(c.code);
        EXPECT_EQ(is_unreachable(error), c.unreachable);
        EXPECT_EQ(is_aborted(error), c.aborted);
    }
}

// Of those ends, only one the peer made in order says it meant to end.
TEST(CleanEnd, ConnectionEndsButNotProtocolFaults) {
    using tcp_transfer::TransferError;
    // Shared by bare and session-wrapped rows below, so the wrapping is the only difference
    // between the rows of a pair.
    const auto eof = session::IoError::from_code(asio::error::eof);
    const auto reset =
        session::IoError::from_code(std::make_error_code(std::errc::connection_reset));
    struct Case {
        TransferError error;
        bool clean;
        bool orderly;
    };
    // End of file is both clean and orderly, while a reset is clean but not orderly, and wrapping
    // in a session error changes neither. The protocol error with the text "early eof" is neither,
    // which shows that the rule goes by the kind of error and not by its words.
    const std::vector<Case> cases = {
        {TransferError::io(eof), true, true},
        {TransferError::session(frame::SessionError::io(eof)), true, true},
        {TransferError::session(frame::SessionError::io(reset)), true, false},
        {TransferError::io(reset), true, false},
        {TransferError::protocol("early eof"), false, false},
        {TransferError::protocol("expect offer"), false, false},
        {TransferError::aead(), false, false},
        {TransferError::idle_timeout(), false, false},
    };
    // The error text is printed on failure because the rows carry no name of their own.
    for (const auto& c : cases) {
        EXPECT_EQ(is_clean_end(c.error), c.clean) << c.error.to_string();
        EXPECT_EQ(is_orderly_end(c.error), c.orderly) << c.error.to_string();
    }
}

}  // namespace
}  // namespace crvn::transfer_hub
