// The steps of a media connection that need no network: which ICE servers a
// web app's "iceServers" gives, how the local candidate list is cut before
// it goes to the web app, and what a "ConnectChannel" description and its
// roles read as.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "client/media_connection.h"
#include "runtime/json_io.h"

namespace {

// Feeds small JSON texts and hand-written candidate lists to the connection functions and compares
// what comes back. For JSON, a Parsed object keeps the text, the decoded reader and the id of the
// outermost object together, and that reader and id are what the connection_read functions take.
// For trimming, Add turns one line of text into a candidate, connection_trim_candidates changes
// the list in place, and Labels turns the result back into text, so order and content are checked
// in one comparison. The name tables are checked by direct calls.
struct Parsed {
    explicit Parsed(const std::string& text) : buf(text.begin(), text.end())
    {
        // The range copy above leaves out the terminator. It has to be added before data() is
        // taken, because growing the vector may move its storage.
        buf.push_back(0);
        json.reset(new json_io(buf.data()));
        ok = json->decode();
        // The lookup runs whatever decode() returned, so base can be relied on only when ok is
        // true.
        base = json->get_object(JSON_ID_NONE, nullptr);
    }
    // Declared before json, so it is destroyed after it: the reader never outlives the buffer it
    // was built on.
    std::vector<char> buf;
    std::unique_ptr<json_io> json;
    bool ok = false;
    uint16 base = JSON_ID_NONE;
};

// ------------------------------------------------------------- ICE servers

TEST(MediaConnectionIceServers, ListsFromTheServersUntilBothAreThere)
{
    struct Case {
        const char* name;
        // A std::string rather than a literal pointer, because one row builds its text at run time
        // around a credential of 300 characters.
        std::string servers;
        const char* stun;
        const char* turn;
        const char* usr;
        const char* pwd;
        // Counts "turns:" addresses, which end up in neither list. The third row has one, so it
        // expects 1; its "xstun:" address is ignored without being counted.
        unsigned skipped;
    } cases[] = {
        { "single STUN, then two TURN with credentials; the walk stops there",
          R"([{"urls":"stun:s.example:3478"},
              {"urls":["turn:t1.example:3478","turn:t2.example:3479"],"username":"u","credential":"c"},
              {"urls":"turn:late.example","username":"x","credential":"y"}])",
          "s.example:3478", "t1.example:3478,t2.example:3479", "u", "c", 0 },
        { "a later single STUN replaces the earlier one",
          R"([{"urls":"stun:a"},{"urls":"stun:b"},{"urls":"turn:t","username":"u","credential":"p"}])", "b", "t",
          "u", "p", 0 },
        { "transport parameter removed; turns skipped; prefix only at the start",
          R"([{"urls":["turns:secure.example:5349","xstun:not.example","turn:t.example:3478?transport=udp","stun:s?transport=tcp"],
               "username":"u","credential":"p"}])",
          "s", "t.example:3478", "u", "p", 1 },
        { "credentials of a server that gave no TURN are not taken",
          R"([{"urls":"stun:s","username":"nobody","credential":"nothing"}])", "s", "", "", "", 0 },
        { "an over-long credential drops that server",
          R"([{"urls":"turn:t","username":"u","credential":")" + std::string(300, 'c') + R"("},{"urls":"stun:s"}])",
          "s", "", "", "", 0 },
        { "no more than eight servers are read",
          R"([{"urls":"stun:1"},{"urls":"stun:2"},{"urls":"stun:3"},{"urls":"stun:4"},{"urls":"stun:5"},
              {"urls":"stun:6"},{"urls":"stun:7"},{"urls":"stun:8"},{"urls":"turn:9","username":"u","credential":"p"}])",
          "8", "", "", "", 0 },
    };
    for (const Case& c : cases) {
        Parsed p(R"({"mt":"AllocChannel","iceServers":)" + c.servers + "}");
        ASSERT_TRUE(p.ok) << c.name;
        // Addresses within one server are joined with commas, but a later server's STUN replaces
        // the earlier one: "stun:a" then "stun:b" gives "b", not "a,b". In the last row that
        // replacement runs up to "8", and the TURN server in ninth place is not reached, so turn
        // and its credentials stay empty.
        IceServerLists r = connection_read_ice_servers(p.json.get(), p.base);
        EXPECT_EQ(r.stun, c.stun) << c.name;
        EXPECT_EQ(r.turn, c.turn) << c.name;
        EXPECT_EQ(r.turnUsr, c.usr) << c.name;
        EXPECT_EQ(r.turnPwd, c.pwd) << c.name;
        EXPECT_EQ(r.skippedTls, c.skipped) << c.name;
    }
}

