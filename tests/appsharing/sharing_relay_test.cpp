// A relaying end R with channels to A, B and C in one media context, each
// over our SCTP pair: A's screen reaches B and C under ids of R with equal
// grids, viewers' pointer moves and requests reach A, control given to C
// reaches C only, and unanswered info messages and session deletes stop
// after their sendings.
#include "appsharing/sharing_relay.h"

#include <gtest/gtest.h>

#include "appsharing/app_sharing_io.h"

#include <memory>
#include <random>

#include "appsharing/screen_buffer.h"
#include "relay_ui.h"
#include "runtime/debug.h"
#include "sctp_pair.h"
#include "sharing_channel_parts.h"
#include "tests/media/allocation_count.h"

namespace {

int context = 1;

// One party and the relay's channel to it.
struct Link {
    Link(IIoMux* iomux, UAppSharingIoChannelHost* relayHost, const char* name)
        : party(iomux, 0), relayEnd(iomux, 0)
    {
        conn.end = &party;
        relayConn.end = &relayEnd;
        ch = new AppSharingIoChannel(iomux, &host, &conn, nullptr, name, nullptr);
        relayCh = new AppSharingIoChannel(iomux, relayHost, &relayConn, nullptr, "Rita", nullptr);
        ch->Initialize(nullptr, "c", SHARING_CODER_JRFB);
        relayCh->Initialize(&context, "c", SHARING_CODER_JRFB);
        relayCh->Open();
        party.onMessage = [this](const uint8* m, unsigned n) { ch->SctpRecv(m, n); };
        relayEnd.onMessage = [this](const uint8* m, unsigned n) { relayCh->SctpRecv(m, n); };
        party.onAck = [this](uint32 t) { ch->SctpRecvAck(t); };
        relayEnd.onAck = [this](uint32 t) { relayCh->SctpRecvAck(t); };
        host.viewer.send = [this](const uint8* m, unsigned n) { ch->SignalingMessage(m, n); };
    }
    ~Link()
    {
        delete ch;
        delete relayCh;
    }
    void Ui(std::vector<uint8> m) { ch->SignalingMessage(m.data(), unsigned(m.size())); }
    // The viewer's id of the relayed session with bit 7 set, as its answers
    // carry it.
    uint8 Mine() const { return uint8(host.viewer.sessionId ^ 0x80); }
    SctpEnd party, relayEnd;
    Host host;
    Connection conn, relayConn;
    AppSharingIoChannel* ch;
    AppSharingIoChannel* relayCh;
};

// R is either the relay on a stand-in host or a sharing device I/O.
class RelayTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        debug->SetLogging(false);
        iomux = IIoMux::Create(true, 0);
        UAppSharingIoChannelHost* host = &relayHost;
        if (GetParam()) {
            io = new AppSharingIo(iomux, nullptr, nullptr);
            rui.io = io;
            io->Initialize(&rui, nullptr);
            io->AddRemoteContainer(&context, &rui, "c", 7);
            io->SessionNumbers().SetNext(20);
            relay = &io->Relay();
            host = io;
        }
        else {
            relayHost.useViewer = false;
            relayHost.answerOnChannel = true;
            ownRelay = new SharingRelay(iomux, nullptr, &relayHost.numbers, nullptr);
            relayHost.relay = ownRelay;
            relayHost.numbers.SetNext(20);
            relay = ownRelay;
        }
        steps = new Steps(iomux);
        for (const char* n : {"Ann", "Bob", "Carl"}) {
            links.emplace_back(new Link(iomux, host, n));
            if (ownRelay) ownRelay->AddChannel(links.back()->relayCh);
            sctp_connect(*steps, links.back()->party, links.back()->relayEnd);
        }
    }
    void TearDown() override
    {
        links.clear();
        delete ownRelay;
        delete io;
        delete steps;
        delete iomux;
        debug->SetLogging(true);
    }
    void Act(std::function<void()> fn)
    {
        steps->add("act", [fn] {
            fn();
            return true;
        });
    }
    void Share()
    {
        buffer.UpdateAppResolution(1024, 768);
        Act([this] { A().ch->CreateScreenSink(1, 3, "Editor", "notes", &buffer, 2000, 200, "Ann"); });
        std::mt19937 rng(130);
        Act([this, rng]() mutable {
            for (unsigned k = 0; k < 120; k++) {
                ImageUpdate* u = new ImageUpdate;
                u->column = int32(rng() % SHARING_GRID_COLUMNS);
                u->row = int32(rng() % SHARING_GRID_ROWS);
                const ScreenBufferAppBlock* cell = buffer.Cell(unsigned(u->column), unsigned(u->row));
                u->version = int32(cell ? cell->version + 1 : 1);
                u->width = u->height = 64;
                u->length = 30 + rng() % 300;
                u->data = new uint8[u->length];
                for (unsigned i = 0; i < u->length; i++) u->data[i] = uint8(rng());
                buffer.AddImageUpdate(u);
            }
        });
        steps->add("grids", [this] {
            return B().host.viewer.Matches(buffer) && C().host.viewer.Matches(buffer) &&
                   B().host.viewer.creates && C().host.viewer.creates;
        });
    }
    Link& A() { return *links[0]; }
    Link& B() { return *links[1]; }
    Link& C() { return *links[2]; }

    IIoMux* iomux = nullptr;
    Host relayHost;
    SharingRelay* ownRelay = nullptr;
    AppSharingIo* io = nullptr;
    RelayUi rui;
    const SharingRelay* relay = nullptr;
    Steps* steps = nullptr;
    std::vector<std::unique_ptr<Link>> links;
    ScreenBuffer buffer{nullptr};
};

