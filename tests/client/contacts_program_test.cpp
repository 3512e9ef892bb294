// The address book as web apps meet it in the running program: the shell's
// vCard folder <documents>/Contacts behind search and lookup through the API
// relay (python3-websockets, the hits in python3-icu's order), contact
// photos in chunks (curl --raw), a card file added while the program runs,
// and the certificate profile (python3 plistlib against openssl's DER).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/shell/vcard_fixture.h"
#include "tests/network/test_ports.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace {

using vcard_test::Base64;
using vcard_test::Card;
using vcard_test::Folded;

using namespace wstest;

const char* const PROGRAM = testpaths::Built("/ordalis");
const char SERVICE_PASSWORD[] = "a-service-password-for-tests";
const char PYTHON[] = "/usr/bin/python3";

// Ann Leeds is the first card of the first file: record 1, with the photo.
std::string Book(const std::string& photo)
{
    return Card("N:Leeds;Ann;;;\r\nFN:Ann Leeds\r\nTEL;TYPE=CELL:+49 170 555 0101\r\n" +
                Folded("PHOTO;ENCODING=b;TYPE=PNG:" + Base64(photo))) +
           Card("N:Annan;Lee;;;\r\nFN:Lee Annan\r\nTEL;TYPE=WORK:+49 (7031) 730-091\r\n") +
           Card("N:Stone;Bob;;;\r\nFN:Bob Stone\r\nORG:Smithers\r\n") +
           Card("N:Smith;Zed;;;\r\nFN:Zed Smith\r\n") +
           Card("N:Other;Ann;;;\r\nFN:Ann Other\r\nTEL;TYPE=WORK,FAX:+497031730091\r\n") +
           // Case, diacritics and numbers where the order shows them.
           Card("N:Lee10;ann;;;\r\n") + Card("N:Lee9;Ann;;;\r\n") + Card("N:Leer;\xc3\x84nne;;;\r\n") +
           Card("N:Zed;Carl;;;\r\nORG:Annex Ltd\r\n") + Card("N:Smith;Anna;;;\r\n");
}

const char APPS[] = "{\"externalApps\":["
                   "{\"id\":3,\"name\":\"Editor\",\"path\":\"/usr/bin/editor\",\"autostart\":true},"
                   "{\"name\":\"No id\",\"path\":\"/usr/bin/noid\"},"
                   "{\"id\":4,\"name\":\"a]b\",\"path\":\"/opt/ab\",\"param\":\"-x\"}]}";

bool Have(const char* program) { return !Shell(std::string("command -v ") + program).empty(); }

bool PythonHas(const char* module)
{
    return Shell(std::string(PYTHON) + " -c 'import " + module + "; print(1)' 2>/dev/null").find('1') !=
           std::string::npos;
}

std::string Year()
{
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    return std::to_string(utc.tm_year + 1900);
}

