// The clipboard between two ends over our SCTP associations: the largest
// update and one byte more, a 1 MiB file between two folder clipboards
// (also with lost packets), hostile names; and the transport's rules for
// chunks that do not add up.
#include "appsharing/clipboard/folder_clipboard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <string>

#include "runtime/debug.h"
#include "runtime/hash.h"
#include "sctp_pair.h"

namespace {

std::string sha256(const std::vector<uint8>& d)
{
    hash h;
    h.init(HASH_SHA256);
    h.update(d.data(), unsigned(d.size()));
    uint8 out[32];
    h.final(out);
    return std::string(reinterpret_cast<char*>(out), 32);
}

std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> r;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) r.insert(e->d_name);
    if (d) closedir(d);
    return r;
}

std::vector<uint8> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// One end: its association, transport, hub and folder clipboard.
struct End final : UClipboardSender {
    End(IIoMux* iomux, unsigned drop) : sctp(iomux, drop), transport(iomux, this, &hub, nullptr), hub(nullptr)
    {
        hub.AddTransport(&transport);
        sctp.onMessage = [this](const uint8* m, unsigned n) { transport.Recv(m, n); };
    }
    ~End() { hub.RemoveTransport(&transport); }
    void ClipboardSctpSend(const uint8* m, unsigned n, uint32 tag) override
    {
        if (m[0] == SHARING_CLIPBOARD_UPDATE) {
            updateChunks++;
            updateIndexes.insert(m[3]);
        }
        sctp.SendMessage(m, n, tag);
    }
    void Folder(const char* offer, const char* receive)
    {
        folder.reset(new FolderClipboard(&hub, offer, receive));
        hub.SetSource(folder.get());
    }
    SctpEnd sctp;
    ClipboardTransport transport;
    ClipboardHub hub;
    std::unique_ptr<FolderClipboard> folder;
    unsigned updateChunks = 0;
    std::set<uint8> updateIndexes;
};

class ClipboardTest : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override
    {
        debug->SetLogging(false);
        char tmpl[] = "/tmp/ordalis-clipboard-XXXXXX";
        root = mkdtemp(tmpl);
        mkdir((root + "/offer").c_str(), 0700);
        mkdir((root + "/receive").c_str(), 0700);
        iomux = IIoMux::Create(true, 0);
        a = new End(iomux, GetParam());
        b = new End(iomux, GetParam());
        steps = new Steps(iomux);
        a->Folder((root + "/offer").c_str(), nullptr);
        b->Folder(nullptr, (root + "/receive").c_str());
        sctp_connect(*steps, a->sctp, b->sctp);
    }
    void TearDown() override
    {
        delete steps;
        delete a;
        delete b;
        delete iomux;
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        debug->SetLogging(true);
    }

    std::string root;
    IIoMux* iomux = nullptr;
    End* a = nullptr;
    End* b = nullptr;
    Steps* steps = nullptr;
};

}  // namespace

TEST_P(ClipboardTest, LargestUpdateArrivesOneByteMoreIsRefused)
{
    std::vector<uint8> big(ClipboardTransport::MAX_UPDATE), bigger(ClipboardTransport::MAX_UPDATE + 1, 7);
    std::mt19937 rng(5);
    for (uint8& x : big) x = uint8(rng());
    steps->add("send", [&] {
        a->hub.ClipboardUpdate(bigger.data(), unsigned(bigger.size()));
        a->hub.ClipboardUpdate(big.data(), unsigned(big.size()));
        return true;
    });
    steps->add("arrived", [&] { return b->folder->LastUpdate().size() == big.size() && a->transport.Idle(); });
    ASSERT_EQ(steps->run(), "");
    EXPECT_EQ(sha256(b->folder->LastUpdate()), sha256(big));
    EXPECT_EQ(a->transport.Counters().refused, 1u);
    EXPECT_EQ(b->transport.Counters().delivered, 1u);
    EXPECT_EQ(b->transport.Counters().badChunks, 0u);
    // 248 chunks, each repeated only when its answer is late.
    EXPECT_EQ(a->updateIndexes.size(), 248u);
    EXPECT_LT(a->updateChunks, 4u * 248);
}

