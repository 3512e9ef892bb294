// The ringer device I/O through a scripted platform ringer: ringtone and
// device choices, "No Ringtone", remote devices, and close.
#include "deviceio/ringer_io.h"

#include "tests/deviceio/device_test_support.h"

namespace {

// Drives a RingerIo on a real I/O loop against a scripted ringer and checks what its users are
// told, what is stored and what reaches the platform. The fixture builds loop, ringer and RingerIo
// in that order and registers recorders that turn each callback into a text line. A Script runs
// actions paired with the condition to wait for, because the ringer answers only through work
// posted to the loop. Tests then compare the recorded lines and the stored documents. The
// recorders are cleared between queries so that an old answer cannot end a new wait.
struct Tune {
    std::string ident, title;
};

// The platform ringer, scripted: one loudspeaker, fixed lists, answers as
// posted work.
class ScriptedRinger : public IRinger {
public:
    // The loop is only borrowed: the fixture owns it and must delete it after this ringer.
    explicit ScriptedRinger(IIoMux* iomux) : iomux(iomux) {}
    void Initialize(URinger* u) override { user = u; }
    // The answer comes from the loop and not from inside the call, so the caller has returned
    // before the list arrives. Initialize must have set user by the time the posted work runs.
    void QueryDevices(void* c) override { Post([this, c] { user->RingerDeviceList(c); }); }
    unsigned GetDeviceCount() override { return 1; }
    const char* GetDeviceName(unsigned) override { return "Ringer"; }
    int GetDeviceType(unsigned) override { return 64; }
    unsigned GetDeviceCapabilities(unsigned) override { return 0; }
    const char* GetDeviceDisplayName(unsigned) override { return "Speaker"; }
    void QueryRingtones(void* c) override { Post([this, c] { user->RingtoneList(c); }); }
    unsigned GetRingtoneCount() override { return unsigned(tunes.size()); }
    // An index past the end gives null instead of reading beyond the vector.
    const char* GetRingtoneTitle(unsigned i) override { return i < tunes.size() ? tunes[i].title.c_str() : nullptr; }
    const char* GetRingtoneIdent(unsigned i) override { return i < tunes.size() ? tunes[i].ident.c_str() : nullptr; }
    // Records device and ident but not the number between them. A null device becomes an empty
    // text and a null ident a dash, so ("Ringer", 0, "77") is kept as "Ringer 77".
    void PlayRingtone(const char* device, int, const char* ident) override
    {
        played.push_back(std::string(device ? device : "") + " " + (ident ? ident : "-"));
    }
    void StopRingtone(const char*) override { played.push_back("stop"); }
    void QueryTones(void* c) override { Post([this, c] { user->ToneList(c); }); }
    unsigned GetToneCount() override { return 0; }
    const char* GetToneTitle(unsigned) override { return nullptr; }
    const char* GetToneIdent(unsigned) override { return nullptr; }
    void PlayTone(const char*, int, const char*) override {}
    void Close() override { Post([this] { user->CloseRingerComplete(); }); }

