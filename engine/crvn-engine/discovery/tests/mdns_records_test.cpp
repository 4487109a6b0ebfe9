/*
 * Checks the pure text helpers behind the mDNS records: instance labels, file names, pull hints,
 * acknowledgement packs and TXT strings. Each is called with literal input and needs no engine or
 * network.
 */
#include <crvn/discovery/mdns.h>
#include <gtest/gtest.h>

namespace crvn::discovery {
namespace {

TEST(ServiceLabel, Table) {
    // Bytes outside ASCII and leading dashes are dropped, and if nothing is left the label is
    // "corvane". The last row is cut to 63 bytes, the longest label DNS allows.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Kitchen PC-1a2b3c4d", "Kitchen-PC-1a2b3c4d"},
        {"\xe5\x8e\xa8\xe6\x88\xbf-1a2b3c4d", "1a2b3c4d"},
        {"-1a2b3c4d", "1a2b3c4d"},
        {"", "corvane"},
        {"---", "corvane"},
        {std::string(80, 'a'), std::string(63, 'a')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(service_label(c.in), c.out) << c.in;
    }
    // Dashes and letters that aren't hex are skipped, and reading stops at eight digits.
    EXPECT_EQ(hex_prefix("1a2b-3c4d-zz5e6f", 8), "1a2b3c4d");
    EXPECT_EQ(hex_prefix("zzzz", 8), "");
}

TEST(PullHint, TextAndParse) {
    EXPECT_EQ(safe_file_name("my report/plan.pdf"), "my_report_plan.pdf");
    EXPECT_EQ(safe_file_name(""), "file");
    EXPECT_EQ(safe_file_name(std::string(60, 'x')), std::string(48, 'x'));
    // The three bytes of one character give a single underscore.
    EXPECT_EQ(safe_file_name("\xe5\x8e\xa8.txt"), "_.txt");
    EXPECT_EQ(pull_hint_text("to", 2, 300, "a b"), "to|2|300|a_b");

    // Only the first three bars separate fields; later ones belong to the name.
    EXPECT_EQ(parse_pull_hint("to|2|300|a|b"), (PullHint{"to", 2, 300, "a|b"}));
    EXPECT_EQ(parse_pull_hint("to|+2|x|n"), (PullHint{"to", 2, 0, "n"}));
    // An unreadable or absent field gets its default: count 1, size 0, name "file".
    EXPECT_EQ(parse_pull_hint("to|bad"), (PullHint{"to", 1, 0, "file"}));
    EXPECT_EQ(parse_pull_hint("to|3|9"), (PullHint{"to", 3, 9, "file"}));
    EXPECT_FALSE(parse_pull_hint("no bar"));
    EXPECT_EQ(parse_ack_pack("peer|123456|x"),
              (std::pair<std::string, std::string>{"peer", "123456|x"}));
}

TEST(Txt, CapsAndParses) {
    // "name=" + value fits 255 bytes, cut at a character boundary.
    std::string name;
    for (int i = 0; i < 100; ++i) {
        name += "\xe5\x8e\xa8";
    }
    const std::string capped = cap_txt_value("name", name);
    EXPECT_LE(capped.size() + 5, kMaxTxtString);
    // Each character takes three bytes, so a remainder would mean one was split. Of the 250 bytes
    // left after "name=", 249 can be used.
    EXPECT_EQ(capped.size() % 3, 0u);
    EXPECT_EQ(cap_txt_value("id", "short"), "short");

    // The first of two equal keys wins, a value runs on past a second equals sign, and a bare key
    // has an empty value, unlike a missing one.
    const auto txt = parse_txt_strings({"id=a", "=nokey", "flag", "id=b", "v=x=y"});
    EXPECT_EQ(txt_value(txt, "id"), "a");
    EXPECT_EQ(txt_value(txt, "flag"), "");
    EXPECT_EQ(txt_value(txt, "v"), "x=y");
    EXPECT_FALSE(txt_value(txt, "missing"));
}

}  // namespace
}  // namespace crvn::discovery
