// The sharing endpoint and container pass messages on unchanged: a message
// sent through one endpoint arrives whole at the other over our SCTP, with
// its tag acknowledged; empty messages and the container's Initialize.
#include "appsharing/sharing_adapters.h"

#include <gtest/gtest.h>

#include "runtime/debug.h"
#include "sctp_pair.h"

namespace {

// The media channel's side of an endpoint, on one SCTP end.
struct Channel : UMediaEndpoint {
    SctpEnd* end = nullptr;
    std::vector<std::vector<uint8>> received;
    std::vector<uint32> sentTags;
    void RtpRecvResult(const uint8*, unsigned, uint32, unsigned, bool) override {}
    void RtpSendResult() override {}
    void RtpSend(const uint8*, unsigned, uint32, unsigned, bool) override {}
    void RtcpSend(const uint8*) override {}
    void SctpRecvResult(const uint8* m, unsigned n) override { received.emplace_back(m, m + n); }
    void SctpRecvAck(uint32) override {}
    void SctpSendResult() override {}
    // The tag is recorded before the check, so sentTags shows what the endpoint asked for even
    // when a null end or zero length keeps the message off the association.
    void SctpSend(const uint8* m, unsigned n, uint32 tag) override
    {
        sentTags.push_back(tag);
        if (end && n) end->SendMessage(m, n, tag);
    }
    uint32 QueryChannelValue() override { return 0; }
    void SendFullIntraRequest(int) override {}
    void EventReceived(uint32, void*) override {}
};

struct Samples : UMediaContainer {
    std::vector<std::vector<uint8>> got;
    void ContainerSample(const uint8* d, unsigned n) override { got.emplace_back(d, d + n); }
};

}  // namespace

TEST(SharingAdapters, MessagesPassWholeOverSctp)
{
    debug->SetLogging(false);
    IIoMux* iomux = IIoMux::Create(true, 0);
    {
        // The inner scope destroys both ends and the steps before iomux is deleted, because
        // ~SctpEnd still calls CancelSetExec on it.
        SctpEnd a(iomux, 0), b(iomux, 0);
        Steps steps(iomux);
        Channel ca, cb;
        // Only ca needs an end, as data flows from a to b; cb just collects what eb passes up.
        ca.end = &a;
        AppSharingEndpoint ea(193, &ca, nullptr), eb(193, &cb, nullptr);
        b.onMessage = [&](const uint8* m, unsigned n) { eb.Recv(m, n, 0, 0, false); };
        std::vector<uint32> acked;
        a.onAck = [&](uint32 tag) { acked.push_back(tag); };
        std::vector<uint8> big(5000);
        // The factor 13 is odd, so the bytes repeat only every 256 positions (index 20 gives 260,
        // stored as 4) and a shifted or swapped piece would normally show.
        for (size_t i = 0; i < big.size(); i++) big[i] = uint8(i * 13);
        sctp_connect(steps, a, b);
        steps.add("send", [&] {
            ea.Send(big.data(), unsigned(big.size()), 77, 0x42040001, 2, true);
            return true;
        });
        // Delivery at b and the acknowledgement at a are separate events, so the loop runs until
        // both have happened.
        steps.add("arrived and acknowledged", [&] { return cb.received.size() == 1 && acked.size() == 1; });
        ASSERT_EQ(steps.run(), "");
        EXPECT_EQ(cb.received[0], big);
        EXPECT_EQ(ca.sentTags, (std::vector<uint32>{0x42040001}));
        EXPECT_EQ(acked, (std::vector<uint32>{0x42040001}));

        const uint8 none = 0;
        // Called directly after the loop has ended; the pointer is valid and only the length is
        // zero, which must still add a second, empty entry.
        eb.Recv(&none, 0, 1, 2, true);
        ASSERT_EQ(cb.received.size(), 2u);
        EXPECT_TRUE(cb.received[1].empty());
    }
    delete iomux;
    debug->SetLogging(true);
}

TEST(SharingAdapters, ContainerForwardsSamples)
{
    Samples s;
    AppSharingContainer c(&s, nullptr);
    const uint8 m[] = {64, 1, 2};
    // The 99 has no counterpart in ContainerSample, which gets only bytes and length.
    c.PutSample(m, 3, 99);
    // Initialize between two samples must neither drop the first nor add one, so the count below
    // stays at two.
    c.Initialize();
    c.PutSample(m, 0, 0);
    ASSERT_EQ(s.got.size(), 2u);
    EXPECT_EQ(s.got[0], std::vector<uint8>(m, m + 3));
    EXPECT_TRUE(s.got[1].empty());
}
