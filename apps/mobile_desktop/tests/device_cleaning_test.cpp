/*
 * Checks the static functions of EngineSession that tidy a list of found devices; no session or
 * engine is made. They build on one another: names are reduced to a key, a key or a fingerprint
 * identifies a device, and that identity decides which entries are this device, which are
 * duplicates and which keep their place from the last list. The inputs are small hand-made lists,
 * and the expected order of ids is part of the result.
 */
#include <gtest/gtest.h>

#include "core/session/engine_session.h"

using namespace crvn::ui;

namespace {

// The default suffix 0000 stands for a fingerprint not yet known; such a device is recognised by
// its name.
DeviceInfo dev(const QString& id, const QString& name, const QString& fp = QStringLiteral("0000"),
               std::optional<QString> os = std::nullopt) {
    DeviceInfo d;
    d.id = id;
    d.name = name;
    d.fingerprintSuffix = fp;
    d.os = os;
    return d;
}

QStringList ids(const QList<DeviceInfo>& list) {
    QStringList out;
    for (const DeviceInfo& d : list)
        out << d.id;
    return out;
}

}  // namespace

TEST(DeviceCleaning, NameKeysAndDisplayNames) {
    // Case, underscores, spaces and outer dashes are evened out, and hex groups at the end go:
    // pc-12345678-abcd becomes pc. DESKTOP-7F3A.local loses only .local and keeps 7f3a, and abcd
    // alone stays, as no name would be left.
    const std::vector<std::pair<QString, QString>> keys{
        {"Office_PC-1a2b", "office-pc"},
        {"Studio-Mac-3c4d5e6f", "studio-mac"},
        {"DESKTOP-7F3A.local", "desktop-7f3a"},
        {"pc-12345678-abcd", "pc"},
        {"-a-b-", "a-b"},
        {"  My  Laptop ", "my-laptop"},
        {"abcd", "abcd"},
        {"", ""},
    };
    for (const auto& [in, out] : keys)
        EXPECT_EQ(EngineSession::normalizeNameKey(in), out) << in.toStdString();
    // The ending goes only after a dot, space or underscore, so Boxlocal is kept, and .local alone
    // stays because nothing would remain.
    const std::vector<std::pair<QString, QString>> names{
        {"Laptop.LOCAL", "Laptop"}, {".local", ".local"},     {" Box local ", "Box"},
        {"Box_Local", "Box"},       {"Boxlocal", "Boxlocal"}, {"Office-PC.local", "Office-PC"},
    };
    for (const auto& [in, out] : names)
        EXPECT_EQ(EngineSession::cleanDisplayName(in), out) << in.toStdString();
}

TEST(DeviceCleaning, PreferredNameAndStableKey) {
    EXPECT_EQ(EngineSession::preferStableName("my laptop", "DESKTOP-7F3A.local"), "my laptop");
    EXPECT_EQ(EngineSession::preferStableName("abc", "xyz"), "abc");  // a tie keeps the old one
    EXPECT_EQ(EngineSession::preferStableName(" ", "new"), "new");
    EXPECT_EQ(EngineSession::preferStableName("old", ""), "old");
    // The name without the hex tail wins even against the older one.
    EXPECT_EQ(EngineSession::preferStableName("box-1a2b", "box"), "box");

    EXPECT_EQ(EngineSession::deviceStableKey(dev("x", "Studio-Mac", "0000")),
              QStringLiteral("name:studio-mac"));
    // Three characters are too few for a fingerprint, so the name is used. The next case has four
    // and counts once trimmed and lowercased.
    EXPECT_EQ(EngineSession::deviceStableKey(dev("x", "Studio-Mac", "ABC")),
              QStringLiteral("name:studio-mac"));
    EXPECT_EQ(EngineSession::deviceStableKey(dev("x", "Studio-Mac", " ABCD ")),
              QStringLiteral("fp:abcd"));
}

TEST(DeviceCleaning, RejectsThisDeviceByIdOrNameKey) {
    const QList<DeviceInfo> list{dev("self", "other"), dev("p1", "My_Box.local"),
                                 dev("p2", "Peer")};
    // The name is compared by key: "my box" and My_Box.local both become my-box.
    EXPECT_EQ(ids(EngineSession::rejectLocalDevices(list, "self", "my box")), QStringList{"p2"});
    // An empty id and name match nothing, so no device is lost while this one's are unknown.
    EXPECT_EQ(ids(EngineSession::rejectLocalDevices(list, "", "")),
              (QStringList{"self", "p1", "p2"}));
}

TEST(DeviceCleaning, StabilizeMergesDuplicatesAndKeepsPlaces) {
    // An empty new list empties the result.
    EXPECT_TRUE(EngineSession::stabilizeDevices({dev("a", "A")}, {}).isEmpty());

    // Same name key, unknown fingerprints: the first stays, its name tidied.
    auto r =
        EngineSession::stabilizeDevices({}, {dev("a", "Office-PC.local"), dev("b", "office_pc")});
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r[0].id, "a");
    EXPECT_EQ(r[0].name, "Office-PC");

    // A fingerprint that becomes known keeps the device in its place.
    r = EngineSession::stabilizeDevices(
        {dev("n", "New"), dev("l", "Laptop")},
        {dev("z", "Zed"), dev("l2", "Laptop", "ABCD", "linux"), dev("n", "New")});
    // The new list came as z, l2, n. Known devices go back to their earlier places and the
    // newcomer follows; l2 takes the place of l because the names match while the old fingerprint
    // was unknown.
    EXPECT_EQ(ids(r), (QStringList{"n", "l2", "z"}));
    EXPECT_EQ(r[1].fingerprintSuffix, "ABCD");
    EXPECT_EQ(EngineSession::deviceStableKey(r[1]), "fp:abcd");

    // Two entries with one fingerprint: the first without history, the later
    // merged into the previous one when there is one.
    const QList<DeviceInfo> twice{dev("x1", "Studio", "BEEF"), dev("x2", "Studio Mac", "BEEF")};
    r = EngineSession::stabilizeDevices({}, twice);
    EXPECT_EQ(ids(r), QStringList{"x1"});
    r = EngineSession::stabilizeDevices({dev("old", "Studio Mac", "BEEF", "macos")}, twice);
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r[0].id, "x2");
    EXPECT_EQ(r[0].name, "Studio Mac");
    EXPECT_EQ(r[0].os, QStringLiteral("macos"));  // the new entry had none
}

TEST(DeviceCleaning, MergeTakesFieldsByTheirRules) {
    DeviceInfo prev = dev("p", "my laptop", "CAFE", "linux");
    prev.via = QStringLiteral("lan");
    // The empty id, the unknown fingerprint and the blank system must each lose to the earlier
    // value, and via is left unset for the same reason. Only the trust flags bring something new.
    DeviceInfo fresh = dev("", "my laptop.local", "0000", " ");
    fresh.trusted = true;
    fresh.remoteTrusted = true;
    const auto r = EngineSession::stabilizeDevices({prev}, {fresh});
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r[0].id, "p");
    EXPECT_EQ(r[0].name, "my laptop");
    EXPECT_EQ(r[0].fingerprintSuffix, "CAFE");
    EXPECT_TRUE(r[0].trusted);
    EXPECT_TRUE(r[0].remoteTrusted);
    EXPECT_EQ(r[0].os, QStringLiteral("linux"));
    EXPECT_EQ(r[0].via, "lan");
}
