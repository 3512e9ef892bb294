// The delegate's address book: the core's searches, lookups and photo
// requests come over the bridge's ring and are answered from the vCard
// folder <documents>/Contacts once the user has granted access; the answers
// are read back from the ring towards the core.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/async_forms.h"
#include "bridge/ios_tables.h"
#include "delegate_fixture.h"
#include "tests/shell/vcard_fixture.h"
#include "tests/runtime/loop_helpers.h"

namespace {

using vcard_test::Base64;
using vcard_test::Card;

using delegate_test::DelegateFixture;

const char WEB_SERVER[] = "http://localhost:10008/client";

class DelegateContacts : public DelegateFixture {
protected:
    void SetUp() override
    {
        DelegateFixture::SetUp();
        mkdir((documents + "/Contacts").c_str(), 0700);
        photo.resize(150000);
        for (size_t i = 0; i < photo.size(); i++) photo[i] = char((i * 131 + i / 7) & 0xff);
    }
    void TearDown() override
    {
        core.reset();
        DelegateFixture::TearDown();
    }
    void WriteCards(const std::string& name, const std::string& text)
    {
        std::ofstream(documents + "/Contacts/" + name, std::ios::binary) << text;
    }
    // Launches with the contacts permission answered; the core's end of the
    // ring towards the shell is made.
    void Start(bool contactsGranted)
    {
        Make();
        Launch();
        ASSERT_TRUE(AnswerNext(IosPermission::Microphone, true));
        ASSERT_TRUE(AnswerNext(IosPermission::Contacts, contactsGranted));
        ASSERT_TRUE(AnswerNext(IosPermission::Camera, true));
        delegate->formsWebserverStarted(u"http://localhost:10008/client/start.htm", u"agent",
                                        std::u16string(u"http://localhost:10008/client"), u"fix");
        core.reset(new ios_async(toShell));
        ASSERT_EQ(1, core->init(ios_async_table, IOS_ASYNC_CALLS));
        Take();
    }
    // The shell performs what the core posted; the calls it sent back.
    std::vector<std::string> Answers()
    {
        while (delegate->state.ios_async->dequeue()) { }
        return Take();
    }

    std::string photo;
    std::unique_ptr<ios_async> core;
};

TEST_F(DelegateContacts, SearchAndLookupAreAnsweredFromTheVCardFolder)
{
    WriteCards("book.vcf", Card("N:Leeds;Ann;;;\r\nFN:Ann Leeds\r\nTEL;TYPE=CELL:+49 170 555 0101\r\n"
                                "PHOTO;ENCODING=b;TYPE=PNG:"
                                + Base64(photo.substr(0, 30)) + "\r\n")
                               + Card("N:Annan;Lee;;;\r\nFN:Lee Annan\r\nTEL;TYPE=WORK:+49 (7031) 730-091\r\n")
                               + Card("N:Stone;Bob;;;\r\nFN:Bob Stone\r\nORG:Smithers\r\n")
                               + Card("N:Other;Ann;;;\r\nFN:Ann Other\r\nTEL;TYPE=WORK,FAX:+497031730091\r\n"));
    Start(true);
    forms_contacts_search(core.get(), "r1", "ann lee");
    std::vector<std::string> calls = Answers();
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0],
              "13 \"r1\" \"{\"mt\":\"SearchInfo\",\"dn\":\"Ann Leeds\",\"relevance\":2000,\"type\":\"contact\","
              "\"adjust\":true,\"photourl\":\""
                  + std::string(WEB_SERVER)
                  + "/contactsphoto1.png\","
                    "\"contact\":{\"givenname\":\"Ann\",\"sn\":\"Leeds\",\"mobile\":[\"+49 170 555 0101\"]}}\"");
    EXPECT_NE(calls[1].find("\"dn\":\"Lee Annan\""), std::string::npos) << calls[1];
    EXPECT_EQ(calls[2], "13 \"r1\" \"{\"mt\":\"SearchResult\"}\"");

    // The fax number is no number to look up; the work number in its
    // international form is.
    forms_contacts_lookup(core.get(), "r2", "07031730091", "00", "0", nullptr, "7031", "49");
    calls = Answers();
    ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0].rfind("15 \"r2\" \"{\"mt\":\"LookupInfo\",\"dn\":\"Lee Annan\"", 0), 0u) << calls[0];
    EXPECT_EQ(calls[1], "15 \"r2\" \"{\"mt\":\"LookupResult\"}\"");

    // The delegate's own members see the same book.
    std::vector<Contact> hits = delegate->contactsForSearchString_("smith");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].company, "Smithers");
    const VCardPerson* person = delegate->personForRecordID_(hits[0].recordID);
    ASSERT_NE(person, nullptr);
    EXPECT_EQ(person->lastName.value_or(""), "Stone");
}