void Write(const std::string& path, const std::string& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

class ContactsProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct stat st;
        ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
        char dir[] = "/tmp/ordalis-contacts-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        documents = dir;
        Write(documents + "/config.json", APPS);
        if (fresh) {
            StartProgram();
            return;
        }
        // The folder exists at start: the program is granted the contacts.
        mkdir((documents + "/Contacts").c_str(), 0700);
        // 150000 bytes: chunks of 64000, 64000 and 22000.
        photo.resize(150000);
        for (size_t i = 0; i < photo.size(); i++) photo[i] = char((i * 7919) >> 3);
        Write(documents + "/Contacts/book.vcf", Book(photo));
        std::string many;
        for (int i = 0; i < 250; i++) many += Card("N:Person" + std::to_string(1000 + i) + ";Many;;;\r\n");
        Write(documents + "/Contacts/many.vcf", many);
        StartProgram();
    }
    void StartProgram()
    {
        // The terminal keeps to the person's lines: the log lines waited for
        // are read from the trace.
        logPath = documents + "/out.log";
        tracePath = documents + "/trace.txt";
        httpPort = testports::LoopbackPort();
        httpsPort = testports::LoopbackPort();
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
        // The order of the list follows the locale.
        const char* lcAllWas = getenv("LC_ALL");
        bool lcAll = lcAllWas != nullptr;
        std::string savedLcAll = lcAll ? lcAllWas : "";
        setenv("LC_ALL", "en_US.UTF-8", 1);
        pid = Spawn({ PROGRAM, "--documents=" + documents, "--http=" + std::to_string(httpPort),
                      "--https=" + std::to_string(httpsPort) },
                    log, log);
        unsetenv("ORDALIS_SERVICE_PASSWORD");
        if (lcAll) setenv("LC_ALL", savedLcAll.c_str(), 1);
        else unsetenv("LC_ALL");
        close(log);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitForLog("client ready")) << ReadAll(logPath) << ReadAll(tracePath);
    }
    void TearDown() override
    {
        if (pid > 0) Stop(pid);
        if (!documents.empty()) Shell("rm -rf '" + documents + "'");
    }
    bool WaitForLog(const std::string& text, int ms = 60000)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (ReadAll(tracePath).find(text) != std::string::npos) return true;
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // contacts_peer.py in a mode ("" for the search and lookup run).
    std::string Peer(const std::string& mode, const std::string& text = "") const
    {
        std::string url = "ws://127.0.0.1:" + std::to_string(httpPort) + "/apirelay/client";
        return Shell("PYTHONIOENCODING=utf-8 timeout 120 " + std::string(PYTHON) + " " + testpaths::Source("/tests/client/contacts_peer.py ") + mode + " " + url + " " + SERVICE_PASSWORD +
                     (text.empty() ? "" : " '" + text + "'") + " 2>&1");
    }
    // The address with curl's login: HTTP Digest with the service password.
    std::string Http(const std::string& path) const
    {
        return "--digest -u app:" + std::string(SERVICE_PASSWORD) + " " + Plain(path);
    }
    std::string Plain(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(httpPort) + path;
    }

    std::string documents, logPath, tracePath, photo;
    uint16_t httpPort = 0, httpsPort = 0;
    pid_t pid = -1;
    // A state folder as a newcomer's first start has it: no Contacts/.
    bool fresh = false;
};

class ContactsProgramFirstStart : public ContactsProgram {
protected:
    void SetUp() override
    {
        fresh = true;
        ContactsProgram::SetUp();
    }
};