TEST(MediaConnectionIceServers, ListsStayWithinTheirBound)
{
    std::string urls;
    // Eight addresses of 200 equal letters, "aaa..." to "hhh...", so the first letters show which
    // one leads the list. The comma is left out before the first, which keeps the JSON array
    // valid.
    for (int i = 0; i < 8; i++) urls += std::string(i ? "," : "") + "\"stun:" + std::string(200, char('a' + i)) + "\"";
    Parsed p(R"({"iceServers":[{"urls":[)" + urls + "]}]}");
    ASSERT_TRUE(p.ok);
    IceServerLists r = connection_read_ice_servers(p.json.get(), p.base);
    EXPECT_LE(r.stun.size(), CONNECTION_MAX_SERVER_LIST);
    EXPECT_EQ(r.stun.substr(0, 3), "aaa");
    // Four commas mean five of the eight addresses got in: 5 * 200 + 4 = 1004 characters. A sixth
    // with its comma would make 1205.
    EXPECT_EQ(std::count(r.stun.begin(), r.stun.end(), ','), 4);
}

// ---------------------------------------------------------------- trimming

// "H1 10.0.0.1:1000", "S1 198.51.100.1:2000<10.0.0.1:1000" (related
// address), "R1 203.0.113.1:3000<10.0.0.1:1000", "P1" peer-reflexive, "T1"
// host TCP passive. The label is kept as the foundation.
void Add(istd::list<IceCandidate>* list, const std::string& line)
{
    std::istringstream in(line);
    std::string label, where;
    in >> label >> where;
    IceCandidate* c = new IceCandidate;
    // Only the first letter counts. 'L' makes an ordinary host candidate, and what marks it as
    // loopback is its address; a letter not listed here becomes TCP passive like 'T'.
    switch (label[0]) {
    case 'H':
    case 'L': c->type = CANDIDATE_HOST; break;
    case 'S': c->type = CANDIDATE_SRFLX; break;
    case 'R': c->type = CANDIDATE_RELAY; break;
    case 'P': c->type = CANDIDATE_PRFLX; break;
    default: c->type = CANDIDATE_HOST_TCP_PASSIVE; break;
    }
    c->foundation = media_strdup(label.c_str());
    std::string own = where, related;
    // What follows '<' is the related address. Without it, own stays the whole text and the r_
    // fields keep what the constructor gave them.
    size_t lt = where.find('<');
    if (lt != std::string::npos) {
        own = where.substr(0, lt);
        related = where.substr(lt + 1);
    }
    size_t colon = own.find(':');
    c->addr = media_strdup(own.substr(0, colon).c_str());
    c->rtp = (uint16)std::stoi(own.substr(colon + 1));
    c->rtcp = (uint16)(c->rtp + 1);
    if (!related.empty()) {
        colon = related.find(':');
        c->r_addr = media_strdup(related.substr(0, colon).c_str());
        c->r_rtp = (uint16)std::stoi(related.substr(colon + 1));
        c->r_rtcp = (uint16)(c->r_rtp + 1);
    }
    // The list links the object itself, not a copy. The trimming test frees the candidates by
    // deleting front() until there is none, which works because a deleted candidate leaves its
    // list.
    list->push_back(c);
}

