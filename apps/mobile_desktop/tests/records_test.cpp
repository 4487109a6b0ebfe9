/*
 * Feeds small JSON documents to the readers of status, device, transfer and QR records and checks
 * what comes back, then checks the JSON text written for settings and send requests. Bytes go in
 * through b(), and a read gives either a filled record or an EngineError, whose kind failureKind()
 * hands back for comparison. The tests share no state and create no engine object. Where a status
 * lacks its port, the reader gets one from a callback, so the tests also watch when that callback
 * runs.
 */
#include <gtest/gtest.h>

#include "core/engine/engine_error.h"
#include "core/engine/engine_records.h"
#include "core/engine/native_engine.h"

using namespace crvn::ui;

namespace {

// The array ends at the first NUL of the literal, so a document holding a raw NUL would be cut
// short. b("") gives an empty array.
QByteArray b(const char* s) {
    return QByteArray(s);
}
// Port callback for the failure table. Its value is never compared there, because those reads are
// expected to throw.
qint64 port39551() {
    return 39551;
}

// Runs f and returns the kind of the EngineError it throws; an exception of another type passes
// through to the test framework.
template <typename F>
EngineError::Kind failureKind(F f) {
    try {
        f();
    } catch (const EngineError& e) {
        return e.kind();
    }
    // ADD_FAILURE does not leave the function, so a value must still be returned. No row of the
    // table expects State, so that row's comparison fails as well.
    ADD_FAILURE() << "no error raised";
    return EngineError::Kind::State;
}

}  // namespace

TEST(EngineRecords, EmptyStatusTakesEveryDefault) {
    int asked = 0;
    // The callback counts its calls: a missing port must be asked for exactly once.
    const EngineStatus s = EngineStatus::fromJson(b("{}"), [&] {
        ++asked;
        return qint64(39551);
    });
    EXPECT_EQ(s.version, QStringLiteral("unknown"));
    // The two discovery flags default in opposite directions, so setting every absent flag to
    // false would break this.
    EXPECT_TRUE(s.limitedDiscovery);
    EXPECT_FALSE(s.discoveryRunning);
    EXPECT_EQ(s.listenPort, 39551);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(s.localName.isEmpty());
    EXPECT_FALSE(s.hasInboundPairing());
}

TEST(EngineRecords, StatusPortIsTruncatedAndNotAskedForWhenPresent) {
    // The fraction is cut, not rounded: 40000.9 gives 40000, where rounding would give 40001. The
    // callback fails the test if it runs at all, so the default may not be fetched ahead of need.
    // A null text reads as empty.
    const EngineStatus s =
        EngineStatus::fromJson(b(R"({"listenPort":40000.9,"pairingSas":null})"), [] {
            ADD_FAILURE() << "default port asked although the document has one";
            return qint64(0);
        });
    EXPECT_EQ(s.listenPort, 40000);
    EXPECT_TRUE(s.pairingSas.isEmpty());
}

TEST(EngineRecords, WrongTypesAndBadDocumentsFailWhole) {
    struct Case {
        const char* name;
        std::function<void()> read;
        EngineError::Kind kind;
    };
    // Format stands for input that is not JSON at all, such as the empty document; Type stands for
    // valid JSON of the wrong shape, such as [1] where an object is needed. In both device list
    // rows the first element is good and the second is bad, which shows that one bad element fails
    // the whole list instead of being skipped.
    const std::vector<Case> cases{
        {"flag as text",
         [] { EngineStatus::fromJson(b(R"({"discoveryRunning":"true"})"), port39551); },
         EngineError::Kind::Type},
        {"status null text", [] { EngineStatus::fromJson(b(""), port39551); },
         EngineError::Kind::Format},
        {"status not object", [] { EngineStatus::fromJson(b("[1]"), port39551); },
         EngineError::Kind::Type},
        {"device without id", [] { DeviceInfo::listFromJson(b(R"([{"id":"a"},{"name":"b"}])")); },
         EngineError::Kind::Type},
        {"device element not object", [] { DeviceInfo::listFromJson(b(R"([{"id":"a"},3])")); },
         EngineError::Kind::Type},
        {"manual without name", [] { DeviceInfo::manualFromJson(b(R"({"id":"a"})")); },
         EngineError::Kind::Type},
        {"number as text", [] { TransferSnapshot::fromJson(b(R"({"peerName":5})")); },
         EngineError::Kind::Type},
        {"paths not a list", [] { TransferSnapshot::fromJson(b(R"({"sessionPaths":"x"})")); },
         EngineError::Kind::Type},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureKind(c.read), c.kind) << c.name;
}

