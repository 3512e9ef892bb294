// The clipboard hub's pacing of file-data requests and its choice of
// channels, with two transports whose messages are written down and
// answered by hand.
#include "appsharing/clipboard/clipboard_hub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/debug.h"

namespace {

struct Wire : UClipboardSender {
    std::vector<std::vector<uint8>> sent;
    void ClipboardSctpSend(const uint8* m, unsigned n, uint32) override { sent.emplace_back(m, m + n); }
    // Answers every chunk of this type sent so far.
    void AnswerAll(ClipboardTransport& t, uint8 type)
    {
        std::vector<std::vector<uint8>> chunks;
        for (auto& m : sent)
            if (m[0] == type) chunks.push_back(m);
        for (auto& m : chunks) {
            const uint8 answer[] = {uint8(type + 1), 0x80, m[2], m[3]};
            t.Recv(answer, 4);
        }
    }
    unsigned Count(uint8 type) const
    {
        unsigned n = 0;
        for (auto& m : sent) n += m[0] == type;
        return n;
    }
};

struct Source : IClipboardSource {
    std::vector<std::string> requests;
    void RemoteClipboardUpdate(const uint8*, unsigned, int) override {}
    void RemoteClipboardFileFormats(const uint8*, unsigned) override {}
    void RemoteClipboardFileRequest(const uint8*, unsigned) override {}
    void RemoteClipboardFiles(const uint8*, unsigned) override {}
    void RemoteClipboardFileDataRequest(const uint8* b, unsigned n) override
    {
        requests.emplace_back(reinterpret_cast<const char*>(b), n);
    }
    void RemoteClipboardFileData(const uint8*, unsigned) override {}
};

// A data request as it arrives complete from a channel.
void request(ClipboardHub& hub, const std::string& json)
{
    hub.RxClipboardFileDataRequest(reinterpret_cast<const uint8*>(json.data()), unsigned(json.size()));
}

std::string fresh(unsigned index, unsigned long long offset, unsigned size)
{
    return "{\"index\":" + std::to_string(index) + ",\"fileOffset\":" + std::to_string(offset) +
           ",\"sizeRequested\":" + std::to_string(size) + "}" + std::string(1, '\0');
}

class ClipboardHubTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        debug->SetLogging(false);
        iomux = IIoMux::Create(true, 0);
        ta = new ClipboardTransport(iomux, &wa, &hub, nullptr);
        tb = new ClipboardTransport(iomux, &wb, &hub, nullptr);
        hub.SetSource(&source);
        hub.AddTransport(ta);
        hub.AddTransport(tb);
    }
    void TearDown() override
    {
        hub.RemoveTransport(ta);
        hub.RemoveTransport(tb);
        delete ta;
        delete tb;
        delete iomux;
        debug->SetLogging(true);
    }
    IIoMux* iomux = nullptr;
    ClipboardHub hub{nullptr};
    Wire wa, wb;
    ClipboardTransport* ta = nullptr;
    ClipboardTransport* tb = nullptr;
    Source source;
};

}  // namespace

TEST_F(ClipboardHubTest, DataRequestsPacedBehindQueuedData)
{
    const std::string first = "{ \"index\": 0, \"fileOffset\": 0, \"sizeRequested\": 1000 }";
    request(hub, first);
    ASSERT_EQ(source.requests, std::vector<std::string>{first});   // byte for byte
    request(hub, first);
    EXPECT_EQ(source.requests.size(), 1u);   // already processed

    // The answer's data waits in both channels: two new requests wait too,
    // a repeat of one of them is not kept twice.
    const uint8 data[3000] = {};
    hub.ClipboardFileData(data, sizeof(data));
    request(hub, fresh(0, 1000, 1000));
    request(hub, fresh(1, 0, 500));
    request(hub, fresh(1, 0, 500));
    EXPECT_EQ(source.requests.size(), 1u);
    EXPECT_EQ(hub.DeferredRequests(), 2u);
    EXPECT_EQ(hub.PendingRequests(), 2u);

    // Each channel whose file data drained asks for the next waiting
    // request, which goes out as freshly written JSON.
    wa.AnswerAll(*ta, SHARING_CLIPBOARD_FILE_DATA);
    EXPECT_EQ(source.requests.size(), 2u);
    EXPECT_EQ(source.requests.back(), fresh(0, 1000, 1000));
    EXPECT_EQ(hub.DeferredRequests(), 1u);
    wb.AnswerAll(*tb, SHARING_CLIPBOARD_FILE_DATA);
    EXPECT_EQ(source.requests.size(), 3u);
    EXPECT_EQ(source.requests.back(), fresh(1, 0, 500));
    EXPECT_EQ(hub.DeferredRequests(), 0u);
    EXPECT_EQ(hub.PendingRequests(), 0u);
}

TEST_F(ClipboardHubTest, OversizedRequestsAndForgottenRepeats)
{
    // More than one file-data object can carry is asked for as the most it
    // can.
    request(hub, fresh(2, 0, 1000000));
    ASSERT_EQ(source.requests.size(), 1u);
    EXPECT_EQ(source.requests[0], fresh(2, 0, 271104));

    // A new file list starts new copies: the same piece is served again.
    request(hub, fresh(2, 0, 271104));
    EXPECT_EQ(source.requests.size(), 1u);
    const char list[] = "{\"files\":[]}";
    hub.ClipboardFiles(reinterpret_cast<const uint8*>(list), sizeof(list) - 1);
    request(hub, fresh(2, 0, 271104));
    EXPECT_EQ(source.requests.size(), 2u);

    // So does a new channel after the last one went.
    hub.RemoveTransport(ta);
    hub.RemoveTransport(tb);
    hub.AddTransport(ta);
    request(hub, fresh(2, 0, 271104));
    EXPECT_EQ(source.requests.size(), 3u);

    // Not JSON: dropped.
    request(hub, "{index");
    EXPECT_EQ(source.requests.size(), 3u);
}

TEST_F(ClipboardHubTest, ChannelsOfTheClipboard)
{
    const uint8 text[] = "hello";
    hub.ClipboardUpdate(text, 5);
    EXPECT_EQ(wa.Count(SHARING_CLIPBOARD_UPDATE), 1u);
    EXPECT_EQ(wb.Count(SHARING_CLIPBOARD_UPDATE), 1u);

    // No file formats seen yet: a file request goes nowhere.
    hub.ClipboardFileRequest(text, 5);
    EXPECT_EQ(wa.Count(SHARING_CLIPBOARD_FILE_REQUEST) + wb.Count(SHARING_CLIPBOARD_FILE_REQUEST), 0u);

    hub.RxClipboardFileFormats(ta, text, 6);
    hub.RxClipboardFileFormats(tb, text, 6);
    hub.ClipboardFileRequest(text, 5);
    EXPECT_EQ(wa.Count(SHARING_CLIPBOARD_FILE_REQUEST), 0u);
    EXPECT_EQ(wb.Count(SHARING_CLIPBOARD_FILE_REQUEST), 1u);

    hub.RemoveTransport(tb);
    EXPECT_EQ(hub.ClipboardChannel(), nullptr);
    hub.ClipboardFileDataRequest(text, 5);
    EXPECT_EQ(wb.Count(SHARING_CLIPBOARD_FILE_DATA_REQUEST), 0u);
    hub.AddTransport(tb);
}