// Joins the foundations in list order with single spaces; an empty list gives an empty text.
std::string Labels(istd::list<IceCandidate>* list)
{
    std::string out;
    for (IceCandidate* c = list->front(); c; c = c->goNext()) out += std::string(out.empty() ? "" : " ") + c->foundation;
    return out;
}

// Both ends are included: Hosts(1, 12) makes twelve. Host i has the address 10.0.0.i and port
// 1000, which is what the related addresses in the cases below must match.
std::vector<std::string> Hosts(int from, int to)
{
    std::vector<std::string> v;
    for (int i = from; i <= to; i++) v.push_back("H" + std::to_string(i) + " 10.0.0." + std::to_string(i) + ":1000");
    return v;
}

// In the relay case twelve candidates go in. R1's related address is that of H1, and S1 shares it,
// so H1 S1 R1 come first; S2 follows with its host H2, and H3 to H7 fill up to ten. S3 and H8 are
// dropped.
TEST(MediaConnectionTrimming, CutsToTenInTheOrderOfTheSteps)
{
    // Takes a by value so that it can append b and return the result. Nesting the calls puts a
    // candidate in the middle of the hosts.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::vector<std::string> in;
        const char* out;
    } cases[] = {
        { "twelve hosts: the first ten", Hosts(1, 12), "H1 H2 H3 H4 H5 H6 H7 H8 H9 H10" },
        { "eleven with one on loopback: ten remain, no cut",
          with(Hosts(1, 5), with({ "L 127.0.0.1:1000" }, Hosts(6, 10))), "H1 H2 H3 H4 H5 H6 H7 H8 H9 H10" },
        { "ten and nothing to do", Hosts(1, 10), "H1 H2 H3 H4 H5 H6 H7 H8 H9 H10" },
        { "relay with its relatives, one more server-reflexive with its host, then hosts",
          with(Hosts(1, 8), { "S1 198.51.100.1:2000<10.0.0.1:1000", "S2 198.51.100.2:2000<10.0.0.2:1000",
                              "S3 198.51.100.3:2000<10.0.0.3:1000", "R1 203.0.113.1:3000<10.0.0.1:1000" }),
          "H1 S1 R1 H2 S2 H3 H4 H5 H6 H7" },
        // Three server-reflexive candidates share the relay's base: no more
        // of them are taken, so the cap holds.
        { "more than two server-reflexive with the relay: no further ones",
          with({ "H1 10.0.0.1:1000", "Sa 198.51.100.1:2000<10.0.0.1:1000", "Sb 198.51.100.9:2000<10.0.0.1:1000",
                 "Sc 198.51.100.8:2000<10.0.0.1:1000", "R1 203.0.113.1:3000<10.0.0.1:1000" },
               with(Hosts(2, 5), { "S2 198.51.100.2:2000<10.0.0.2:1000", "S3 198.51.100.3:2000<10.0.0.3:1000",
                                   "S4 198.51.100.4:2000<10.0.0.4:1000", "S5 198.51.100.5:2000<10.0.0.5:1000" })),
          "H1 Sa Sb Sc R1 H2 H3 H4 H5" },
        { "peer-reflexive and TCP before hosts",
          with(Hosts(1, 10), { "T1 10.0.0.1:9", "P1 198.51.100.7:4000<10.0.0.1:1000" }),
          "T1 P1 H1 H2 H3 H4 H5 H6 H7 H8" },
        { "server-reflexive without a matching host",
          with(Hosts(1, 10), { "S9 198.51.100.9:2000<10.9.9.9:1000" }), "S9 H1 H2 H3 H4 H5 H6 H7 H8 H9" },
    };
    for (const Case& c : cases) {
        istd::list<IceCandidate> list;
        for (const std::string& s : c.in) Add(&list, s);
        // The cap is not always filled: in the case with three server-reflexive candidates on the
        // relay's base, thirteen go in and nine remain, five around the relay plus H2 to H5. S2 to
        // S5 stay out although one place is free.
        connection_trim_candidates(&list);
        EXPECT_EQ(Labels(&list), c.out) << c.name;
        while (IceCandidate* k = list.front()) delete k;
    }
}

