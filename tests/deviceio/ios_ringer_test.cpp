// The platform ringer: the shell's list texts read in place, entity
// decoding, what is played for an identifier, and the ringing state the
// audio driver hears.
#include "deviceio/ios_ringer.h"

#include <sys/stat.h>

#include <fstream>

#include "deviceio/ios_dsp.h"
#include "tests/deviceio/device_test_support.h"
#include "tests/deviceio/shell_recorder.h"

namespace {

// Writes one word per callback into a single list, so a test can check which answers came and in
// what order they came.
struct RingerUser : URinger {
    // A non-null context gives "devices" and a null one "devices (all)", so the recorded line also
    // shows which kind of query was answered.
    void RingerDeviceList(void* c) override { lines.push_back(c ? "devices" : "devices (all)"); }
    void RingtoneList(void*) override { lines.push_back("ringtones"); }
    void ToneList(void*) override { lines.push_back("tones"); }
    void CloseRingerComplete() override { lines.push_back("closed"); }
    std::vector<std::string> lines;
};

class RingerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tag 1 appears twice and one title holds an entity; the list and play tests rely on both.
        shell.tunes = "<tunes><tune tag='0' title='Bell'/><tune tag='1' title='Marimba &amp; Co'/>"
                      "<tune tag='1' title='Second'/></tunes>";
        shell.tones = "<tones><tone tag='7' title='Ping'/></tones>";
        iomux = IIoMux::Create(true, 0);
        ringer = new ios_ringer(iomux, &log);
        ringer->Initialize(&user);
    }
    void TearDown() override
    {
        // The ringer goes first because it was built on the iomux pointer.
        delete ringer;
        delete iomux;
    }
    ShellRecorder shell;
    TestLog log;
    IIoMux* iomux = nullptr;
    ios_ringer* ringer = nullptr;
    RingerUser user;
};

}  // namespace

TEST(RingerXml, Decode)
{
    // Numeric entities become UTF-8: 233 is U+00E9, hence the two bytes C3 A9. A value beyond 16
    // bits, such as 0x10000, becomes ".". An unknown name, missing digits or a capital X shrinks
    // the whole entity to "&", while one with no semicolon is dropped, so "x&amp" leaves "x".
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"&#x41;", "A"},          {"&#233;", "\xC3\xA9"}, {"&#x10000;", "."},   {"a&foo;b", "a&b"},
        {"x&amp", "x"},           {"&lt;&gt;&quot;&apos;", "<>\"'"},            {"&nbsp;", "\xC2\xA0"},
        {"&#x20AC;", "\xE2\x82\xAC"}, {"plain", "plain"}, {"&#;", "&"},         {"&#X41;", "&"},
    };
    for (auto& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        // Source and destination are the same buffer, so decoding must work in place. The result
        // is the decoded length without the terminator.
        unsigned n = ringer_xml_decode(buf, buf, 0xFFFF);
        EXPECT_STREQ(buf, c.out) << c.in;
        EXPECT_EQ(n, strlen(c.out)) << c.in;
    }
}

TEST_F(RingerTest, ListsAndEntity)
{
    EXPECT_EQ(ringer->GetRingtoneCount(), 3u);
    EXPECT_STREQ(ringer->GetRingtoneIdent(0), "0");
    EXPECT_STREQ(ringer->GetRingtoneTitle(1), "Marimba & Co");
    EXPECT_STREQ(ringer->GetRingtoneTitle(0), "Bell") << "going back restarts the cursor";
    EXPECT_STREQ(ringer->GetRingtoneIdent(2), "1") << "the same tag twice stays listed";
    // Valid indexes run from 0 to count - 1; the count itself gives null.
    EXPECT_EQ(ringer->GetRingtoneTitle(3), nullptr);
    EXPECT_EQ(ringer->GetToneCount(), 1u);
    EXPECT_STREQ(ringer->GetToneTitle(0), "Ping");
    EXPECT_EQ(ringer->GetDeviceCount(), 1u);
    EXPECT_STREQ(ringer->GetDeviceName(0), "Ringer");
    EXPECT_EQ(ringer->GetDeviceType(0), 64);
    EXPECT_STREQ(ringer->GetDeviceDisplayName(0), "Speaker");
}