TEST_P(ClipboardTest, OneMebibyteFileBetweenFolders)
{
    std::vector<uint8> content(1 << 20);
    std::mt19937 rng(6);
    for (uint8& x : content) x = uint8(rng());
    {
        std::ofstream f(root + "/offer/report.bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    }
    steps->add("offer", [&] {
        a->folder->Offer();
        return true;
    });
    steps->add("file complete", [&] { return b->folder->FilesDone() == 1 && a->transport.Idle() && b->transport.Idle(); });
    ASSERT_EQ(steps->run(), "");
    EXPECT_EQ(sha256(read_file(root + "/receive/report.bin")), sha256(content));
    EXPECT_EQ(b->folder->DataRequestsSent(), 4u);
    EXPECT_EQ(b->folder->DataRequestsAnswered(), 4u);
    EXPECT_EQ(b->hub.ClipboardChannel(), &b->transport);
    EXPECT_EQ(a->hub.DeferredRequests(), 0u);
    EXPECT_EQ(a->hub.PendingRequests(), 0u);
}

TEST_P(ClipboardTest, HostileNamesRefused)
{
    const std::string list =
        "{\"files\":[{\"name\":\"../x\",\"size\":3},{\"name\":\"a/b\",\"size\":3},{\"name\":\"..\",\"size\":3},"
        "{\"name\":\"\",\"size\":3},{\"name\":\".\",\"size\":3},{\"name\":\"/etc/x\",\"size\":3},"
        "{\"name\":\"ok\",\"size\":3}]}";
    // Formats first: they tell b where to ask for file data.
    steps->add("formats", [&] {
        const char formats[] = "{}";
        a->hub.ClipboardFileFormats(reinterpret_cast<const uint8*>(formats), 2);
        return true;
    });
    steps->add("formats answered", [&] {
        return b->hub.ClipboardChannel() && a->transport.Idle() && b->transport.Idle() && b->folder->Idle();
    });
    steps->add("list", [&] {
        a->hub.ClipboardFiles(reinterpret_cast<const uint8*>(list.data()), unsigned(list.size()));
        return true;
    });
    // "ok" is asked for; the offering side has no such file and answers
    // with nothing, which ends it.
    steps->add("done", [&] { return b->folder->NamesRefused() == 6 && b->folder->Idle() && b->transport.Idle(); });
    ASSERT_EQ(steps->run(), "");
    EXPECT_EQ(entries(root), (std::set<std::string>{"offer", "receive"}));
    EXPECT_EQ(entries(root + "/receive"), (std::set<std::string>{"ok"}));
    EXPECT_EQ(b->folder->FilesDone(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Drop, ClipboardTest, ::testing::Values(0u, 10u),
                         [](const ::testing::TestParamInfo<unsigned>& i) { return "drop" + std::to_string(i.param); });

namespace {

// The transport alone: what it answers and delivers for hand-made chunks.
struct Loose : UClipboardSender, UClipboardTransport {
    std::vector<std::vector<uint8>> sent, delivered;
    std::vector<unsigned> sizes;
    void ClipboardSctpSend(const uint8* m, unsigned n, uint32) override { sent.emplace_back(m, m + n); }
    void Got(const uint8* b, unsigned n) { delivered.emplace_back(b, b + n); }
    void RxClipboardUpdate(const uint8* b, unsigned n) override { Got(b, n); }
    void RxClipboardFileFormats(ClipboardTransport*, const uint8* b, unsigned n) override { Got(b, n); }
    void RxClipboardFileRequest(const uint8* b, unsigned n) override { Got(b, n); }
    void RxClipboardFiles(const uint8* b, unsigned n) override { Got(b, n); }
    void RxClipboardFileDataRequest(const uint8* b, unsigned n) override { Got(b, n); }
    void RxClipboardFileData(const uint8* b, unsigned n) override { Got(b, n); }
    bool DataRequestsWaiting() override { return false; }
    void ProcessDataRequest() override {}
};

std::vector<uint8> chunk(uint8 type, uint8 flags, uint8 index, uint32 total, uint32 offset, uint32 length,
                         uint8 fill = 1)
{
    std::vector<uint8> m(16 + length, fill);
    m[0] = type;
    m[1] = 0;
    m[2] = flags;
    m[3] = index;
    sharing_put32(&m[4], total);
    sharing_put32(&m[8], offset);
    sharing_put32(&m[12], length);
    return m;
}

}  // namespace

TEST(ClipboardTransportAlone, ChunksThatDoNotAddUpAreDroppedUnanswered)
{
    debug->SetLogging(false);
    IIoMux* iomux = IIoMux::Create(true, 0);
    {
        Loose user;
        ClipboardTransport t(iomux, &user, &user, nullptr);
        struct Case {
            std::vector<uint8> m;
            bool answered;
        } cases[] = {
            {chunk(18, 0xc1, 0, 262145, 0, 1059), false},     // over the update limit
            {chunk(28, 0xc1, 0, 271105, 0, 1059), false},     // over 256 chunks of file data
            {chunk(18, 0x41, 1, 3000, 1059, 1059), true},     // fine
            {chunk(18, 0x01, 2, 3000, 2000, 882), false},     // offset is not index x 1059
            {chunk(18, 0x81, 2, 3000, 2118, 800), false},     // length is not what is left
            {chunk(18, 0x81, 2, 4000, 2118, 882), false},     // another total for the same transfer
            {chunk(18, 0xc2, 0, 10, 0, 10), false},           // new transfer while one is incomplete
            {chunk(20, 0x83, 1, 2000, 1059, 941), true},      // formats without a first chunk: answered only
            {chunk(22, 0x45, 0, 3000, 0, 1059), true},        // a file request's first chunk...
            {chunk(22, 0x85, 2, 3000, 2118, 882), true},      // ...and its last: the middle is missing
            {chunk(20, 0x44, 0, 2000, 0, 1059), true},        // formats, first...
            {chunk(20, 0x84, 1, 2000, 1059, 941), true},      // ...and last: complete
            {{18, 0, 0xc1, 0, 0, 0}, false},                  // short
        };
        for (const Case& c : cases) {
            const size_t before = user.sent.size();
            t.Recv(c.m.data(), unsigned(c.m.size()));
            EXPECT_EQ(user.sent.size() - before, c.answered ? 1u : 0u) << int(c.m[2]) << "/" << int(c.m[3]);
        }
        // Only the file formats completed, zero-terminated one byte past
        // their total; the update and the file request of 3000 bytes each
        // miss chunks and hold no more than their totals.
        ASSERT_EQ(user.delivered.size(), 1u);
        EXPECT_EQ(user.delivered[0].size(), 2001u);
        EXPECT_EQ(user.delivered[0].back(), 0);
        EXPECT_EQ(t.AssemblyBytes(), 6000u);
        EXPECT_EQ(t.Counters().badChunks, 6u);
        EXPECT_EQ(t.Counters().busyChunks, 1u);

        // The answer toggles the session bit and echoes bytes 2 and 3.
        EXPECT_EQ(user.sent[0], (std::vector<uint8>{19, 0x80, 0x41, 1}));

        // A repeat of a completed transfer is answered, not delivered again.
        std::vector<uint8> one = chunk(24, 0xc9, 0, 5, 0, 5);
        t.Recv(one.data(), unsigned(one.size()));
        t.Recv(one.data(), unsigned(one.size()));
        EXPECT_EQ(user.delivered.size(), 2u);
        EXPECT_EQ(user.sent.back(), (std::vector<uint8>{25, 0x80, 0xc9, 0}));
    }
    delete iomux;
    debug->SetLogging(true);
}

TEST(ClipboardTransportAlone, SendingLimitsAndTransferIds)
{
    debug->SetLogging(false);
    IIoMux* iomux = IIoMux::Create(true, 0);
    {
        Loose user;
        ClipboardTransport t(iomux, &user, &user, nullptr);
        std::vector<uint8> data(ClipboardTransport::MAX_FILE_DATA + 1);
        EXPECT_FALSE(t.SendClipboardFileData(data.data(), unsigned(data.size())));
        EXPECT_FALSE(t.SendClipboardFiles(data.data(), 200001));
        EXPECT_FALSE(t.SendClipboardFileFormats(data.data(), 65537));
        EXPECT_TRUE(user.sent.empty());
        // File data of 256 chunks goes out at once, all of it.
        EXPECT_TRUE(t.SendClipboardFileData(data.data(), ClipboardTransport::MAX_FILE_DATA));
        EXPECT_EQ(user.sent.size(), 256u);
        EXPECT_EQ(user.sent.back()[2], 0x80);
        // Two updates with 63 objects of other kinds between them would
        // share a transfer id; the second takes the next one.
        user.sent.clear();
        t.SendClipboardUpdate(data.data(), 10);
        for (int i = 0; i < 63; i++) t.SendClipboardFileRequest(data.data(), 1);
        t.SendClipboardUpdate(data.data(), 10);
        ASSERT_EQ(user.sent.size(), 65u);
        EXPECT_EQ(user.sent[0][0], 18);
        EXPECT_EQ(user.sent[64][0], 18);
        EXPECT_NE(user.sent[0][2] & 0x3f, user.sent[64][2] & 0x3f);
    }
    delete iomux;
    debug->SetLogging(true);
}