// ------------------------------------------------------------ descriptions

TEST(MediaConnectionRemote, CodecsAndCandidatesWithinBounds)
{
    std::string ch;
    // These follow the five elements written out below, hence the leading comma. Of the 25 in
    // total sixteen are read, so eleven of these count; with G722, VP8 and OPUS_WB that makes the
    // 14 expected.
    for (int i = 0; i < 20; i++) ch += R"(,{"coder":"G711A","addr":"192.0.2.1","port":)" + std::to_string(4000 + i) + "}";
    Parsed p(R"({"mt":"ConnectChannel","channels":{"audio_rtcp_mux":true,"ch":[
        {"coder":"G722"},{"coder":"VP8"},{"coder":"NOPE","addr":"192.0.2.9","port":1},
        {"coder":"G711_u","pt":0,"addr":"192.0.2.2","port":70000},
        {"coder":"OPUS_WB","pt":111,"addr":"192.0.2.3","port":5004,"mc_addr":"239.1.1.1","mc_port":6000})" +
             ch + R"(],
        "audio_ice":{"usr":"ab","pwd":"cdef","fingerprint":"AA:BB","candidate":[
          {"type":"HOST","addr":"192.0.2.3","rtp":5004,"foundation":"0"},
          {"type":"NOSUCH","addr":"192.0.2.4","rtp":5004},
          {"type":"RELAY-TCP-SO","addr":"192.0.2.5","rtp":5006,"r_addr":"192.0.2.3","r_rtp":5004},
          {"type":"SRFLX","addr":"192.0.2.6","rtp":0},
          {"type":"SRFLX","addr":"192.0.2.7","rtp":"5008"}]}}})");
    ASSERT_TRUE(p.ok);
    // The caller owns the returned description, so the test holds it in a unique_ptr.
    std::unique_ptr<MediaConfig> remote(connection_read_remote(p.json.get(), p.base, MEDIA_KIND_AUDIO));
    ASSERT_TRUE(remote);
    std::vector<std::string> codecs;
    for (Codec* c = remote->codecs.front(); c; c = c->goNext())
        codecs.push_back(std::to_string(c->coder) + "/" + std::to_string(c->pt));
    // Sixteen elements are read; the unknown coder and the bad port drop
    // their elements; missing payload types take the coder's default.
    ASSERT_EQ(codecs.size(), 14u);
    // Each text is coder number and payload type. G722, VP8 and G711A name no payload type, so 9,
    // 107 and 8 are defaults, while 111 was given. VP8 stays in although audio was asked for.
    EXPECT_EQ(codecs[0], "22/9");
    EXPECT_EQ(codecs[1], "129/107");
    EXPECT_EQ(codecs[2], "26/111");
    EXPECT_EQ(codecs[3], "1/8");
    EXPECT_STREQ(remote->addr, "192.0.2.3");
    EXPECT_EQ(remote->port, 5004);
    EXPECT_STREQ(remote->mcAddr, "239.1.1.1");
    EXPECT_EQ(remote->mcPort, 6000);
    ASSERT_TRUE(remote->ice);
    // This flag stands beside "audio_ice" in the message, not inside it, yet it ends up in the ice
    // part of the description.
    EXPECT_EQ(remote->ice->rtcpMux, 1);
    std::vector<std::string> candidates;
    for (IceCandidate* c = remote->ice->candidates.front(); c; c = c->goNext())
        candidates.push_back(std::string(c->addr) + "/" + std::to_string(c->type));
    // Two of five remain. An unknown type, an rtp port of 0 and a port written as a string each
    // drop their own candidate, and reading goes on with the next.
    EXPECT_EQ(candidates, (std::vector<std::string>{ "192.0.2.3/0", "192.0.2.5/12" }));

    Parsed none(R"({"mt":"ConnectChannel","role":"controlling"})");
    // Without "channels" the result is null rather than an empty description, so callers have to
    // test for it.
    EXPECT_EQ(connection_read_remote(none.json.get(), none.base, MEDIA_KIND_AUDIO), nullptr);
}