// Without access every request gets its final message alone and a photo
// request one empty last chunk; with access the photo comes in chunks, each
// after the core took the one before.
TEST_F(DelegateContacts, PhotosInChunksOnlyWithAccess)
{
    WriteCards("ann.vcf", Card("N:Leeds;Ann;;;\r\nPHOTO;ENCODING=b;TYPE=PNG:" + Base64(photo) + "\r\n"));
    struct Case {
        bool granted;
        std::vector<std::string> search;
        std::vector<std::vector<std::string>> chunks;  // after the request, then after each acknowledgement
    } cases[] = {
        { false, { "13 \"s\" \"{\"mt\":\"SearchResult\"}\"" }, { { "16 \"k\" 1 0 0 [0]" }, {} } },
        { true,
          {},
          { { "16 \"k\" 0 0 64000 [150000]" },
            { "16 \"k\" 0 64000 64000 [150000]" },
            { "16 \"k\" 1 128000 22000 [150000]" },
            {} } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.granted ? "granted" : "refused");
        Start(c.granted);
        forms_contacts_search(core.get(), "s", "ann");
        std::vector<std::string> search = Answers();
        if (c.granted) {
            ASSERT_EQ(search.size(), 2u);
            EXPECT_NE(search[0].find("contactsphoto1.png"), std::string::npos) << search[0];
        }
        else
            EXPECT_EQ(search, c.search);
        forms_webserver_get(core.get(), "k", "/contactsphoto1.png");
        for (size_t i = 0; i < c.chunks.size(); i++) {
            if (i) forms_webserver_get_sent(core.get(), "k");
            EXPECT_EQ(Answers(), c.chunks[i]) << "step " << i;
        }
        core.reset();
        Drop();
    }
}

// 250 hits go out as 100, 100 and 50 messages; after each hundred the shell
// asks the core for more and waits; a search that comes meanwhile waits too.
TEST_F(DelegateContacts, ManyHitsArePacedByTheCore)
{
    std::string cards;
    for (int i = 0; i < 250; i++) {
        char name[16];
        snprintf(name, sizeof(name), "%03d", i);
        cards += Card(std::string("N:Person") + name + ";Many;;;\r\n");
    }
    cards += Card("N:Solo;Zed;;;\r\n");
    WriteCards("many.vcf", cards);
    Start(true);
    forms_contacts_search(core.get(), "m", "many");
    std::vector<std::string> first = Answers();
    forms_contacts_search(core.get(), "z", "zed");
    EXPECT_TRUE(Answers().empty()) << "a search answered while 100 messages wait";
    forms_contacts_search_more(core.get());
    std::vector<std::string> second = Answers();
    forms_contacts_search_more(core.get());
    std::vector<std::string> third = Answers();

    ASSERT_EQ(first.size(), 101u);
    EXPECT_EQ(first.back(), "14");
    EXPECT_NE(first[0].find("\"dn\":\"Many Person000\""), std::string::npos) << first[0];
    ASSERT_EQ(second.size(), 101u);
    EXPECT_EQ(second.back(), "14");
    EXPECT_NE(second[0].find("\"dn\":\"Many Person100\""), std::string::npos) << second[0];
    ASSERT_EQ(third.size(), 53u) << ::testing::PrintToString(third);
    EXPECT_NE(third[49].find("\"dn\":\"Many Person249\""), std::string::npos) << third[49];
    EXPECT_EQ(third[50], "13 \"m\" \"{\"mt\":\"SearchResult\"}\"");
    EXPECT_EQ(third[51].rfind("13 \"z\" \"{\"mt\":\"SearchInfo\",\"dn\":\"Zed Solo\"", 0), 0u) << third[51];
    EXPECT_EQ(third[52], "13 \"z\" \"{\"mt\":\"SearchResult\"}\"");
}

// A card file added while the program runs is seen by the next search: the
// folder's watch reports the change on the loop.
TEST_F(DelegateContacts, ANewCardFileIsFoundByTheNextSearch)
{
    WriteCards("a.vcf", Card("N:Leeds;Ann;;;\r\n"));
    Start(true);
    forms_contacts_search(core.get(), "1", "ann");
    EXPECT_EQ(Answers().size(), 2u);
    uint32_t changes = delegate->contacts()->addressBookChangeCounter;
    // Written aside, then moved in: the folder never shows half a card.
    WriteCards("b.tmp", Card("N:Lee;Anne;;;\r\n"));
    ASSERT_EQ(rename((documents + "/Contacts/b.tmp").c_str(), (documents + "/Contacts/b.vcf").c_str()), 0);
    ASSERT_TRUE(RunUntil([&] { return delegate->contacts()->addressBookChangeCounter != changes; }))
        << "no change reported";
    forms_contacts_search(core.get(), "2", "ann");
    std::vector<std::string> calls = Answers();
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    EXPECT_NE(calls[0].find("\"dn\":\"Ann Leeds\""), std::string::npos) << calls[0];
    EXPECT_NE(calls[1].find("\"dn\":\"Anne Lee\""), std::string::npos) << calls[1];
}

}  // namespace
