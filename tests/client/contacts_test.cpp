// The address-book providers without a relay: web apps' requests are fed to
// the relay client's dispatch as the relay would deliver them, the Linux
// stand-in answers from contacts.json on a later loop turn, and what goes
// back waits in the relay client's backlog. Also the lookup's written forms.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/client_interfaces.h"
#include "client/contacts.h"
#include "client/linux_app_client.h"
#include "client/linux_contacts.h"
#include "runtime/json_io.h"
#include "tests/loop_thread.h"
#include "webserver/plugin/webserver_plugin.h"

namespace {

class RelayClient : public ApiWebsocketClient {
public:
    explicit RelayClient(IIoMux* iomux)
        : ApiWebsocketClient(iomux, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "pw", "Launcher", nullptr)
    {
    }
    void ApiWebsocketClientCloseComplete() override {}
};

class Contacts : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ordalis-contacts-XXXXXX";
        dir = mkdtemp(tmpl);
        FILE* f = fopen((dir + "/contacts.json").c_str(), "w");
        fputs("[{\"id\":1,\"givenname\":\"Ann\",\"sn\":\"Leeds\",\"mobile\":[\"+49 170 5550101\"]},"
              "{\"id\":2,\"givenname\":\"Lee\",\"sn\":\"Annan\"}]",
              f);
        fclose(f);
        loop.Run([&] {
            platform = new LinuxAppClient(loop.iomux, dir);
            client = new RelayClient(loop.iomux);
            search = new ContactsSearchApiProvider(client, platform);
            lookup = new ContactsLookupApiProvider(client, platform);
        });
        Deliver("{\"mt\":\"Info\",\"name\":\"@local-launcher\"}");
    }
    void TearDown() override
    {
        loop.Run([&] { client->Close(); });
        Turn();
        loop.Run([&] {
            EXPECT_EQ(contacts_search_provider, nullptr);
            EXPECT_EQ(contacts_lookup_provider, nullptr);
            delete client;
            delete platform;
        });
        loop.Stop();
        system(("rm -rf " + dir).c_str());
    }
    // Several messages in one loop turn.
    void Deliver(std::vector<std::string> texts)
    {
        loop.Run([&] {
            for (std::string& t : texts) client->Dispatch(&t[0], t.size());
        });
    }
    void Deliver(const std::string& text) { Deliver(std::vector<std::string>{ text }); }
    void Request(const char* api, const std::string& consumer, const std::string& msg, const char* src = "s1")
    {
        Deliver(RequestText(api, consumer, msg, src));
    }
    static std::string RequestText(const char* api, const std::string& consumer, const std::string& msg,
                                   const char* src = "s1")
    {
        std::string srcMember;
        if (src) {
            std::string escaped;
            for (const char* p = src; *p; p++) escaped += *p == '\n' ? std::string("\\n") : std::string(1, *p);
            srcMember = "\"src\":\"" + escaped + "\",";
        }
        return std::string("{\"mt\":\"ApiRequest\",\"apiId\":\"") + api + "\",\"client\":\"@client-1\","
               "\"consumer\":\"" + consumer + "\"," + srcMember + "\"msg\":" + msg + "}";
    }
    // Lets what the loop has posted run.
    void Turn()
    {
        loop.Run([] {});
        loop.Run([] {});
    }
    template <class F> auto OnLoop(F f) -> decltype(f())
    {
        decltype(f()) result;
        loop.Run([&] { result = f(); });
        return result;
    }
    // The answers in the backlog from `from` on: "consumer src mt dn".
    std::vector<std::string> Answers(size_t from = 0)
    {
        std::vector<std::string> out;
        loop.Run([&] { AnswersOnLoop(from, &out); });
        return out;
    }
    void AnswersOnLoop(size_t from, std::vector<std::string>* answers)
    {
        std::vector<std::string>& out = *answers;
        for (size_t i = from; i < client->BacklogSize(); i++) {
            std::string m = client->BacklogMessage(i);
            json_io j(&m[0]);
            if (!j.decode()) continue;
            uint16 base = j.get_object(JSON_ID_NONE, nullptr);
            const char* mt = j.get_string(base, "mt");
            if (!mt || std::string(mt) != "ApiResult") continue;
            uint16 msg = j.get_object(base, "msg");
            const char* src = j.get_string(base, "src");
            const char* dn = j.get_string(msg, "dn");
            out.push_back(std::string(j.get_string(base, "consumer")) + " " + (src ? src : "-") + " " +
                          j.get_string(msg, "mt") + (dn ? std::string(" ") + dn : ""));
        }
    }

    std::string dir;
    testloop::LoopThread loop;
    LinuxAppClient* platform;
    RelayClient* client;
    ContactsSearchApiProvider* search;
    ContactsLookupApiProvider* lookup;
};

