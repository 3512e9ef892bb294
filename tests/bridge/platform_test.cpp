// The services the core does itself: the certificate file, the certificate
// profile (read back by python3's plistlib and compared with openssl's DER
// form of the certificate) and the list of log files.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "bridge_fixture.h"

namespace {

// Checks the files and texts the core produces by handing them to outside tools and comparing the
// results. The fixture points the core at a fresh directory, MakePair has openssl fill it with a
// certificate and key, and the tests call platform and read back what was written. run and slurp
// turn a command's output and a file into strings, both empty on failure, so a test must check for
// emptiness before comparing two of them.
std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The directory is made after the base set-up and removed before the base tear-down, so the
// fixture is alive while it exists.
class Platform : public BridgeFixture {
protected:
    void SetUp() override
    {
        BridgeFixture::SetUp();
        // An array and not a pointer to a literal, since mkdtemp writes the final name into it.
        char tmpl[] = "/tmp/ordalis-ios-platform-XXXXXX";
        dir = mkdtemp(tmpl);
        ios_main_set_data_path(dir.c_str());
    }
    void TearDown() override
    {
        EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
        BridgeFixture::TearDown();
    }
    // A certificate with its key, as the web server keeps them.
    std::string MakePair()
    {
        if (system("command -v openssl >/dev/null 2>&1") != 0) return "";
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" + dir +
                          "/key.pem' -out '" + dir + "/crt.pem' 2>/dev/null";
        if (system(cmd.c_str()) != 0) return "";
        // The certificate must come first: the profile test takes the first line feed as the end
        // of its BEGIN line.
        return slurp(dir + "/crt.pem") + slurp(dir + "/key.pem");
    }
    std::string dir;
};

TEST_F(Platform, CertificateFileHoldsTheCertificateOnly)
{
    std::string pair = MakePair();
    if (pair.empty()) GTEST_SKIP() << "openssl (Debian package openssl) is needed";
    platform->FixCertificate("https://fix", pair.c_str(), pair.size());
    EXPECT_EQ(std::vector<std::string>{"forms_set_forms_property 0 \"FORMS/FIX-CERT\" \"https://fix\""}, Take());
    std::string written = slurp(dir + "/cert.pem");
    EXPECT_EQ(slurp(dir + "/crt.pem"), written);
    EXPECT_EQ(std::string::npos, written.find("PRIVATE KEY"));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/cert.pem").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    // The temporary name must not stay behind once the file is complete.
    EXPECT_NE(0, access((dir + "/cert.pem.tmp").c_str(), F_OK));
    // An unwritable folder: logged, the property goes out all the same.
    ios_main_set_data_path((dir + "/missing").c_str());
    platform->FixCertificate("https://fix", pair.c_str(), pair.size());
    EXPECT_EQ(1u, Take().size());
}

TEST_F(Platform, ProfileCarriesTheCertificate)
{
    std::string pair = MakePair();
    if (pair.empty()) GTEST_SKIP() << "openssl (Debian package openssl) is needed";
    if (system("python3 -c 'import plistlib' 2>/dev/null") != 0) GTEST_SKIP() << "python3 is needed";
    // The BEGIN line has 27 characters, so b is 28. With e at 1100, n is 1073 and the profile 1073
    // + 1380 = 2453 bytes.
    size_t b = pair.find('\n') + 1;
    size_t e = pair.find("-----END CERTIFICATE-----");
    size_t n = e - b + 1;  // with the line feeds on both sides
    size_t size = platform->GetCertificateProfile(nullptr, pair.c_str(), pair.size());
    EXPECT_EQ(n + 1380, size);
    std::string profile(size_t(size), '\0');
    EXPECT_EQ(size, platform->GetCertificateProfile(&profile[0], pair.c_str(), pair.size()));
    std::ofstream(dir + "/profile.plist", std::ios::binary) << profile;
    // A failed assert ends the script before it writes, so its output is empty and differs from
    // the DER form, which is checked to be non-empty. The bytes go to stdout.buffer to bypass text
    // encoding.
    std::string script = "import plistlib,sys\n"
                         "p=plistlib.load(open(sys.argv[1],'rb'))\n"
                         "c=p['PayloadContent'][0]\n"
                         "assert p['PayloadType']=='Configuration' and c['PayloadType']=='com.apple.security.root'\n"
                         "assert c['PayloadVersion']==1 and c['PayloadCertificateFileName']=='cert.pem'\n"
                         "sys.stdout.buffer.write(c['PayloadContent'])\n";
    std::ofstream(dir + "/read.py") << script;
    std::string fromPlist = run("python3 '" + dir + "/read.py' '" + dir + "/profile.plist'");
    std::string der = run("openssl x509 -in '" + dir + "/crt.pem' -outform DER");
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(der, fromPlist);

    struct Bad {
        const char* pem;
    } bad[] = {{"no markers"}, {"-----BEGIN CERTIFICATE-----\nAAAA\n"}, {"AAAA\n-----END CERTIFICATE-----\n"}};
    // A null buffer asks for the size alone, and 0 reports that a marker is missing.
    for (auto& c : bad) EXPECT_EQ(0u, platform->GetCertificateProfile(nullptr, c.pem, strlen(c.pem)));
}

TEST_F(Platform, LogFilesInOrder)
{
    for (const char* f : {"crash1.txt", "crashlog.txt", "crash.txt", "other.txt", "crashes.log"})
        std::ofstream(dir + "/" + f) << "x";
    // The name fits the pattern of a crash file, but a directory must not be listed.
    mkdir((dir + "/crashdir.txt").c_str(), 0755);
    // What the log reader is given: every file with the directory.
    struct Reader : IDebugReadLog {
        std::vector<std::string> files;
        void AddFile(const char* directory, const char* name) override
        {
            if (files.empty()) files.push_back(directory);
            EXPECT_EQ(files[0], directory);
            files.push_back(name);
        }
    } reader;
    static_cast<UAppClientMain*>(top)->ReadLogFiles(&reader);
    std::vector<std::string>& files = reader.files;
    // Directory, config.json and five trace names make 7; with fewer, the iterators below would
    // cross.
    ASSERT_GE(files.size(), 7u);
    EXPECT_EQ(dir + "/", files[0]);
    EXPECT_EQ("config.json", files[1]);
    std::vector<std::string> crashes(files.begin() + 2, files.end() - 5);
    // A directory is read in no particular order, so the crash files are sorted before comparing.
    std::sort(crashes.begin(), crashes.end());
    EXPECT_EQ((std::vector<std::string>{"crash.txt", "crash1.txt", "crashlog.txt"}), crashes);
    // The test creates none of these names; they are listed regardless, in this fixed order.
    EXPECT_EQ((std::vector<std::string>{"trace3.txt", "trace2.txt", "trace1.txt", "trace0.txt", "trace.txt"}),
              std::vector<std::string>(files.end() - 5, files.end()));
}

}  // namespace