unsigned count_info(const Host& h, uint8 subtype)
{
    unsigned c = 0;
    for (auto& m : h.ui) c += m[0] == SHARING_INFO_MESSAGE && m.size() > 4 && m[4] == subtype;
    return c;
}

}  // namespace

TEST_P(RelayTest, ShareReachesViewersAndInputComesBack)
{
    Share();
    Act([this] {
        B().Ui(mouse_move(B().Mine(), 0, 11, 12));
        B().Ui(info(B().Mine(), 1, SHARING_INFO_REQUEST_CONTROL, {'m', 'e'}));
        B().Ui(info(B().Mine(), 2, SHARING_INFO_ADD_PARTICIPANT, {'B', 'o', 'b', 0}));
        C().Ui(info(C().Mine(), 1, SHARING_INFO_ADD_PARTICIPANT, {'C', 'a', 'r', 'l', 0}));
    });
    steps->add("at A", [this] {
        return A().host.Count(SHARING_MOUSE_MOVE) >= 1 && count_info(A().host, SHARING_INFO_REQUEST_CONTROL) >= 1 &&
               count_info(A().host, SHARING_INFO_ADD_PARTICIPANT) >= 2;
    });
    // A's user gives control to Carl.
    Act([this] {
        const std::string carl = "{\"participant\":\"Carl\"}";
        A().Ui(info(A().host.viewer.sessionId, 7, SHARING_INFO_GIVE_CONTROL_TO, token_payload(0x55, carl)));
    });
    steps->add("at C", [this] { return count_info(C().host, SHARING_INFO_GIVE_CONTROL_TO) == 1; });
    steps->wait(200);
    ASSERT_EQ(steps->run(), "");

    const int idB = relay->ForwardedId(3, A().relayCh, B().relayCh);
    const int idC = relay->ForwardedId(3, A().relayCh, C().relayCh);
    ASSERT_GE(idB, 0);
    ASSERT_GE(idC, 0);
    EXPECT_NE(idB, idC);
    EXPECT_NE(idB, 3);
    EXPECT_EQ(B().ch->RemoteSessionId(B().host.viewer.sessionId), idB);
    EXPECT_EQ(C().ch->RemoteSessionId(C().host.viewer.sessionId), idC);
    EXPECT_EQ(count_info(B().host, SHARING_INFO_GIVE_CONTROL_TO), 0u);
    EXPECT_EQ(B().host.viewer.width, 1024);
    // The mouse move arrived with its coordinates.
    for (auto& m : A().host.ui)
        if (m[0] == SHARING_MOUSE_MOVE) {
            EXPECT_EQ(sharing_get16(&m[6]), 11);
        }
}