    // Wraps the function for the loop, which gets a bare pointer to it. The wrapper therefore
    // stays in work until the ringer is destroyed. Because work holds unique_ptrs, growing the
    // vector moves the pointers but not the wrappers, and addresses already handed to the loop
    // stay valid.
    void Post(std::function<void()> fn)
    {
        work.emplace_back(new ExecFn([fn](void*) { fn(); }));
        iomux->SetExec(work.back().get(), nullptr);
    }
    IIoMux* iomux;
    URinger* user = nullptr;
    // The idents "0" and "1" are what the tests select by and expect back; the titles do not show
    // up in the recorded lines.
    std::vector<Tune> tunes = {{"0", "Bell"}, {"1", "Marimba"}};
    std::vector<std::string> played;
    std::vector<std::unique_ptr<ExecFn>> work;
};

struct RingtoneUser : URingtone {
    void RingerIoRingtoneAdded(IRingerIo*, void*, const char* ident, const char*, bool selected) override
    {
        // The suffix is the only trace of the selected flag, so an exact comparison of lines also
        // proves which ringtones are not marked.
        lines.push_back(std::string("added ") + ident + (selected ? " selected" : ""));
    }
    void RingerIoRingtoneRemoved(IRingerIo*, void*, const char* ident, const char*) override
    {
        lines.push_back(std::string("removed ") + ident);
    }
    void RingerIoQueryRingtonesResult(IRingerIo*, void*) override { lines.push_back("result"); }
    void RingerIoToneAdded(IRingerIo*, void*, const char*, const char*, bool) override {}
    void RingerIoToneRemoved(IRingerIo*, void*, const char*, const char*) override {}
    // Uses a word of its own, so that the end of a tone query cannot be taken for the "result" of
    // a ringtone query.
    void RingerIoQueryTonesResult(IRingerIo*, void*) override { lines.push_back("tones"); }
    std::vector<std::string> lines;
};

struct CloseUser : URingerIo {
    void CloseRingerIoComplete() override { done = true; }
    bool done = false;
};

class RingerIoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The loop comes first because both the ringer and the RingerIo are given it when they are
        // made.
        iomux = IIoMux::Create(true, 0);
        ringer = new ScriptedRinger(iomux);
        ringerIo = new RingerIo(iomux, ringer, &log, &config);
        ringerIo->SetUsers(&closeUser, &devices, &ringtones);
        ringerIo->SetSelectDeviceUser(&select);
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the RingerIo goes while its ringer, its loop and the registered
        // users, which are members of the fixture, still exist.
        delete ringerIo;
        delete ringer;
        delete iomux;
    }
    bool Has(const std::vector<std::string>& lines, const std::string& line) { return count_of(lines, line) > 0; }

    FileStorage storage;
    TestLog log;
    ClientMediaConfig config;
    IIoMux* iomux = nullptr;
    ScriptedRinger* ringer = nullptr;
    RingerIo* ringerIo = nullptr;
    DeviceUser devices;
    RingtoneUser ringtones;
    SelectUser select;
    CloseUser closeUser;
    // The last text is the application name; it has to match the "phone" passed to the Select
    // calls for a choice to be marked in the query's answer.
    SessionRequestContext phoneApp{nullptr, "src", "phone"};
};

}  // namespace

// "No Ringtone" is stored like any choice and marks no ringtone; a listed
// ringtone chosen before it is no longer marked.
TEST_F(RingerIoTest, NoRingtoneMarksNothing)
{
    if (!have_jq()) GTEST_SKIP() << "jq is not installed; the stored documents are checked with it";
    Script script(iomux);
    ASSERT_TRUE(script.Run({
        {[&] { ringerIo->QueryRingtones(&phoneApp); }, [&] { return Has(ringtones.lines, "result"); }},
        {[&] {
             EXPECT_EQ(ringtones.lines, std::vector<std::string>({"added 0", "added 1", "result"}));
             ringerIo->SelectRingtone("phone", "1");
             // Without this the "result" of the first query would satisfy the next wait at once.
             ringtones.lines.clear();
             ringerIo->QueryRingtones(&phoneApp);
         },
         [&] { return Has(ringtones.lines, "result"); }},
        {[&] {
             EXPECT_EQ(ringtones.lines, std::vector<std::string>({"added 0", "added 1 selected", "result"}));
             EXPECT_STREQ(ringerIo->GetRingtone("phone"), "1");
             ringerIo->SelectRingtone("phone", RingerIo::NO_RINGTONE);
             ringtones.lines.clear();
             ringerIo->QueryRingtones(&phoneApp);
         },
         [&] { return Has(ringtones.lines, "result"); }},
    }));
    EXPECT_EQ(ringtones.lines, std::vector<std::string>({"added 0", "added 1", "result"}));
    // The newest choice is element 0. The earlier choice of "1" stays behind it, which gives the
    // length of 2 checked next.
    EXPECT_EQ(storage.Jq("ringerSelectedRingtones", ".ringtones[0] | tostring"),
              "{\"app\":\"phone\",\"ringtone\":\"No Ringtone\",\"remote\":false}");
    EXPECT_EQ(storage.Jq("ringerSelectedRingtones", ".ringtones | length"), "2");
    // The stored "No Ringtone" entry is not handed out as an ident; the getter answers null.
    EXPECT_EQ(ringerIo->GetRingtone("phone"), nullptr);
    EXPECT_EQ(count_of(select.lines, "ringtone phone 1"), 2) << "a found ringtone is reported twice";
    EXPECT_EQ(count_of(select.lines, "ringtone phone No Ringtone"), 1);
}

