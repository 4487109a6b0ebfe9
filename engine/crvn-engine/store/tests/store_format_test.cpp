// Strict reading of the three documents: trailing garbage, missing keys and
// wrong types make a document unreadable; unknown keys are skipped.

#include <crvn/store/peer_cache.h>
#include <crvn/store/task_store.h>
#include <crvn/store/trust_store.h>
#include <gtest/gtest.h>

#include <string>

namespace crvn::store {
namespace {

// One row of a reading table. The loops compare acceptance alone; `what` and the parser's error
// text go into the failure message, and parsed values are checked separately after each loop.
struct Case {
    const char* what;
    std::string text;
    bool ok;
};

// Holds all seven keys, so a case can use it bare as a top-level object, which is refused, or
// inside brackets as a list of one row. An empty identityPubkey and a null revokedAt are both
// accepted here.
const std::string kRow =
    R"({"id":"a","name":"A","fingerprintSuffix":"s1","trustedAt":5,"sasBinding":"x","identityPubkey":"","revokedAt":null})";

// The list is accepted as objects or as positional arrays. Absent sasBinding, identityPubkey and
// revokedAt are fine, but null is refused for the first two. trustedAt must be an unsigned whole
// number: 18446744073709551615 (2^64 - 1) is read, and one more is refused rather than wrapped to
// 0.
TEST(TrustFormat, Reading) {
    // Positional rows take their values in the order of the keys in kRow and may stop early once
    // the required ones are there: four or seven values are accepted, three lack trustedAt, and
    // eight are one too many.
    const Case cases[] = {
        {"full row", "[" + kRow + "]", true},
        {"empty array", "[]", true},
        {"trailing white space", "[" + kRow + "]  \n\t\r\n", true},
        {"leading white space", " \n[]", true},
        {"trailing garbage", "[" + kRow + "]x", false},
        {"second value", "[] []", false},
        {"empty text", "", false},
        {"object at the top", kRow, false},
        {"optional keys absent",
         R"([{"id":"a","name":"A","fingerprintSuffix":"s1","trustedAt":5}])", true},
        {"unknown key skipped",
         R"([{"id":"a","name":"A","fingerprintSuffix":"s1","trustedAt":5,"extra":{"x":[1]}}])",
         true},
        {"missing id", R"([{"name":"A","fingerprintSuffix":"s1","trustedAt":5}])", false},
        {"missing trustedAt", R"([{"id":"a","name":"A","fingerprintSuffix":"s1"}])", false},
        {"trustedAt as text", R"([{"id":"a","name":"A","fingerprintSuffix":"s1","trustedAt":"5"}])",
         false},
        {"trustedAt negative", R"([{"id":"a","name":"A","fingerprintSuffix":"s1","trustedAt":-5}])",
         false},
        {"trustedAt fractional",
         R"([{"id":"a","name":"A","fingerprintSuffix":"s1","trustedAt":5.5}])", false},
        {"trustedAt beyond 64 bits",
         R"([{"id":"a","name":"A","fingerprintSuffix":"s1","trustedAt":18446744073709551616}])",
         false},
        {"trustedAt at the 64-bit limit",
         R"([{"id":"a","name":"A","fingerprintSuffix":"s1","trustedAt":18446744073709551615}])",
         true},
        {"name null", R"([{"id":"a","name":null,"fingerprintSuffix":"s1","trustedAt":5}])", false},
        {"sasBinding null",
         R"([{"id":"a","name":"A","fingerprintSuffix":"s1","trustedAt":5,"sasBinding":null}])",
         false},
        {"identityPubkey null",
         R"([{"id":"a","name":"A","fingerprintSuffix":"s1","trustedAt":5,"identityPubkey":null}])",
         false},
        {"revokedAt as text",
         R"([{"id":"a","name":"A","fingerprintSuffix":"s1","trustedAt":5,"revokedAt":"x"}])",
         false},
        {"row as array", R"([["a","A","s1",5,"x","",7]])", true},
        {"row as short array", R"([["a","A","s1",5]])", true},
        {"row as array without a required value", R"([["a","A","s1"]])", false},
        {"row as long array", R"([["a","A","s1",5,"x","",7,8]])", false},
        {"row as number", "[5]", false},
        {"invalid UTF-8 in a string", "[{\"id\":\"\xff\"}]", false},
        {"comment", "[] // note", false},
    };
    for (const auto& c : cases) {
        const auto parsed = trust_store::parse_records(c.text);
        // error() may be called only on a failed parse, hence the conditional: a text that was
        // accepted by mistake prints just its name.
        EXPECT_EQ(parsed.has_value(), c.ok) << c.what << ": " << (parsed ? "" : parsed.error());
    }

    // Reads the values back, with different text in the two neighbouring strings "x" and "k", so
    // that swapping sasBinding and identityPubkey would show.
    const auto array_row = trust_store::parse_records(R"([["a","A","s1",5,"x","k",7]])");
    ASSERT_TRUE(array_row.has_value());
    EXPECT_EQ((*array_row)[0], (trust_store::TrustRecord{"a", "A", "s1", 5, "x", "k", 7}));
    // Absent optional keys must come out as two empty strings and no revocation time.
    const auto defaults = trust_store::parse_records(
        R"([{"id":"a","name":"A","fingerprintSuffix":"s1","trustedAt":5}])");
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ((*defaults)[0], (trust_store::TrustRecord{"a", "A", "s1", 5, "", "", std::nullopt}));
}

// A valid address on which the good cases are built; the failing cases write out their own with
// one value changed or left out.
const std::string kAddr =
    R"({"peerId":"p","host":"10.0.0.1","port":39551,"kind":"lan","lastOk":5,"okCount":1})";

// Both arguments are pasted in as raw JSON, so a case can pass a number that no integer type here
// would hold. peers("", "4294967296") gives {"version":4294967296,"addrs":[]}. Several addresses
// need their own commas between them.
std::string peers(const std::string& addrs, const std::string& version = "1") {
    return R"({"version":)" + version + R"(,"addrs":[)" + addrs + "]}";
}

// Numbers are checked against the width of their field: port 65536 and okCount 4294967296 are each
// one past the limit. Port 0 is within the width, so reading accepts it. The kind must match
// exactly, capitals included.
TEST(PeerFormat, Reading) {
    const Case cases[] = {
        {"full", peers(kAddr), true},
        {"empty", peers(""), true},
        {"trailing garbage", peers(kAddr) + ",", false},
        {"missing version", R"({"addrs":[]})", false},
        {"missing addrs", R"({"version":1})", false},
        {"version beyond 32 bits", peers("", "4294967296"), false},
        {"kinds srflx and relay",
         peers(R"({"peerId":"p","host":"h","port":1,"kind":"srflx","lastOk":5,"okCount":1},)"
               R"({"peerId":"p","host":"h","port":2,"kind":"relay","lastOk":5,"okCount":1})"),
         true},
        {"unknown kind",
         peers(R"({"peerId":"p","host":"h","port":1,"kind":"host","lastOk":5,"okCount":1})"),
         false},
        {"kind in capitals",
         peers(R"({"peerId":"p","host":"h","port":1,"kind":"LAN","lastOk":5,"okCount":1})"), false},
        {"port 0 is readable",
         peers(R"({"peerId":"p","host":"h","port":0,"kind":"lan","lastOk":5,"okCount":1})"), true},
        {"port beyond 16 bits",
         peers(R"({"peerId":"p","host":"h","port":65536,"kind":"lan","lastOk":5,"okCount":1})"),
         false},
        {"okCount beyond 32 bits",
         peers(
             R"({"peerId":"p","host":"h","port":1,"kind":"lan","lastOk":5,"okCount":4294967296})"),
         false},
        {"missing okCount", peers(R"({"peerId":"p","host":"h","port":1,"kind":"lan","lastOk":5})"),
         false},
        {"unknown key skipped",
         peers(R"({"peerId":"p","host":"h","port":1,"kind":"lan","lastOk":5,"okCount":1,"x":0})"),
         true},
    };
    for (const auto& c : cases) {
        const auto parsed = peer_cache::parse_peer_file(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.what << ": " << (parsed ? "" : parsed.error());
    }
    // A version other than 1 is not a reading error. The number is handed to the caller, who can
    // then tell an incompatible file from a damaged one.
    const auto v2 = peer_cache::parse_peer_file(peers(kAddr, "2"));
    ASSERT_TRUE(v2.has_value());
    EXPECT_EQ(v2->version, 2u);
}

// A file entry with its eight keys present, used by default in task().
const std::string kFile =
    R"({"file_id":"00","name":"n","size":1,"chunk_size":65536,"chunk_count":1,"bitmap":"01","bytes_done":1,"file_state":"done"})";

// `extra` lands directly behind the files array, so it has to bring its own leading comma:
// task("") yields a task without updated_at, which is the missing-key case. `files` is the raw
// inside of the array.
std::string task(const std::string& extra, const std::string& files = kFile) {
    return R"({"id":1,"peer_id":"p","state":"paused","files":[)" + files + "]" + extra + "}";
}

// Wraps the pasted tasks in a version 1 document; an empty body gives an empty table.
std::string tasks(const std::string& body) {
    return R"({"version":1,"tasks":[)" + body + "]}";
}

TEST(TaskFormat, Reading) {
    const Case cases[] = {
        {"full", tasks(task(R"(,"failure":"x","updated_at":5)")), true},
        {"failure null", tasks(task(R"(,"failure":null,"updated_at":5)")), true},
        {"failure absent", tasks(task(R"(,"updated_at":5)")), true},
        {"failure as number", tasks(task(R"(,"failure":1,"updated_at":5)")), false},
        {"updated_at missing", tasks(task("")), false},
        {"state is free text",
         R"({"version":1,"tasks":[{"id":1,"peer_id":"p","state":"done","files":[],"updated_at":5}]})",
         true},
        {"file_state is free text",
         tasks(task(
             R"(,"updated_at":5)",
             R"({"file_id":"00","name":"n","size":1,"chunk_size":1,"chunk_count":1,"bitmap":"","bytes_done":1,"file_state":"??"})")),
         true},
        {"file key missing",
         tasks(task(
             R"(,"updated_at":5)",
             R"({"file_id":"00","name":"n","size":1,"chunk_size":1,"chunk_count":1,"bitmap":"","bytes_done":1})")),
         false},
        {"chunk_count beyond 32 bits",
         tasks(task(
             R"(,"updated_at":5)",
             R"({"file_id":"00","name":"n","size":1,"chunk_size":1,"chunk_count":4294967296,"bitmap":"","bytes_done":1,"file_state":"done"})")),
         false},
        {"task as array", tasks(R"([7,"p","paused",[],null,5])"), true},
        {"file as array", tasks(task(R"(,"updated_at":5)", R"(["00","n",1,1,1,"",1,"done"])")),
         true},
        {"tasks missing", R"({"version":1})", false},
        {"trailing garbage", tasks("") + "]", false},
        {"trailing white space", tasks("") + "\n\n", true},
    };
    for (const auto& c : cases) {
        const auto parsed = task_store::parse_task_file(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.what << ": " << (parsed ? "" : parsed.error());
    }

    // An absent failure must read as no value, not as an empty string.
    const auto absent = task_store::parse_task_file(tasks(task(R"(,"updated_at":5)")));
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->tasks[0].failure.has_value());
    // The two numbers differ, 7 and 5, so an id and updated_at read from each other's position
    // would be noticed.
    const auto array_form = task_store::parse_task_file(tasks(R"([7,"p","paused",[],"why",5])"));
    ASSERT_TRUE(array_form.has_value());
    EXPECT_EQ(array_form->tasks[0].id, 7u);
    // Comparing an optional with text is false when it is empty, so this also proves that a
    // failure was read.
    EXPECT_EQ(array_form->tasks[0].failure, "why");
    EXPECT_EQ(array_form->tasks[0].updated_at, 5u);
}

}  // namespace
}  // namespace crvn::store