TEST(EngineRecords, SnapshotPhasesListsAndSessions) {
    // Lists inside a snapshot are read more leniently than a device list: the 3 in sessions is
    // dropped, leaving one session, and the entries of sessionPaths are turned into text, so null
    // becomes "null". Phase names are case sensitive, so "Completed" falls back to idle. Numbers
    // end up whole: 10.7 gives 10 and 1e3 gives 1000.
    const TransferSnapshot t = TransferSnapshot::fromJson(b(
        R"({"phase":"Completed","sessionPaths":["a",7,true,null],"sessions":[3,{"direction":"outbound",
      "phase":"paused","progress":0.5,"bytesDone":10.7}],"pendingOffers":[{"offerId":"o","size":12}],
      "primarySessionId":null,"totalBytes":1e3})"));
    EXPECT_EQ(t.phase, TransferPhase::idle);
    EXPECT_EQ(t.sessionPaths, (QStringList{QStringLiteral("a"), QStringLiteral("7"),
                                           QStringLiteral("true"), QStringLiteral("null")}));
    // ASSERT stops the test here on a wrong size, before the lines below index into the list.
    ASSERT_EQ(t.sessions.size(), 1);
    EXPECT_EQ(t.sessions[0].direction, QStringLiteral("outbound"));
    EXPECT_EQ(t.sessions[0].phase, TransferPhase::paused);
    EXPECT_EQ(t.sessions[0].bytesDone, 10);
    EXPECT_FALSE(t.sessions[0].id.has_value());
    ASSERT_EQ(t.pendingOffers.size(), 1);
    EXPECT_EQ(t.pendingOffers[0].size, 12);
    EXPECT_FALSE(t.primarySessionId.has_value());
    EXPECT_EQ(t.totalBytes, 1000);

    // An unrecognised name would come back as idle and print differently, so the round trip
    // catches a phase missing from either direction.
    for (const char* phase :
         {"preparing", "transferring", "paused", "completed", "failed", "canceled"})
        EXPECT_EQ(toString(parsePhase(QString::fromLatin1(phase))), QString::fromLatin1(phase));
    EXPECT_EQ(parsePhase(std::nullopt), TransferPhase::idle);
}

// A send the engine still holds after a failed attempt is waiting for its
// next one: it reads as preparing, marked as a retry. A failure the engine
// let go of, or one of a receive, is the batch's end.
TEST(EngineRecords, AFailedSendTheEngineStillHoldsReadsAsARetry) {
    // The first row is the one retry: the snapshot failed, and primarySessionId s1 names a listed
    // session that is outbound and failed too. The fourth row breaks just the id match, s2 against
    // s1, and that is enough to make the failure final.
    struct Case {
        const char* name;
        const char* json;
        TransferPhase phase;
        bool retrying;
    } cases[] = {
        {"held send",
         R"({"phase":"failed","primarySessionId":"s1","sessions":[{"id":"s1","direction":"outbound","phase":"failed"}]})",
         TransferPhase::preparing, true},
        {"let go", R"({"phase":"failed","sessions":[]})", TransferPhase::failed, false},
        {"a receive",
         R"({"phase":"failed","sessions":[{"id":"r1","direction":"inbound","phase":"failed"}]})",
         TransferPhase::failed, false},
        {"another session is the primary one",
         R"({"phase":"failed","primarySessionId":"s2","sessions":[{"id":"s1","direction":"outbound","phase":"failed"}]})",
         TransferPhase::failed, false},
        {"a send still running is no retry",
         R"({"phase":"transferring","sessions":[{"id":"s1","direction":"outbound","phase":"transferring"}]})",
         TransferPhase::transferring, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TransferSnapshot t = TransferSnapshot::fromJson(b(c.json));
        EXPECT_EQ(t.phase, c.phase);
        EXPECT_EQ(t.retrying, c.retrying);
    }
}

TEST(EngineRecords, DeviceSourcesFillTheirDefaults) {
    // In a raw string \t reaches the JSON reader as an escape and becomes a tab. The tab then
    // turns into a space, and the underscores and space at the ends go, giving "Big Box". An empty
    // os counts as absent, and a missing suffix becomes "0000".
    const auto list = DeviceInfo::listFromJson(b(
        R"([{"id":"a","name":"__Big\tBox_ ","fingerprint_suffix":"AB12","os":""},{"id":"b","trusted":true}])"));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].name, QStringLiteral("Big Box"));
    EXPECT_EQ(list[0].fingerprintSuffix, QStringLiteral("AB12"));
    EXPECT_FALSE(list[0].os.has_value());
    EXPECT_EQ(list[1].fingerprintSuffix, QStringLiteral("0000"));
    EXPECT_TRUE(list[1].trusted);

    // For this list the document's own flags do not count: trusted comes out true though the entry
    // says false, and remoteTrusted comes out false though it says true.
    const auto trusted = DeviceInfo::trustedListFromJson(
        b(R"([{"id":"t","trusted":false,"remoteTrusted":true,"fingerprintSuffix":"F1"}])"));
    ASSERT_EQ(trusted.size(), 1);
    EXPECT_TRUE(trusted[0].trusted);
    EXPECT_FALSE(trusted[0].remoteTrusted);

    const DeviceInfo manual = DeviceInfo::manualFromJson(b(R"({"id":"m","name":"host:1"})"));
    EXPECT_EQ(manual.via, QStringLiteral("manual"));
}