// A choice of something not listed yet is written at once, survives the
// re-read of the next query and takes effect once the item is listed.
TEST_F(RingerIoTest, ChoiceOfUnlistedItemTakesEffectLater)
{
    Script script(iomux);
    ASSERT_TRUE(script.Run({
        {[&] {
             // Neither the ringer nor a remote side has announced these two yet: the ringer knows
             // the device "Ringer" and the idents "0" and "1".
             ringerIo->SelectDevice("phone", "remote-bell");
             ringerIo->SelectRingtone("phone", "77");
             ringerIo->QueryDevices(&phoneApp);
         },
         [&] { return Has(devices.lines, "result"); }},
        {[&] {
             // The choice does not add a device by itself: only the platform's one is listed, and
             // it is not marked in place of the missing one.
             EXPECT_EQ(devices.lines, std::vector<std::string>({"added Ringer 64", "result"}));
             // Now both chosen items become known, and the queries that follow must mark them
             // without another Select call.
             ringerIo->RemoteMediaIoDeviceAdded("remote-bell", 64, 0, "Desk phone");
             ringerIo->RemoteRingerIoRingtoneAdded("77", "Chime", false);
             devices.lines.clear();
             ringerIo->QueryDevices(&phoneApp);
             ringerIo->QueryRingtones(&phoneApp);
         },
         [&] { return Has(devices.lines, "result") && Has(ringtones.lines, "result"); }},
    }));
    EXPECT_EQ(devices.lines, std::vector<std::string>({"added Ringer 64", "added remote-bell 64 selected", "result"}));
    // Looks for one line only, since the two ringtones of the platform ringer are in the same
    // answer.
    EXPECT_TRUE(Has(ringtones.lines, "added 77 selected"));
    EXPECT_STREQ(ringerIo->GetDeviceIo("phone"), "remote-bell");
    EXPECT_STREQ(ringerIo->GetRingtone("phone"), "77");
    // Playing goes to the platform ringer unchanged.
    ringerIo->PlayRingtone("Ringer", 0, "77");
    ringerIo->StopRingtone("Ringer");
    EXPECT_EQ(ringer->played, std::vector<std::string>({"Ringer 77", "stop"}));
}

// Close with an additional user still registered ends after its removal;
// the loop sleeps meanwhile instead of re-posting the close every turn.
TEST_F(RingerIoTest, CloseWaitsForAdditionalUsers)
{
    RingtoneUser extra;
    ringerIo->AddRingtoneUser(&extra);
    Script script(iomux);
    unsigned before = 0;
    bool waited = false;
    // The timer's only job is to let the loop run for a while with the close pending, so that its
    // turns can be counted.
    TimerFn waitDone([&](ITimer*) { waited = true; });
    ITimer timer(iomux, &waitDone);
    ASSERT_TRUE(script.Run({
        {[&] { ringerIo->Close(&closeUser); }, nullptr},
        {[&] {
             // Counting starts after the close was requested, so the turns of setting up are left
             // out.
             before = script.iterations;
             timer.Start(200);
         },
         [&] { return waited; }},
        {[&] {
             EXPECT_FALSE(closeUser.done);
             // A close that posted itself again on every turn would keep the loop spinning and
             // pass this bound long before the timer fires.
             EXPECT_LT(script.iterations - before, 150u);
             // This removal is what the last wait depends on; nothing else in the test lets the
             // close complete.
             ringerIo->RemoveRingtoneUser(&extra);
         },
         [&] { return closeUser.done; }},
    }));
    EXPECT_EQ(storage.Text("ringerSelectedDevices"), "{\"devices\":[]}");
}

// At most 256 remote ringtones; more are logged and ignored.
TEST_F(RingerIoTest, RemoteRingtonesAreBounded)
{
    // Set before the second RingerIo is made, since that one gets no platform ringer at all.
    config.noLocalDevices = true;
    RingerIo bare(iomux, nullptr, &log, &config);
    RingtoneUser user;
    bare.SetUsers(&closeUser, &devices, &user);
    // Five more than the limit are offered, each with a different ident, so none can be dropped as
    // a duplicate.
    for (unsigned i = 0; i < RingerIo::MAX_REMOTE_RINGTONES + 5; i++)
        bare.RemoteRingerIoRingtoneAdded(std::to_string(i).c_str(), "t", false);
    // No Script is needed here: without a platform ringer to wait for, the whole answer has
    // arrived when the call returns.
    bare.QueryRingtones(&phoneApp);
    // One line for each ringtone kept plus the closing "result".
    EXPECT_EQ(user.lines.size(), RingerIo::MAX_REMOTE_RINGTONES + 1);
    EXPECT_EQ(user.lines.back(), "result");
}