TEST_F(Contacts, AnswersGoBackToWhoAskedOnlyWhileTheyWait)
{
    // One that closes before the answer, one whose src holds a line feed,
    // one without src.
    Deliver({ RequestText("com.velmora.search", "gone", "{\"mt\":\"Search\",\"search\":\"ann\"}"),
              RequestText("com.velmora.search", "c1", "{\"mt\":\"Search\",\"search\":\"ann lee\"}", "a\nb"),
              RequestText("com.velmora.phonelookup", "c2", "{\"mt\":\"Lookup\",\"lookup\":\"+491705550101\"}",
                          nullptr),
              "{\"mt\":\"ApiConsumerClosed\",\"apiId\":\"com.velmora.search\",\"client\":\"@client-1\","
              "\"consumer\":\"gone\"}" });
    Turn();
    EXPECT_EQ(Answers(), (std::vector<std::string>{ "c1 a\nb SearchInfo Ann Leeds", "c1 a\nb SearchInfo Lee Annan",
                                                    "c1 a\nb SearchResult", "c2 - LookupInfo Ann Leeds",
                                                    "c2 - LookupResult" }));
    EXPECT_EQ(OnLoop([&] { return search->PendingCount() + lookup->PendingCount(); }), 0u);

    // Answers nobody waits for are dropped: ended, unknown, not a number,
    // not an object.
    size_t before = OnLoop([&] { return client->BacklogSize(); });
    loop.Run([] {
        for (const char* ref : { "1", "2", "99", "x1", "", "1\n" })
            phone_contacts_search_result(ref, "{\"mt\":\"SearchInfo\",\"dn\":\"late\"}");
    });
    Request("com.velmora.search", "c3", "{\"mt\":\"Search\",\"search\":\"zzz\"}");
    loop.Run([&] {
        std::string ref = platform->calls.back().substr(strlen("ContactsSearch "));
        ref = ref.substr(0, ref.find(' '));
        phone_contacts_search_result(ref.c_str(), "not json");
        phone_contacts_search_result(ref.c_str(), "[1]");
    });
    Turn();
    EXPECT_EQ(Answers(before), (std::vector<std::string>{ "c3 s1 SearchResult" }));
}

TEST_F(Contacts, RequestsWithoutOrWithTooLongTextsOrTooManyAreRefused)
{
    loop.Run([&] { platform->calls.clear(); });
    Request("com.velmora.search", "c1", "{\"mt\":\"Search\"}");
    Request("com.velmora.search", "c1", "{\"mt\":\"Search\",\"search\":\"" + std::string(257, 'x') + "\"}");
    Request("com.velmora.search", "c1", "{\"mt\":\"Lookup\",\"search\":\"x\"}");
    Request("com.velmora.phonelookup", "c1", "{\"mt\":\"Lookup\"}");
    Request("com.velmora.phonelookup", "c1", "{\"mt\":\"Lookup\",\"lookup\":\"" + std::string(257, '1') + "\"}");
    EXPECT_EQ(OnLoop([&] { return platform->calls.size(); }), 0u);
    Request("com.velmora.search", "c1", "{\"mt\":\"Search\",\"search\":\"" + std::string(256, 'x') + "\"}");
    EXPECT_EQ(OnLoop([&] { return platform->calls.size(); }), 1u);
    Turn();

    // All in one loop turn: the platform answers on a later one.
    std::vector<std::string> many;
    for (size_t i = 0; i < CONTACTS_MAX_PENDING + 4; i++)
        many.push_back(RequestText("com.velmora.search", "c1", "{\"mt\":\"Search\",\"search\":\"a\"}"));
    Deliver(many);
    // Only 64 reached the platform: the rest found the table full.
    EXPECT_EQ(OnLoop([&] { return platform->calls.size(); }), 1 + CONTACTS_MAX_PENDING);
    // Once answered, the table has room again.
    Turn();
    EXPECT_EQ(OnLoop([&] { return search->PendingCount(); }), 0u);
}