TEST(EngineRecords, PeerNamesLoseTheirBidiControls) {
    // "\u202Efdp.exe" shows as "exe.pdf"; every other character stays.
    const auto list =
        DeviceInfo::listFromJson(b(R"([{"id":"a","name":"\u202Efdp.exe \u2067x\u2069\u200F"}])"));
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].name, QStringLiteral("fdp.exe x"));
    // The names in a status go through the same stripping as those in a device list.
    const EngineStatus s = EngineStatus::fromJson(
        b(R"({"listenPort":1,"inboundPairingName":"a\u202Eb","inboundOfferPeerName":"\u202Dc"})"),
        [] { return qint64(1); });
    EXPECT_EQ(s.inboundPairingName, QStringLiteral("ab"));
    EXPECT_EQ(s.inboundOfferPeerName, QStringLiteral("c"));
    // U+05D0 is a right-to-left letter, not a control, so it must survive.
    EXPECT_EQ(withoutBidiControls(QStringLiteral("na\u00EFve \u05D0")),
              QStringLiteral("na\u00EFve \u05D0"));
}

TEST(EngineRecords, OfferKeyAndWrittenJson) {
    EngineStatus s;
    s.inboundOfferPeerId = QStringLiteral("P");
    s.inboundOfferName = QStringLiteral("N");
    s.inboundOfferBytes = 1024;
    EXPECT_EQ(s.inboundOfferKey(), QStringLiteral("P:N:1024"));

    // The members are filled by position. Alternating values reveal a swap of two neighbours, and
    // comparing exact bytes fixes the key order and the absence of spaces.
    EXPECT_EQ(ConnectedSettings({true, false, true, false, true}).toCompactJson(),
              b(R"({"update":true,"crash":false,"analytics":true,"nat":false,"relay":true})"));

    const QList<SendFileItem> items{{QStringLiteral("/a \"b\".txt"), QStringLiteral("b.txt")}};
    // No peer and a null peer string must write the same document, with the peerId key left out.
    // Quotes within a path are escaped.
    EXPECT_EQ(NativeEngine::sendRequestJson(items, std::nullopt),
              b(R"({"items":[{"path":"/a \"b\".txt","name":"b.txt"}]})"));
    EXPECT_EQ(NativeEngine::sendRequestJson(items, QString()),
              b(R"({"items":[{"path":"/a \"b\".txt","name":"b.txt"}]})"));
    // An empty item list is still written as [], not omitted.
    EXPECT_EQ(NativeEngine::sendRequestJson({}, QStringLiteral("p1")),
              b(R"({"items":[],"peerId":"p1"})"));
}

TEST(EngineRecords, CrossnetQrResults) {
    // Empty input gives a failed result with E_INTERNAL here, whereas an empty status document
    // throws.
    const auto empty = CrossnetQrExport::fromJson({});
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.error, QStringLiteral("E_INTERNAL"));
    const auto noError = CrossnetQrExport::fromJson(b(R"({"ok":false})"));
    EXPECT_EQ(noError.error, QStringLiteral("E_INTERNAL"));
    // Just the JSON value true counts as success; the number 1 does not, and the error sent with
    // it is kept.
    const auto truthy = CrossnetQrExport::fromJson(b(R"({"ok":1,"error":"E_RELAY"})"));
    EXPECT_FALSE(truthy.ok);
    EXPECT_EQ(truthy.error, QStringLiteral("E_RELAY"));
    const auto ok =
        CrossnetQrExport::fromJson(b(R"({"ok":true,"payload":"CRVN1:x","sessionId":null})"));
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.payload, QStringLiteral("CRVN1:x"));
    EXPECT_FALSE(ok.sessionId.has_value());
}