TEST_P(RelayTest, RetriesStopAfterTheirSendings)
{
    Share();
    // A's user interface stops answering; B tells its name.
    Act([this] {
        A().host.viewer.mute = true;
        B().Ui(info(B().Mine(), 1, SHARING_INFO_ADD_PARTICIPANT, {'B', 'o', 'b', 0}));
    });
    steps->add("given up", [this] { return relay->Counters().droppedInfo == 1; });
    // B and C never answer Delete_session.
    Act([this] { A().ch->RemoveScreenSink(&buffer); });
    steps->add("deletes given up", [this] {
        return relay->SharingSessions() == 0 && relay->DeletingSessions() == 0 &&
               relay->ForwardingSessions() == 0;
    });
    steps->wait(200);
    ASSERT_EQ(steps->run(), "");
    EXPECT_EQ(count_info(A().host, SHARING_INFO_ADD_PARTICIPANT), SharingRelay::INFO_TRIES);
    EXPECT_EQ(B().host.Count(SHARING_DELETE_SESSION), SharingRelay::DELETE_SENDINGS);
    EXPECT_EQ(C().host.Count(SHARING_DELETE_SESSION), SharingRelay::DELETE_SENDINGS);
    EXPECT_EQ(relay->Counters().abandonedDeletes, 2u);
}

// What a relayed cell allocates at R: the relay keeps each image it relays
// (an image and its bytes) for its viewers' sinks; passing it to R's user
// interface under R's session number, storing it in the screen buffer and
// queueing it for each viewer allocate nothing more.
using RelayAllocations = RelayTest;

TEST_P(RelayAllocations, ARelayedCellAllocatesOnlyTheImageItKeeps)
{
    InstallAllocationCount();
    Share();
    constexpr unsigned CELLS = 40, COLUMN = 7, ROW = 5;
    // A's cells as its sink sends them, newer than any of the shared
    // screen's, made before counting.
    std::vector<std::vector<uint8>> cells;
    std::vector<uint8> pixels(64 * 64 * 4, 0x2c);
    uint8 first = 0;
    Act([&] {
        const ScreenBufferAppBlock* cell = buffer.Cell(COLUMN, ROW);
        first = uint8(cell ? cell->version + 1 : 1);
        for (unsigned k = 0; k < CELLS; k++) {
            std::vector<uint8> m(SHARING_IMAGE_UPDATE_HEADER + pixels.size());
            sharing_write_image_update(m.data(), 3, COLUMN, ROW, uint8(first + k), 0, 0, 0, 64, 64, 0,
                                       pixels.data(), unsigned(pixels.size()));
            cells.push_back(std::move(m));
        }
    });
    unsigned long allocations = 0;
    Act([&] {
        // The first cell warms up what is kept.
        A().relayCh->SctpRecv(cells[0].data(), unsigned(cells[0].size()));
        counted = 0;
        counting = true;
        for (unsigned k = 1; k < CELLS; k++) A().relayCh->SctpRecv(cells[k].data(), unsigned(cells[k].size()));
        counting = false;
        allocations = counted;
    });
    const unsigned key = COLUMN * SHARING_GRID_ROWS + ROW;
    steps->add("the last cell at both viewers", [&] {
        const unsigned last = uint8(first + CELLS - 1);
        return B().host.viewer.grid[key].version == last && C().host.viewer.grid[key].version == last;
    });
    ASSERT_EQ(steps->run(), "");
    EXPECT_EQ(allocations, 2ul * (CELLS - 1)) << "allocations for " << CELLS - 1 << " relayed cells";
    EXPECT_EQ(B().host.viewer.grid[key].updates[0], pixels);
}

