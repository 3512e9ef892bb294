// The ringer app's parts that no web app reaches: the remote-client reports
// (nothing calls them in this system yet), the refresh, the lifetime of a
// listing's request context, and the ringing modes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/app_client_ringer.h"
#include "deviceio/client_media_config.h"
#include "runtime/iomux.h"

namespace {

// A platform ringer that writes down the queries.
class CountingRinger : public IRinger {
public:
    std::vector<void*> deviceQueries;
    void Initialize(URinger* u) override { user = u; }
    void QueryDevices(void* context) override { deviceQueries.push_back(context); }
    unsigned GetDeviceCount() override { return 0; }
    const char* GetDeviceName(unsigned) override { return nullptr; }
    int GetDeviceType(unsigned) override { return 0; }
    unsigned GetDeviceCapabilities(unsigned) override { return 0; }
    const char* GetDeviceDisplayName(unsigned) override { return nullptr; }
    void QueryRingtones(void*) override {}
    unsigned GetRingtoneCount() override { return 0; }
    const char* GetRingtoneTitle(unsigned) override { return nullptr; }
    const char* GetRingtoneIdent(unsigned) override { return nullptr; }
    void PlayRingtone(const char*, int, const char*) override {}
    void StopRingtone(const char*) override {}
    void QueryTones(void*) override {}
    unsigned GetToneCount() override { return 0; }
    const char* GetToneTitle(unsigned) override { return nullptr; }
    const char* GetToneIdent(unsigned) override { return nullptr; }
    void PlayTone(const char*, int, const char*) override {}
    void Close() override {}
    URinger* user = nullptr;
};

class RingerApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        iomux = IIoMux::Create(true, 0);
        ringer = new CountingRinger;
        app = new AppClientRinger(iomux, nullptr, nullptr, nullptr, "/ringer", &config, "pw", ringer);
        app->logFlags = 0;
    }
    void TearDown() override
    {
        delete app;   // deletes the ringer
        delete iomux;
    }
    IIoMux* iomux;
    ClientMediaConfig config;
    CountingRinger* ringer;
    AppClientRinger* app;
};

TEST_F(RingerApp, ARemoteClientGoingListsTheDevicesForEveryone)
{
    app->ClientConnected();
    EXPECT_TRUE(app->RemoteClientConnected());
    EXPECT_TRUE(ringer->deviceQueries.empty());
    app->ClientDisconnected();
    EXPECT_FALSE(app->RemoteClientConnected());
    EXPECT_EQ(ringer->deviceQueries, std::vector<void*>{ nullptr });
    app->RefreshDevices(1);
    EXPECT_EQ(ringer->deviceQueries.size(), 2u);
    EXPECT_EQ(ringer->deviceQueries[1], nullptr);
}

TEST_F(RingerApp, AContextLivesUntilItsListingEnds)
{
    app->Initialize();
    RingerRequestContext* c = app->NewContext(nullptr, "s1", "phone");
    c->owner = reinterpret_cast<AppClientRingerSession*>(1);   // held by a session
    c->outstanding = 1;
    // The session goes while the listing runs: the context stays for the report.
    app->Release(c);
    EXPECT_EQ(app->ContextCount(), 1u);
    app->MediaIoQueryDevicesResult(app->GetRingerIo(), static_cast<SessionRequestContext*>(c));
    EXPECT_EQ(app->ContextCount(), 0u);
    // A context that is not the ringer app's is left alone.
    SessionRequestContext foreign = { nullptr, "x", "y" };
    app->MediaIoQueryDevicesResult(app->GetRingerIo(), &foreign);
    app->RingerIoQueryRingtonesResult(app->GetRingerIo(), &foreign);
    EXPECT_EQ(app->ContextCount(), 0u);
}

TEST(RingerModes, NamesAndUnknownOnes)
{
    EXPECT_EQ(AppClientRingerMode("AllowVibrate"), 1);
    EXPECT_EQ(AppClientRingerMode("AudioOnly"), 0);
    EXPECT_EQ(AppClientRingerMode("OnlyBaseStation"), 2);
    EXPECT_EQ(AppClientRingerMode("WithBaseStation"), 3);
    EXPECT_EQ(AppClientRingerMode("allowvibrate"), 0);
    EXPECT_EQ(AppClientRingerMode(nullptr), 0);
}

}  // namespace