// What the shell is asked to play, and when the driver hears of ringing.
TEST_F(RingerTest, PlayCases)
{
    IAudioPhone* dsp = IAudioPhone::Create(iomux, &log, 160);
    // Drops what was recorded while the driver was created, so the comparison below starts at the
    // first play.
    shell.Take();
    ringer->PlayRingtone("Ringer", 0, "1");
    // With two names split by a newline, the second is the one used. Playing over a running
    // ringtone stops it first but does not start the presentation again.
    ringer->PlayRingtone("first\nsecond", 0, "0");
    // An identifier that is not in the list still reaches the shell, with a null title.
    ringer->PlayRingtone(nullptr, 0, "99");
    ringer->StopRingtone(nullptr);
    // Nothing is ringing by now, so this second stop adds no line to the expected calls.
    ringer->StopRingtone(nullptr);
    // A tone is not ringing: it is played and stopped without any presentation start or end.
    ringer->PlayTone("Ringer", 0, "7");
    ringer->StopRingtone(nullptr);
    EXPECT_EQ(shell.Take(), std::vector<std::string>({
                                "presentation start",
                                "ringtone Ringer Marimba & Co 1",
                                "stop",
                                "ringtone second Bell 1",
                                "stop",
                                "ringtone - (null) 1",
                                "stop",
                                "presentation end",
                                "route ",
                                "tone Ringer Ping 1",
                                "stop",
                            }));
    dsp->Close();
    delete dsp;
}

// "file://" identifiers play only inside the documents directory; names
// too long for their buffers give null, never a cut name.
TEST_F(RingerTest, FileIdentifiers)
{
    // mkdtemp overwrites the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/ordalis-docs-XXXXXX";
    std::string docs = mkdtemp(tmpl);
    mkdir((docs + "/Ringtones").c_str(), 0700);
    std::ofstream(docs + "/Ringtones/mine.wav") << "x";
    // Set after SetUp has initialized the ringer, so the directory has to be looked up later than
    // Initialize.
    shell.documents = docs;
    std::string inside = "file://" + docs + "/Ringtones/mine.wav";
    ringer->PlayRingtone("Ringer", 0, inside.c_str());
    EXPECT_EQ(shell.Take().back(), "ringtone Ringer " + inside + " 1");
    // In turn: a path outside the directory, one that begins with it but climbs out through "..",
    // a file that does not exist, and a name too long to hold.
    struct {
        std::string ident;
    } refused[] = {{"file:///etc/passwd"}, {"file://" + docs + "/../passwd"}, {"file://" + docs + "/missing.wav"},
                   {"file://" + std::string(5000, 'a')}};
    for (auto& c : refused) {
        // Empties the record so that back() below can only come from this play.
        shell.Take();
        ringer->PlayRingtone("Ringer", 0, c.ident.c_str());
        auto calls = shell.Take();
        EXPECT_EQ(calls.back(), "ringtone Ringer (null) 1") << c.ident.substr(0, 60);
    }
    ringer->StopRingtone(nullptr);
    std::system(("rm -rf " + docs).c_str());
}

TEST(RingerLimits, LongValuesGiveNull)
{
    ShellRecorder shell;
    shell.tunes = "<tunes><tune tag='" + std::string(2000, '9') + "' title='" + std::string(300, 't') +
                  "'/><tune tag='5' title='" + std::string(5000, 'n') + "'/></tunes>";
    IIoMux* iomux = IIoMux::Create(true, 0);
    TestLog log;
    // Initialize is not called here; listing and playing have to work without a user.
    ios_ringer ringer(iomux, &log);
    // Oversized entries still count; only reading their values gives null.
    EXPECT_EQ(ringer.GetRingtoneCount(), 2u);
    EXPECT_EQ(ringer.GetRingtoneIdent(0), nullptr);
    EXPECT_EQ(ringer.GetRingtoneTitle(0), nullptr);
    shell.Take();
    // The short tag 5 is found, but its 5000-character title does not fit, so the shell gets null
    // instead of a shortened name.
    ringer.PlayRingtone("Ringer", 0, "5");
    EXPECT_EQ(shell.Take().back(), "ringtone Ringer (null) 1");
    ringer.StopRingtone(nullptr);
    delete iomux;
}

// Queries answer as posted work; close completes after them.
TEST_F(RingerTest, QueriesAndClose)
{
    ringer->QueryDevices(&user);
    ringer->QueryRingtones(nullptr);
    ringer->QueryTones(nullptr);
    EXPECT_TRUE(user.lines.empty()) << "never from inside the call";
    ringer->Close();
    // Asked after Close, so it must add no second "tones" line ahead of "closed".
    ringer->QueryTones(nullptr);
    Script script(iomux);
    // The posted answers are delivered while the script runs, which lasts until four lines have
    // arrived.
    EXPECT_TRUE(script.Run({{nullptr, [&] { return user.lines.size() == 4; }}}));
    EXPECT_EQ(user.lines, std::vector<std::string>({"devices", "ringtones", "tones", "closed"}));
}