// A photo request as the web server's plugin side hands it over: what the
// task sends is kept; the test plays the server's answers.
class PhotoRequest : public IWebserverGet {
public:
    uint32 GetConnectionId() override { return 1; }
    const char* GetResourceName() override { return ""; }
    const char* GetRegisteredPathForRequest() override { return ""; }
    const char* GetETag() override { return nullptr; }
    uint32 GetRangeCount() override { return 0; }
    IWebserverGetRange* GetRange(uint32) override { return nullptr; }
    const char* GetHeaderField(const char*) override { return nullptr; }
    IDigestAuthenticator* GetDigestAuthenticator() override { return nullptr; }
    const char* GetRemoteAddress() override { return "127.0.0.1"; }
    uint16 GetRemotePort() override { return 1; }
    bool IsEncrypted() override { return false; }
    bool IsAuthenticated() override { return false; }
    void Cancel(wsr_cancel_type_t) override {}
    void SetTransferInfo(uint16, uint64, uint16, const char*) override {}
    void SetStatusCode(uint32, const char*) override {}
    void SetTransferRange(uint64, uint64) override {}
    void AddResponseHeaderField(const char*, const char*) override {}
    void ForceDownloadResponse(const char*) override {}
    void Send(const void* data, size_t length) override
    {
        sent.append(static_cast<const char*>(data), length);
        sends++;
    }
    void Close() override { closed = true; }

    std::string sent;
    unsigned sends = 0;
    bool closed = false;
};

class RequestsDone : public IClient {
public:
    void RequestDone() override { done++; }
    void SendClientConfig(ClientConfigRequest*) override {}
    void ClientStatusChanged(const char*, int) override {}
    void ClientStatusChanged(const char*, const char*) override {}
    unsigned done = 0;
};

// The browser goes while the last chunk of a photo is still on its way to
// it: the platform, which serves one photo at a time, must still hear that
// the chunk went, or the next photo never comes.
TEST_F(Contacts, APhotoEndingWithItsLastChunkUnderWayLetsTheNextOneCome)
{
    mkdir((dir + "/contactsphotos").c_str(), 0700);
    std::string big(100000, 'p'), small = "0123456789";
    for (auto& f : { std::make_pair("/contactsphoto1.jpeg", &big), std::make_pair("/contactsphoto2.png", &small) }) {
        FILE* out = fopen((dir + "/contactsphotos" + f.first).c_str(), "wb");
        fwrite(f.second->data(), 1, f.second->size(), out);
        fclose(out);
    }
    RequestsDone client;
    PhotoRequest* first = new PhotoRequest;
    UWebserverGet* task = nullptr;
    loop.Run([&] {
        task = ContactsGetHandler("/contactsphoto1.jpeg", &client, platform, "");
        task->WebserverGetRequestAcceptComplete(first);
    });
    Turn();
    EXPECT_EQ(OnLoop([&] { return first->sends; }), 1u);
    loop.Run([&] { task->WebserverGetSendResult(first); });
    Turn();
    // The last chunk is out; the connection closes before its send result.
    EXPECT_EQ(OnLoop([&] { return first->sent == big; }), true);
    loop.Run([&] { task->WebserverGetCloseComplete(first); });
    EXPECT_EQ(OnLoop([&] { return ContactsPhotoTasks(); }), 0u);

    PhotoRequest* second = new PhotoRequest;
    loop.Run([&] {
        task = ContactsGetHandler("/contactsphoto2.png", &client, platform, "");
        task->WebserverGetRequestAcceptComplete(second);
    });
    Turn();
    EXPECT_EQ(OnLoop([&] { return second->sent; }), small);
    loop.Run([&] { task->WebserverGetSendResult(second); });
    EXPECT_EQ(OnLoop([&] { return second->closed; }), true);
    loop.Run([&] {
        task->WebserverGetCloseComplete(second);
        EXPECT_EQ(ContactsPhotoTasks(), 0u);
        EXPECT_EQ(client.done, 2u);
    });
}

TEST(LinuxContactsLookup, WrittenFormsOfANumber)
{
    // International prefix 000, national 00, local 0, area a, country c.
    struct {
        const char* number;
        std::vector<std::string> forms;
    } cases[] = {
        { "000123", { "+123", "00123" } },
        { "00a123", { "+ca123", "00ca123", "0a123" } },
        { "0123", { "+ca123", "00ca123", "0a123", "0123" } },
        { "123", { "123" } },
    };
    for (auto& c : cases)
        EXPECT_EQ(LinuxContacts::LookupForms(c.number, "000", "00", "0", "a", "c"), c.forms) << c.number;
    // Without a local prefix the others are written as they are.
    EXPECT_EQ(LinuxContacts::LookupForms("07031", "00", "0", nullptr, "7031", "49"),
              (std::vector<std::string>{ "+497031", "00497031", "07031" }));
}

}  // namespace