// "remoteIceRole" speaks of the peer and is taken as it is, while "role" is inverted:
// "controlling" there means the remote does not control. "remoteIceRole" without "remoteDtlsRole"
// fails, but an unknown DTLS role is accepted and reads as SETUP_ROLE_NONE.
TEST(MediaConnectionRemote, RolesDecideWhoControlsIceAndTheDtlsRole)
{
    struct Case {
        const char* members;
        bool ok;
        bool remoteControls;
        uint32 dtls;
    } cases[] = {
        { R"("remoteIceRole":"controlling","remoteDtlsRole":"active")", true, true, SETUP_ROLE_ACTIVE },
        { R"("remoteIceRole":"controlled","remoteDtlsRole":"passive")", true, false, SETUP_ROLE_PASSIVE },
        { R"("remoteIceRole":"controlled","remoteDtlsRole":"bogus")", true, false, SETUP_ROLE_NONE },
        { R"("role":"controlling")", true, false, SETUP_ROLE_NONE },
        { R"("role":"controlled")", true, true, SETUP_ROLE_NONE },
        { R"("remoteIceRole":"controlling")", false, false, SETUP_ROLE_NONE },
        { R"("other":1)", false, false, SETUP_ROLE_NONE },
    };
    for (const Case& c : cases) {
        Parsed p(std::string("{") + c.members + "}");
        ASSERT_TRUE(p.ok) << c.members;
        bool remoteControls = false;
        uint32 dtls = SETUP_ROLE_NONE;
        EXPECT_EQ(connection_read_roles(p.json.get(), p.base, &remoteControls, &dtls), c.ok) << c.members;
        // After a failure the outputs are not compared, so the last two values in those rows are
        // mere fillers.
        if (!c.ok) continue;
        EXPECT_EQ(remoteControls, c.remoteControls) << c.members;
        EXPECT_EQ(dtls, c.dtls) << c.members;
    }
}

TEST(MediaConnectionNames, CodersReadByEitherNameAndWrittenByTheSecond)
{
    EXPECT_EQ(connection_coder_from_name("G711A"), 1u);
    EXPECT_EQ(connection_coder_from_name("G711_A"), 1u);
    EXPECT_EQ(connection_coder_from_name("JRFB2"), 193u);
    // JRFB2 is found by the lookup above but not by this one, which accepts first names alone. 0
    // stands for no such coder, and it has no name either.
    EXPECT_EQ(connection_coder_from_first_name("JRFB2"), 0u);
    EXPECT_EQ(connection_coder_from_first_name("OPUS_WB"), 0u);
    EXPECT_STREQ(connection_coder_name(26), "OPUS_WB");
    EXPECT_STREQ(connection_coder_name(194), "VIDEO_CODER");
    EXPECT_EQ(connection_coder_name(0), nullptr);
    EXPECT_EQ(connection_type_from_name("LocalVideoStream"), CONNECTION_LOCAL_VIDEO_STREAM);
    // An unknown type name is not an error: it reads as CONNECTION_REMOTE_RTP. In the other
    // direction an unknown number gives a fixed text, not null.
    EXPECT_EQ(connection_type_from_name("whatever"), CONNECTION_REMOTE_RTP);
    EXPECT_STREQ(connection_type_name(9), "UnknownConnectionType");
    // Peer-reflexive candidates have no name to be written with, so the result must be checked for
    // null before it is used as text.
    EXPECT_EQ(connection_candidate_type_name(CANDIDATE_PRFLX), nullptr);
}

}  // namespace
