// Persisted device choices as stored documents, read back by jq: the
// selection rule, the round trip of every member, and stored text that is
// not what the writer wrote.
#include "deviceio/selected_devices.h"

#include "tests/deviceio/device_test_support.h"

namespace {

class Choices : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_jq()) GTEST_SKIP() << "jq is not installed; the stored documents are checked with it";
        iomux = IIoMux::Create(true, 0);
        audio = new AudioIo(iomux, nullptr, &log, 160, &config);
    }
    void TearDown() override
    {
        delete audio;
        delete iomux;
    }
    std::string Devices(const char* filter) { return storage.Jq("audioSelectedDevices", filter); }

    FileStorage storage;
    TestLog log;
    ClientMediaConfig config;
    IIoMux* iomux = nullptr;
    AudioIo* audio = nullptr;
};

}  // namespace

// Twelve selections for one application keep eleven, newest first; another
// application's choice stays; the same device again moves to the front.
TEST_F(Choices, SelectionRuleKeepsElevenNewestFirst)
{
    audio->SelectDevice("other", "X");
    for (int i = 1; i <= 12; i++) audio->SelectDevice("phone", ("D" + std::to_string(i)).c_str());
    EXPECT_EQ(Devices("[.devices[] | select(.app==\"phone\") | .device] | join(\",\")"),
              "D12,D11,D10,D9,D8,D7,D6,D5,D4,D3,D2");
    EXPECT_EQ(Devices("[.devices[] | select(.app==\"other\") | .device] | join(\",\")"), "X");
    audio->SelectDevice("phone", "D5");
    EXPECT_EQ(Devices("[.devices[] | select(.app==\"phone\") | .device] | join(\",\")"),
              "D5,D12,D11,D10,D9,D8,D7,D6,D4,D3,D2");
    EXPECT_EQ(Devices(".devices[0] | [.type, .remote] | tostring"), "[0,false]");
    // The choice is not lost by the re-read of the next query.
    audio->QueryDevices(nullptr);
    EXPECT_EQ(selected_devices_count(&audio->Choices()), 12u);
}

// Every member is read and written back: "remote":true, the type, and
// texts with quotes, backslashes and control bytes of any length.
TEST_F(Choices, MembersRoundTrip)
{
    // 4 KiB of text with quotes, backslashes, control bytes and UTF-8.
    const char* pieces[] = {"\"", "\\", "\x01", "\n", "\x1f", "\t", "/", "\xc3\xa9", "ab"};
    std::string app;
    for (size_t i = 0; app.size() < 4096; i++) app += pieces[i % 9];
    // jq writes what it reads: its output document is ours to read back.
    storage.Put("audioSelectedDevices", "{\"devices\":[{\"app\":\"x\",\"device\":\"hs\",\"type\":2,\"remote\":true}]}");
    audio->QueryDevices(nullptr);
    audio->SelectDevice(app.c_str(), "dev \"1\"");
    EXPECT_EQ(Devices(".devices[0].app"), app);
    EXPECT_EQ(Devices(".devices[0].device"), "dev \"1\"");
    EXPECT_EQ(Devices(".devices[1] | [.app, .device, .type, .remote] | tostring"), "[\"x\",\"hs\",2,true]");

    SelectedDeviceList list;
    selected_devices_read(&list, AUDIO_SELECTED_DEVICES, &log, this);
    ASSERT_EQ(selected_devices_count(&list), 2u);
    EXPECT_EQ(std::string(list.front()->app), app);
    EXPECT_TRUE(list.back()->remote);
    EXPECT_EQ(list.back()->type, 2);
    selected_devices_clear(&list);
}

// Stored text that is not what the writer wrote: the list is empty (or the
// element skipped), the reader logs it, and the next write replaces it.
TEST_F(Choices, BadDocuments)
{
    const struct {
        const char* text;
        unsigned entries;
        bool logged;
    } cases[] = {
        {"not json", 0, true},
        {"", 0, true},
        {"[1,2]", 0, true},
        {"{\"devices\":{}}", 0, true},
        {"{\"devices\":[{\"app\":\"x\"}]}", 0, false},
        {"{\"devices\":[{\"app\":1,\"device\":\"d\"},{\"app\":\"a\",\"device\":\"d\"},7,\"s\"]}", 1, false},
        {"{\"devices\":[{\"app\":\"a\",\"device\":\"d\",\"type\":\"2\",\"remote\":\"true\"}]}", 1, false},
        {"{\"devices\":[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]}", 0, true},
        {"{\"devices\":[{\"app\":\"a\",\"device\":\"d\\u0000e\"}]}", 1, false},
    };
    log.logFlags = LOG_DEVICE_IO;
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        storage.Put("audioSelectedDevices", c.text);
        LogCapture capture;
        SelectedDeviceList list;
        selected_devices_read(&list, AUDIO_SELECTED_DEVICES, &log, this);
        EXPECT_EQ(selected_devices_count(&list), c.entries);
        if (c.entries) {
            EXPECT_EQ(list.front()->type, 0);
            EXPECT_FALSE(list.front()->remote);
        }
        EXPECT_EQ(capture.Has("ReadSelectedDevices failed to decode json"), c.logged);
        selected_devices_clear(&list);
    }
    log.logFlags = 0;
    storage.Put("audioSelectedDevices", "not json");
    audio->QueryDevices(nullptr);
    audio->SelectDevice("phone", "D1");
    EXPECT_EQ(Devices(".devices | length"), "1");
}

// A missing key is an empty list without a log line; an empty list is
// written as an empty array.
TEST_F(Choices, EmptyDocuments)
{
    log.logFlags = LOG_DEVICE_IO;
    LogCapture capture;
    SelectedDeviceList list;
    selected_devices_read(&list, RINGER_SELECTED_RINGTONES, &log, this);
    EXPECT_EQ(selected_devices_count(&list), 0u);
    EXPECT_FALSE(capture.Has("failed"));
    log.logFlags = 0;
    selected_devices_write(&list, RINGER_SELECTED_RINGTONES, nullptr, this);
    EXPECT_EQ(storage.Text("ringerSelectedRingtones"), "{\"ringtones\":[]}");
}

// A list holds one document's worth of choices: the oldest gives way with a
// log line, and what is written reads back whole.
TEST_F(Choices, ListIsBounded)
{
    SelectedDeviceList list;
    for (unsigned i = 0; i < SELECTED_DEVICES_MAX; i++)
        selected_devices_select(&list, ("app" + std::to_string(i)).c_str(), "d", nullptr, &log, this);
    log.logFlags = LOG_DEVICE_IO;
    LogCapture capture;
    selected_devices_select(&list, "newest", "d", nullptr, &log, this);
    EXPECT_TRUE(capture.Has("dropping the oldest choice (d) of app0"));
    log.logFlags = 0;
    EXPECT_EQ(selected_devices_count(&list), SELECTED_DEVICES_MAX);
    selected_devices_write(&list, AUDIO_SELECTED_DEVICES, nullptr, this);
    EXPECT_EQ(Devices(".devices | length"), std::to_string(SELECTED_DEVICES_MAX));
    SelectedDeviceList back;
    selected_devices_read(&back, AUDIO_SELECTED_DEVICES, nullptr, this);
    EXPECT_EQ(selected_devices_count(&back), SELECTED_DEVICES_MAX);
    EXPECT_STREQ(back.front()->app, "newest");
    selected_devices_clear(&list);
    selected_devices_clear(&back);
}