// A relayed cell goes to each viewer from the image the relay keeps, each
// viewer's header written in front of it in turn: no viewer's copy of the
// pixels is made, and no viewer gets the other's header.
TEST_P(RelayTest, EachViewerIsSentTheKeptImageUnderItsOwnHeader)
{
    Share();
    constexpr unsigned COLUMN = 9, ROW = 4;
    std::vector<uint8> pixels(64 * 64 * 4);
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = uint8(i * 7 + 3);
    uint8 version = 0;
    Act([&] {
        // A cell newer than any of the shared screen's, as A's sink sends it.
        const ScreenBufferAppBlock* cell = buffer.Cell(COLUMN, ROW);
        version = uint8(cell ? cell->version + 1 : 1);
        std::vector<uint8> m(SHARING_IMAGE_UPDATE_HEADER + pixels.size());
        sharing_write_image_update(m.data(), 3, COLUMN, ROW, version, 0, 0, 0, 64, 64, 0, pixels.data(),
                                   unsigned(pixels.size()));
        A().relayCh->SctpRecv(m.data(), unsigned(m.size()));
    });
    const unsigned key = COLUMN * SHARING_GRID_ROWS + ROW;
    steps->add("the cell at both viewers", [&] {
        return B().host.viewer.grid[key].version == version && C().host.viewer.grid[key].version == version;
    });
    ASSERT_EQ(steps->run(), "");
    EXPECT_EQ(B().host.viewer.grid[key].updates[0], pixels);
    EXPECT_EQ(C().host.viewer.grid[key].updates[0], pixels);

    // R's sendings of the cell, to B and to C: the same bytes from the same
    // place, each under the session number R gave that viewer.
    const int ids[2] = {relay->ForwardedId(3, A().relayCh, B().relayCh),
                        relay->ForwardedId(3, A().relayCh, C().relayCh)};
    const Connection* to[2] = {&B().relayConn, &C().relayConn};
    const uint8* from[2] = {};
    for (int v = 0; v < 2; v++) {
        for (size_t k = 0; k < to[v]->sent.size(); k++) {
            const std::vector<uint8>& s = to[v]->sent[k];
            SharingImageUpdate u;
            if (s[0] != SHARING_IMAGE_UPDATE || !sharing_read_image_update(s.data(), unsigned(s.size()), &u) ||
                u.column != COLUMN || u.row != ROW || u.version != version)
                continue;
            EXPECT_EQ(int(s[1]), ids[v]) << "viewer " << v;
            EXPECT_EQ(std::vector<uint8>(u.data, u.data + u.length), pixels) << "viewer " << v;
            from[v] = to[v]->sentFrom[k];
        }
        ASSERT_NE(from[v], nullptr) << "viewer " << v;
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(from[0], from[1]) << "each viewer was sent a copy of its own";
}

// A cell of several SCTP pieces is kept in the buffer R's association
// joined it in; the relay lets go of what the screen buffer refuses at once
// (a cell outside the grid, a repeat of the newest) and copies what it cannot
// take (a message of one piece). Each viewer gets the newest cell whole,
// and nothing reads a message after it was let go.
TEST_P(RelayTest, RelayedCellsAreKeptInTheStorageTheyWereJoinedIn)
{
    Share();
    constexpr unsigned COLUMN = 11, ROW = 6, WHOLE = 64 * 64 * 4;
    const unsigned key = COLUMN * SHARING_GRID_ROWS + ROW;
    uint8 version = 0;
    unsigned keptBefore = 0;
    auto pixels = [](unsigned length, uint8 seed) {
        std::vector<uint8> p(length);
        for (size_t i = 0; i < p.size(); i++) p[i] = uint8(i * 11 + seed);
        return p;
    };
    auto send = [this](uint8 column, uint8 v, const std::vector<uint8>& p) {
        std::vector<uint8> m(SHARING_IMAGE_UPDATE_HEADER + p.size());
        sharing_write_image_update(m.data(), 3, column, ROW, v, 0, 0, 0, 64, 64, 0, p.data(), unsigned(p.size()));
        A().party.SendMessage(m.data(), unsigned(m.size()), 0);
    };
    // Both viewers show the cell of version `version + step`, these pixels.
    auto atViewers = [&](unsigned step, const std::vector<uint8>& p) {
        steps->add("the cell at both viewers", [this, key, step, &version] {
            const uint8 v = uint8(version + step);
            return B().host.viewer.grid[key].version == v && C().host.viewer.grid[key].version == v;
        });
        Act([this, key, p] {
            EXPECT_EQ(B().host.viewer.grid[key].updates[0], p);
            EXPECT_EQ(C().host.viewer.grid[key].updates[0], p);
        });
    };
    const std::vector<uint8> first = pixels(WHOLE, 1), second = pixels(600, 2);
    Act([&] {
        const ScreenBufferAppBlock* c = buffer.Cell(COLUMN, ROW);
        version = uint8(c ? c->version + 1 : 1);
        keptBefore = relay->Counters().keptAsReceived;
        send(COLUMN, version, first);           // kept
        send(200, version, pixels(WHOLE, 3));   // outside the grid: let go at once
    });
    atViewers(0, first);
    Act([&] {
        send(COLUMN, version, first);                // a repeat of the newest: let go at once
        send(COLUMN, uint8(version + 1), second);    // one piece: copied
    });
    atViewers(1, second);
    ASSERT_EQ(steps->run(), "");
    EXPECT_EQ(relay->Counters().keptAsReceived - keptBefore, 3u);
}

// The device I/O as R: its user interface takes what it is given without
// keeping it, so what is counted is the relay's own.
INSTANTIATE_TEST_SUITE_P(R, RelayAllocations, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return std::string("DeviceIo"); });

INSTANTIATE_TEST_SUITE_P(R, RelayTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& i) {
    return i.param ? std::string("DeviceIo") : std::string("Relay");
});