// The first start makes Contacts/, owner-only, so that a person finds where
// the vCard files go; a card put there is found by the next search.
TEST_F(ContactsProgramFirstStart, MakesTheContactsFolderOwnerOnlyAndFindsCardsPutThere)
{
    struct stat st;
    ASSERT_EQ(stat((documents + "/Contacts").c_str(), &st), 0) << "no Contacts folder";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (!PythonHas("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
    if (!PythonHas("icu")) GTEST_SKIP() << "python3-icu is not installed";
    Write(documents + "/Contacts/first.tmp", Card("N:Leeds;Ann;;;\r\nFN:Ann Leeds\r\nTEL;TYPE=CELL:+49 170 555 0101\r\n"));
    ASSERT_EQ(rename((documents + "/Contacts/first.tmp").c_str(), (documents + "/Contacts/first.vcf").c_str()), 0);
    EXPECT_EQ(Peer("search", "leeds"), "hits 1 Ann Leeds icu order True\n");
}

TEST_F(ContactsProgram, WebAppsSearchAndLookUpThroughTheRelay)
{
    if (!PythonHas("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
    if (!PythonHas("icu")) GTEST_SKIP() << "python3-icu is not installed";
    std::string out = Peer("");
    // The photos are at the run's own host, the printed start address's.
    std::smatch m;
    std::string terminal = ReadAll(logPath);
    for (int waited = 0; waited < 30000 && terminal.find("ordalis: open ") == std::string::npos; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        terminal = ReadAll(logPath);
    }
    ASSERT_TRUE(std::regex_search(terminal, m, std::regex("ordalis: open (http://run[0-9a-f]{24}\\.localhost:" +
                                                          std::to_string(httpPort) + ")/client/open\\?")))
        << terminal;
    std::string client = m[1].str() + "/client";
    std::string registered = "register com.velmora.search Local Contacts\n"
                             "register com.velmora.phonelookup Local Contacts\n";
    std::string other = "register com.velmora.phonelookup Local Contacts\n"
                        "register com.velmora.search Local Contacts\n";
    // First name, then last name; case and diacritics aside, numbers by
    // value; the company "Annex Ltd" matches the first word.
    std::string rest = "hit c1 s1 Ann Lee9 - 2000 []\n"
                       "hit c1 s1 ann Lee10 - 2000 []\n"
                       "hit c1 s1 Ann Leeds " + client + "/contactsphoto1.png 2000 [\"+49 170 555 0101\"]\n"
                       "hit c1 s1 \xc3\x84nne Leer - 2000 []\n"
                       "hit c1 s1 Carl Zed - 2000 []\n"
                       "hit c1 s1 Lee Annan - 2000 []\n"
                       "end c1 s1 SearchResult\n"
                       "icu order True\n"
                       "smith c1 \"line\\nfeed\" SearchInfo Anna Smith\n"
                       "smith c1 \"line\\nfeed\" SearchInfo Bob Stone\n"
                       "smith c1 \"line\\nfeed\" SearchInfo Zed Smith\n"
                       "smith c1 \"line\\nfeed\" SearchResult \n"
                       "lookup c2 None LookupInfo Lee Annan\n"
                       "lookup c2 None LookupResult \n";
    EXPECT_TRUE(out == "login True\n" + registered + rest || out == "login True\n" + other + rest) << out;
}

// 250 hits reach the web app whole (the shell sends them a hundred at a time,
// each hundred after the core asked for more); a card file moved into the
// folder while the program runs is found by the next search.
TEST_F(ContactsProgram, ManyHitsAndACardFileAddedLater)
{
    if (!PythonHas("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
    if (!PythonHas("icu")) GTEST_SKIP() << "python3-icu is not installed";
    EXPECT_EQ(Peer("search", "many"), "hits 250 Many Person1249 icu order True\n");
    Write(documents + "/Contacts/later.tmp", Card("N:Zzz;Many;;;\r\n"));
    ASSERT_EQ(rename((documents + "/Contacts/later.tmp").c_str(), (documents + "/Contacts/later.vcf").c_str()), 0);
    EXPECT_EQ(Peer("search", "many"), "hits 251 Many Zzz icu order True\n");
}

TEST_F(ContactsProgram, ExternalAppsReachWebAppsAndStartOnlyAsConfigured)
{
    if (Shell(std::string(PYTHON) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') == std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    std::string url = "ws://127.0.0.1:" + std::to_string(httpPort) + "/apirelay/client";
    std::string out = Shell("timeout 120 " + std::string(PYTHON) + " " + testpaths::Source("/tests/client/contacts_peer.py apps ") + url + " " + SERVICE_PASSWORD + " 2>&1");
    std::string want = "login True\n";
    for (const char* c : { "c1", "c2" }) {
        std::string p = std::string(c) + " " + c + "s ";
        want += p + "{\"mt\":\"ExternalAppsBegin\"}\n" + p +
                "{\"mt\":\"ExternalApp\",\"id\":3,\"name\":\"Editor\",\"path\":\"/usr/bin/editor\",\"autostart\":true}\n" +
                p + "{\"mt\":\"ExternalApp\",\"id\":4,\"name\":\"a]b\",\"path\":\"/opt/ab\",\"param\":\"-x\",\"autostart\":false}\n" +
                p + "{\"mt\":\"ExternalAppsEnd\"}\n";
    }
    EXPECT_EQ(out, want + "started\n");
    // The configured path, never the one of the request; id 9 is no app.
    ASSERT_TRUE(WaitForLog("platform: StartExternalApp /usr/bin/editor")) << ReadAll(tracePath);
    std::string log = ReadAll(tracePath);
    EXPECT_EQ(log.find("StartExternalApp /tmp/evil"), std::string::npos);
    EXPECT_EQ(log.find("platform: StartExternalApp", log.find("platform: StartExternalApp") + 1), std::string::npos);
}

TEST_F(ContactsProgram, PhotosComeInChunksAndAnAbortedOneEnds)
{
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
    std::string raw = Shell("curl -s --raw " + Http("/client/contactsphoto1.png"));
    auto lower = [](std::string s) {
        for (char& c : s) c = (char)tolower((unsigned char)c);
        return s;
    };
    EXPECT_EQ(lower(raw.substr(0, 6)), "fa00\r\n");
    EXPECT_EQ(raw.substr(6, 64000), photo.substr(0, 64000));
    EXPECT_EQ(lower(raw.substr(6 + 64000, 8)), "\r\nfa00\r\n");
    EXPECT_EQ(lower(raw.substr(6 + 64000 + 8 + 64000, 8)), "\r\n55f0\r\n");
    EXPECT_EQ(raw.size(), 6 + 64000 + 8 + 64000 + 8 + 22000 + 7u);
    std::string body = Shell("curl -s " + Http("/client/contactsphoto1.png"));
    EXPECT_TRUE(body == photo) << body.size();

    // The type follows the web server's table: .png is known, .jpg is not.
    std::string type = Shell("curl -s -o /dev/null -w '%{content_type}' " + Http("/client/contactsphoto1.png"));
    EXPECT_EQ(type, "image/png");
    type = Shell("curl -s -o /dev/null -w '%{content_type}' " + Http("/client/contactsphoto1.jpg"));
    EXPECT_EQ(type, "application/octet-stream");
    // A photo that is not there is an empty answer: a person without one,
    // a record that does not exist.
    EXPECT_EQ(Shell("curl -s -w '%{http_code} %{size_download}' " + Http("/client/contactsphoto2.png")), "200 0");
    EXPECT_EQ(Shell("curl -s -w '%{http_code} %{size_download}' " + Http("/client/contactsphoto99999.png")), "200 0");

    // A browser that stops after 1 KB: the platform is let finish, and the
    // next photo comes (the platform answers one request at a time).
    Shell("curl -s " + Http("/client/contactsphoto1.png") + " | head -c 1024 >/dev/null");
    body = Shell("timeout 30 curl -s " + Http("/client/contactsphoto1.png"));
    EXPECT_TRUE(body == photo) << body.size();
}

// A photo and the profile need the login of the rest of "/client": without
// it, or with a wrong password, the answer is the 401 with a challenge and
// no byte of the resource.
TEST_F(ContactsProgram, PhotosAndTheProfileNeedTheLogin)
{
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
    for (const char* path : { "/client/contactsphoto1.png", "/client/1611009/cert.mobileconfig" }) {
        SCOPED_TRACE(path);
        for (const std::string& login : { std::string(), std::string("--digest -u app:wrong ") }) {
            std::string head = Shell("curl -s -D - -o " + documents + "/refused " + login + Plain(path));
            EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 401"), 0) << head;
            EXPECT_NE(head.find("WWW-Authenticate: Digest"), std::string::npos) << head;
            std::string refused = ReadAll(documents + "/refused");
            EXPECT_EQ(refused.find(photo.substr(0, 64)), std::string::npos);
            EXPECT_EQ(refused.find("plist"), std::string::npos) << refused;
        }
        EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' " + Http(path)), "200");
    }
    // The photo itself after a refusal: the platform was never asked, and
    // the next request gets the whole photo.
    std::string body = Shell("timeout 30 curl -s " + Http("/client/contactsphoto1.png"));
    EXPECT_TRUE(body == photo) << body.size();
}

TEST_F(ContactsProgram, TheCertificateProfileCarriesTheCertificate)
{
    if (!Have("curl") || !Have("openssl")) GTEST_SKIP() << "curl and openssl are needed";
    std::string profile = documents + "/profile.mobileconfig";
    std::string head = Shell("curl -s -D - -o " + profile + " " + Http("/client/1611009/CERT.MOBILECONFIG"));
    EXPECT_NE(head.find("application/x-apple-aspen-config"), std::string::npos) << head;
    std::string der = documents + "/cert.der";
    Shell("openssl x509 -in " + documents + "/cert" + Year() + ".pem -outform DER -out " + der);
    std::string check = Shell(std::string(PYTHON) + " -c \"import plistlib,sys\n"
                                                    "p = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                                    "c = p['PayloadContent'][0]\n"
                                                    "print(c['PayloadType'], c['PayloadContent'] == open(sys.argv[2], 'rb').read())\" " +
                              profile + " " + der + " 2>&1");
    EXPECT_EQ(check, "com.apple.security.root True\n");
}

}  // namespace
