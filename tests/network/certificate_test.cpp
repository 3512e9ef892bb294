/*
 * Checks the TLS provider's certificate functions against the openssl command line tool and a
 * small test PKI of root, intermediate, leaf and self-signed certificate. In most tests one side
 * makes PEM text, a file in the fixture's temporary directory carries it over, and the other side
 * reads or judges it. Trust anchors and the fallback file name are state set on the provider, so
 * the order inside a test matters: the untrusted cases run before the root is added. Raw buffers
 * that the provider returns are released here with std::free.
 */
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "network/tls/certificate_names.h"
#include "network/tls/ssl.h"
#include "tls_test_support.h"

using namespace tlstest;

namespace {

// Writes the high nibble of a byte before the low one, in upper case; with colons, the separator
// goes before each byte but the first, so 0x0A 0xFF gives "0A:FF". That is the form openssl prints
// for a fingerprint, which lets a test search for the result in the tool's output. No bytes give
// an empty string.
std::string ToHex(const uint8_t* d, size_t n, bool colons)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        if (colons && i) s += ':';
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// A certificate signed by the test root that expired yesterday.
std::string ExpiredCertificate()
{
    const TestPki& pki = Pki();
    // A memory BIO over existing data reads it in place without a copy, so the PKI's strings must
    // outlive it. It can go as soon as the key is parsed, because the EVP_PKEY holds its own data.
    BIO* kb = BIO_new_mem_buf(pki.rootKey.data(), static_cast<int>(pki.rootKey.size()));
    EVP_PKEY* caKey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    BIO* cb = BIO_new_mem_buf(pki.rootCert.data(), static_cast<int>(pki.rootCert.size()));
    X509* ca = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 99);
    // Both times are now plus an offset in seconds, and a day is 86400: valid from two days ago
    // until one day ago. The start stays before the end, so the period itself is well formed and
    // merely over.
    X509_gmtime_adj(X509_getm_notBefore(x), -2 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), -86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("expired"), -1, -1, 0);
    // The issuer must equal the root's subject, or chain building would not find the root and the
    // test would fail for another reason than the expiry.
    X509_set_issuer_name(x, X509_get_subject_name(ca));
    // Signing comes after all fields are set, since the signature covers them; a later change
    // would make it invalid.
    X509_sign(x, caKey, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, x);
    // The new key follows its certificate, unencrypted because no cipher is given. This lets the
    // result pass a validation that demands a private key.
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating zero. The text is
    // therefore copied by length, and before the BIO is freed.
    long n = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(out);
    X509_free(x);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
    return pem;
}

// googletest builds a new fixture for each test, so files of one test do not meet those of another
// in tmp. The provider is used through a plain pointer and is not deleted here.
class CertificateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp before Pki() is called, and googletest then leaves out the
        // test body. A failed assertion on the next line keeps the body from running as well.
        if (!HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
        ASSERT_TRUE(Pki().ok);
    }
    ISSLProvider* provider = GetSSLProvider();
    TempDir tmp;
};

TEST_F(CertificateTest, CreatedCertificatePassesTheOpensslTools)
{
    size_t length = 0;
    // The last argument selects the kind of certificate: 0 works here and 1 is refused with null
    // at the end of the test. The result is copied by its length and freed at once, so a later
    // failing ASSERT, which returns from the test, cannot leak it.
    char* pem = provider->CreateCertificate(nullptr, &length, 0);
    ASSERT_NE(pem, nullptr);
    std::string text(pem, length);
    std::free(pem);
    WriteFile(tmp.File("created.pem"), text);

    std::string out;
    ASSERT_EQ(RunCommand("openssl x509 -in " + tmp.File("created.pem") + " -noout -text", &out), 0) << out;
    // Subject and issuer are the same name, as they must be in a self-signed certificate.
    EXPECT_NE(out.find("Subject: C = DE, O = velmora, CN = localhost"), std::string::npos) << out;
    EXPECT_NE(out.find("Issuer: C = DE, O = velmora, CN = localhost"), std::string::npos) << out;
    // Version 3 with the names a client checks in subjectAltName: libraries
    // that no longer read the common name still accept it for localhost.
    EXPECT_NE(out.find("Version: 3 (0x2)"), std::string::npos) << out;
    // openssl prints the IPv6 loopback address ::1 in full, as eight groups.
    EXPECT_NE(out.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"), std::string::npos) << out;
    EXPECT_NE(out.find("CA:FALSE"), std::string::npos) << out;
    // The file is given both as the CA file and as the certificate to check, so it acts as its own
    // anchor. What remains to be judged is its form, under the strict rules, and the name or
    // address asked for.
    for (const char* check : { "-verify_hostname localhost", "-verify_ip 127.0.0.1", "-verify_ip ::1" }) {
        std::string verified;
        EXPECT_EQ(RunCommand("openssl verify -x509_strict -CAfile " + tmp.File("created.pem") + " " + check + " " +
                                 tmp.File("created.pem"),
                             &verified),
                  0)
            << check << ": " << verified;
    }
    std::string other;
    // The counter-check: with the same anchor a foreign host name must fail, which shows that the
    // checks above really depend on the names.
    EXPECT_NE(RunCommand("openssl verify -CAfile " + tmp.File("created.pem") + " -verify_hostname example.com " +
                             tmp.File("created.pem"),
                         &other),
              0)
        << other;
    EXPECT_NE(out.find("sha256WithRSAEncryption"), std::string::npos) << out;
    EXPECT_NE(out.find("(2048 bit)"), std::string::npos) << out;
    // The key is read from the same file, so this also shows that the created PEM holds the
    // private key beside the certificate.
    ASSERT_EQ(RunCommand("openssl pkey -in " + tmp.File("created.pem") + " -check -noout", &out), 0) << out;
    EXPECT_NE(out.find("Key is valid"), std::string::npos) << out;

    // It carries its key and is usable by a server, but it vouches for
    // nobody, itself included, until it is made an anchor.
    CertificateInfo info;
    // The last two arguments ask for a private key and for a chain check. The same data passes
    // without the chain check and fails with it, so the difference comes from the missing anchor
    // alone.
    EXPECT_EQ(provider->ValidateCertificate(nullptr, text.data(), text.size(), &info, true, false), CERTIFICATE_VALID);
    EXPECT_EQ(info.keyType, CERTIFICATE_KEY_RSA);
    EXPECT_EQ(info.keyBits, 2048);
    EXPECT_EQ(provider->ValidateCertificate(nullptr, text.data(), text.size(), nullptr, true, true),
              CERTIFICATE_CHAIN_INVALID);

    EXPECT_EQ(provider->CreateCertificate(nullptr, &length, 1), nullptr);
}

TEST_F(CertificateTest, FingerprintsMatchOpenssl)
{
    const TestPki& pki = Pki();
    // The position in both tables is the method number passed to the provider, so their order is
    // part of the interface: method 3 is sha256 with 32 bytes. Method 6, tried after the loop, is
    // the first one past the end.
    const char* names[] = {"md5", "sha1", "sha224", "sha256", "sha384", "sha512"};
    const size_t sizes[] = {16, 20, 28, 32, 48, 64};
    for (int method = 0; method < 6; method++) {
        SCOPED_TRACE(names[method]);
        size_t n = 0;
        uint8_t* fp = provider->CertificateFingerprint(nullptr, pki.leafCert.data(), pki.leafCert.size(), &n, method);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(n, sizes[method]);
        std::string out;
        ASSERT_EQ(RunCommand(std::string("openssl x509 -noout -fingerprint -") + names[method] + " -in " +
                                 pki.Path("leaf.pem"),
                             &out),
                  0);
        // openssl prints a label, an equals sign and then the bytes. Searching with the equals
        // sign in front pins the start of the fingerprint without depending on how the label is
        // spelled.
        EXPECT_NE(out.find("=" + ToHex(fp, n, true)), std::string::npos) << out;
        std::free(fp);
    }
    size_t n = 99;
    EXPECT_EQ(provider->CertificateFingerprint(nullptr, pki.leafCert.data(), pki.leafCert.size(), &n, 6), nullptr);
    EXPECT_EQ(provider->CertificateFingerprint(nullptr, "garbage", 7, &n, 3), nullptr);
}

TEST_F(CertificateTest, FingerprintWithoutDataReadsTheFallbackFile)
{
    const TestPki& pki = Pki();
    // A fallback file that does not exist must give null, just as unreadable data does.
    provider->SetFallbackCertificateFile(tmp.File("missing.pem").c_str());
    size_t n = 0;
    EXPECT_EQ(provider->CertificateFingerprint(nullptr, nullptr, 0, &n, 3), nullptr);

    // The file holds the certificate and its key, while the comparison below hashes the
    // certificate alone. Equal results show that the key has no part in the fingerprint.
    WriteFile(tmp.File("server.pem"), pki.selfCert + pki.selfKey);
    provider->SetFallbackCertificateFile(tmp.File("server.pem").c_str());
    uint8_t* a = provider->CertificateFingerprint(nullptr, nullptr, 0, &n, 3);
    uint8_t* b = provider->CertificateFingerprint(nullptr, pki.selfCert.data(), pki.selfCert.size(), &n, 3);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // 32 is the length of a SHA-256 digest, method 3. The two assertions above keep a null pointer
    // from reaching memcmp.
    EXPECT_EQ(std::memcmp(a, b, 32), 0);
    std::free(a);
    std::free(b);
    // Null brings back the default path, which the next line checks. It also keeps the provider
    // from holding a path into this test's temporary directory.
    provider->SetFallbackCertificateFile(nullptr);
    EXPECT_STREQ(provider->GetFallbackCertificateFile(), "/home/root/ssl_cert/server.pem");
}

TEST_F(CertificateTest, SigningRequestVerifies)
{
    // keyText is what openssl's dump shows for the key: the size for RSA, the curve's name for EC.
    struct Case {
        int keyType;
        const char* keyText;
    } cases[] = {
        {CSR_KEY_RSA2048, "(2048 bit)"},
        {CSR_KEY_EC_P256, "prime256v1"},
        {CSR_KEY_EC_P384, "secp384r1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyType);
        CertificateRequest r;
        r.commonName = std::string(64, 'c');   // the longest name allowed
        r.keyType = c.keyType;
        r.dnsNames = {"DNS:pbx.example.com", "DNS:alt.example.com", "IP:10.1.2.3"};
        ASSERT_TRUE(provider->CreateCertificateSigningRequest(nullptr, &r));
        WriteFile(tmp.File("req.pem"), r.requestPem);
        WriteFile(tmp.File("req.key"), r.privateKeyPem);
        std::string out;
        ASSERT_EQ(RunCommand("openssl req -in " + tmp.File("req.pem") + " -verify -noout -text", &out), 0) << out;
        EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
        EXPECT_NE(out.find("CN = " + std::string(64, 'c')), std::string::npos) << out;
        EXPECT_NE(out.find("DNS:pbx.example.com, DNS:alt.example.com, IP Address:10.1.2.3"), std::string::npos)
            << out;
        EXPECT_NE(out.find("CA:FALSE"), std::string::npos) << out;
        EXPECT_NE(out.find("Digital Signature, Key Encipherment"), std::string::npos) << out;
        EXPECT_NE(out.find("TLS Web Server Authentication, TLS Web Client Authentication"), std::string::npos)
            << out;
        // The digest is SHA-384 for all three key types, the P-256 key included; just the
        // algorithm's name differs between EC and RSA.
        EXPECT_TRUE(out.find("ecdsa-with-SHA384") != std::string::npos ||
                    out.find("sha384WithRSAEncryption") != std::string::npos)
            << out;
        EXPECT_NE(out.find(c.keyText), std::string::npos) << out;
        ASSERT_EQ(RunCommand("openssl pkey -in " + tmp.File("req.key") + " -check -noout", &out), 0) << out;
    }
}

TEST_F(CertificateTest, SigningRequestRefusesBadInput)
{
    // One request is reused, and each step repairs the previous fault before making the next, so a
    // refusal has a single cause: a name of 65 characters (one over the limit), an empty name, no
    // alternative names, an unknown key type, an unknown entry prefix.
    CertificateRequest r;
    r.dnsNames = {"DNS:a.example"};
    r.commonName = std::string(65, 'c');
    EXPECT_FALSE(provider->CreateCertificateSigningRequest(nullptr, &r));
    r.commonName = "";
    EXPECT_FALSE(provider->CreateCertificateSigningRequest(nullptr, &r));
    r.commonName = "ok";
    r.dnsNames.clear();
    EXPECT_FALSE(provider->CreateCertificateSigningRequest(nullptr, &r));
    r.dnsNames = {"DNS:a.example"};
    r.keyType = 9;
    EXPECT_FALSE(provider->CreateCertificateSigningRequest(nullptr, &r));
    r.keyType = CSR_KEY_EC_P256;
    r.dnsNames = {"NOTATYPE:x"};
    EXPECT_FALSE(provider->CreateCertificateSigningRequest(nullptr, &r));
    // None of the refusals may leave a request behind in the record.
    EXPECT_TRUE(r.requestPem.empty());
}

TEST_F(CertificateTest, ValidateFillsTheRecord)
{
    const TestPki& pki = Pki();
    std::string data = pki.leafCert + pki.leafKey;
    CertificateInfo info;
    ASSERT_EQ(provider->ValidateCertificate(nullptr, data.data(), data.size(), &info, true, false), CERTIFICATE_VALID);
    EXPECT_EQ(info.subject, "/CN=localhost");
    EXPECT_EQ(info.issuer, "/CN=Ordalis Test Intermediate");
    EXPECT_EQ(info.keyType, CERTIFICATE_KEY_EC);
    EXPECT_EQ(info.keyBits, 256);
    EXPECT_EQ(info.signatureAlgorithm, "ecdsa-with-SHA256");
    EXPECT_EQ(info.dnsNames, (std::vector<std::string>{"localhost", "pbx.test"}));
    EXPECT_EQ(info.ipAddresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_GT(info.notAfter, info.notBefore);
    // The record's times are in milliseconds: 30 days are 30 * 86400 * 1000 = 2592000000. The
    // tolerance of 1000 is one second.
    EXPECT_NEAR(static_cast<double>(info.notAfter - info.notBefore), 30.0 * 86400 * 1000, 1000.0);
    std::string out;
    RunCommand("openssl x509 -noout -fingerprint -sha256 -in " + pki.Path("leaf.pem"), &out);
    std::string hex;
    // Turns the tool's "AA:BB" into the record's "aabb". Cutting after the equals sign comes
    // first, because the label before it can itself contain characters that count as hex digits.
    for (char c : out.substr(out.find('=') + 1)) {
        if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(c));
    }
    EXPECT_EQ(info.fingerprint, hex);
    // The list stays empty here, where no chain check was asked for; the chain test below finds it
    // filled.
    EXPECT_TRUE(info.certificates.empty());
}

TEST_F(CertificateTest, ValidateResultCodes)
{
    const TestPki& pki = Pki();
    // The codes tell a missing key from a wrong one: a leaf without a key gives
    // CERTIFICATE_PRIVATE_KEY_INVALID, a leaf with the self-signed certificate's key gives
    // CERTIFICATE_KEY_UNUSABLE. The truncated row keeps the first half of the PEM text and so
    // loses its END line.
    struct Case {
        const char* name;
        std::string data;
        bool needKey;
        int result;
    } cases[] = {
        {"no key, key needed", pki.leafCert, true, CERTIFICATE_PRIVATE_KEY_INVALID},
        {"no key, none needed", pki.leafCert, false, CERTIFICATE_VALID},
        {"not PEM", "hello", false, CERTIFICATE_PARSING_FAILED},
        {"empty", "", false, CERTIFICATE_PARSING_FAILED},
        {"key of another certificate", pki.leafCert + pki.selfKey, true, CERTIFICATE_KEY_UNUSABLE},
        {"truncated", pki.leafCert.substr(0, pki.leafCert.size() / 2), false, CERTIFICATE_PARSING_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is optional: with null the caller gets the result code alone.
        EXPECT_EQ(provider->ValidateCertificate(nullptr, c.data.data(), c.data.size(), nullptr, c.needKey, false),
                  c.result);
    }
}

// The chain is checked against anchors only; the certificates handed in
// may complete the chain but never vouch for themselves.
TEST_F(CertificateTest, ChainVerificationNeedsAnAnchor)
{
    const TestPki& pki = Pki();
    std::string leafAndIntermediate = pki.leafCert + pki.intermediateCert;
    std::string selfSigned = pki.selfCert;
    std::string expired = ExpiredCertificate();

    // These refusals have to come before AddTrustAnchor below; once the root is an anchor, the
    // leaf with its intermediate is valid.
    EXPECT_EQ(provider->ValidateCertificate(nullptr, selfSigned.data(), selfSigned.size(), nullptr, false, true),
              CERTIFICATE_CHAIN_INVALID);
    EXPECT_EQ(provider->ValidateCertificate(nullptr, leafAndIntermediate.data(), leafAndIntermediate.size(), nullptr,
                                            false, true),
              CERTIFICATE_CHAIN_INVALID);
    // Even the whole chain with its root in the data is not trusted.
    std::string withRoot = leafAndIntermediate + pki.rootCert;
    EXPECT_EQ(provider->ValidateCertificate(nullptr, withRoot.data(), withRoot.size(), nullptr, false, true),
              CERTIFICATE_CHAIN_INVALID);

    EXPECT_FALSE(provider->AddTrustAnchor(nullptr, "nothing", 7));
    ASSERT_TRUE(provider->AddTrustAnchor(nullptr, pki.rootCert.data(), pki.rootCert.size()));
    CertificateInfo info;
    EXPECT_EQ(provider->ValidateCertificate(nullptr, leafAndIntermediate.data(), leafAndIntermediate.size(), &info,
                                            false, true),
              CERTIFICATE_VALID);
    // After a successful chain check the record lists the certificates handed in, leaf first, as
    // the same PEM text. The root is not among them, since it came from the anchors.
    ASSERT_EQ(info.certificates.size(), 2u);
    EXPECT_EQ(info.certificates[0], pki.leafCert);
    EXPECT_EQ(info.certificates[1], pki.intermediateCert);
    // The leaf alone lacks its intermediate.
    EXPECT_EQ(provider->ValidateCertificate(nullptr, pki.leafCert.data(), pki.leafCert.size(), nullptr, false, true),
              CERTIFICATE_CHAIN_INVALID);
    // Expired under a trusted root.
    EXPECT_EQ(provider->ValidateCertificate(nullptr, expired.data(), expired.size(), nullptr, true, true),
              CERTIFICATE_CHAIN_INVALID);
    // The same expired certificate is valid without the chain check, so a caller who needs the
    // expiry noticed must ask for that check or compare notAfter itself.
    EXPECT_EQ(provider->ValidateCertificate(nullptr, expired.data(), expired.size(), nullptr, true, false),
              CERTIFICATE_VALID);
}

TEST_F(CertificateTest, PemDecodeAndEncode)
{
    const TestPki& pki = Pki();
    // The DER form made by openssl is the reference: decoding must reproduce it byte for byte.
    RunCommand("openssl x509 -in " + pki.Path("leaf.pem") + " -outform DER -out " + tmp.File("leaf.der"));
    std::string der = ReadFile(tmp.File("leaf.der"));
    ASSERT_FALSE(der.empty());

    std::string lf = pki.leafCert;
    std::string crlf;
    for (char c : lf) {
        if (c == '\n') crlf += "\r\n";
        else crlf += c;
    }
    // Drops the last newline, so the text ends directly with the dashes of the END line.
    std::string noFinalTerminator = lf.substr(0, lf.size() - 1);
    for (const std::string* text : {&lf, &crlf, &noFinalTerminator}) {
        size_t n = 0;
        uint8_t* decoded = provider->DecodePem(nullptr, text->c_str(), &n);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), n), der);
        std::free(decoded);
    }

    char* pem = provider->EncodePem(nullptr, reinterpret_cast<const uint8_t*>(der.data()), der.size());
    ASSERT_NE(pem, nullptr);
    std::string text = pem;
    std::free(pem);
    // The encoder ends its lines with CR LF. Searching backwards from position 0 can match at the
    // very start alone, which makes this a prefix test.
    EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
    std::istringstream lines(text);
    std::string line;
    std::vector<size_t> lengths;
    while (std::getline(lines, line)) lengths.push_back(line.size());
    ASSERT_GE(lengths.size(), 4u);
    for (size_t i = 1; i + 2 < lengths.size(); i++) EXPECT_EQ(lengths[i], 65u) << "line " << i;  // 64 + CR
    EXPECT_LE(lengths[lengths.size() - 2], 65u);
    // The END line has 25 characters, and CR LF makes 27.
    EXPECT_EQ(text.substr(text.size() - 27), "-----END CERTIFICATE-----\r\n");

    // Round trip through openssl's own reader.
    WriteFile(tmp.File("encoded.pem"), text);
    std::string out;
    EXPECT_EQ(RunCommand("openssl x509 -in " + tmp.File("encoded.pem") + " -noout -subject", &out), 0) << out;
    size_t n = 0;
    uint8_t* back = provider->DecodePem(nullptr, text.c_str(), &n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), der);
    std::free(back);

    // Empty and null text are both refused with null; for empty text the length is also set to 0,
    // so the value left from the decoding above does not survive.
    EXPECT_EQ(provider->DecodePem(nullptr, "", &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(provider->DecodePem(nullptr, nullptr, &n), nullptr);
}

} // namespace

// The names a certificate made by the openssl tool serves, as a browser
// checks them: addresses by IP entries alone (a DNS entry "127.0.0.1" names
// no address), names by DNS entries without regard to case, "*" as the
// whole first label of a name of three labels or more, standing for one
// label only; the common name counts for nothing.
TEST_F(CertificateTest, TheNamesACertificateServesAreTheOnesABrowserTakes)
{
    // Hosts are written as in a URL, so an IPv6 address needs its brackets: "[::1]" matches and
    // "::1" does not. Addresses are compared by value, which is why the long spelling
    // 0:0:0:0:0:0:0:1 serves "[::1]", yet an IPv4 address and its ::ffff: form count as different.
    // A final dot in a DNS entry also prevents a match.
    const struct {
        const char* san;    // the subjectAltName given to openssl
        const char* host;   // as it stands in an address
        bool names;
    } cases[] = {
        { "DNS:localhost,IP:127.0.0.1,IP:::1", "localhost", true },
        { "DNS:localhost,IP:127.0.0.1,IP:::1", "127.0.0.1", true },
        { "DNS:localhost,IP:127.0.0.1,IP:::1", "[::1]", true },
        { "DNS:LocalHost", "localhost", true },
        { "DNS:localhost", "LOCALHOST", true },
        { "DNS:localhost", "127.0.0.1", false },
        { "DNS:localhost", "[::1]", false },
        { "DNS:127.0.0.1,DNS:::1", "127.0.0.1", false },
        { "DNS:127.0.0.1,DNS:::1", "[::1]", false },
        { "IP:0:0:0:0:0:0:0:1", "[::1]", true },
        { "IP:::1", "::1", false },
        { "IP:127.0.0.1", "[::ffff:127.0.0.1]", false },
        { "IP:::ffff:127.0.0.1", "127.0.0.1", false },
        { "IP:127.0.0.2", "127.0.0.1", false },
        { "DNS:localhost.", "localhost", false },
        { "DNS:ordalis.localhost", "localhost", false },
        { "DNS:localhost", "ordalis.localhost", false },
        { "DNS:*.localhost", "localhost", false },
        { "DNS:*.localhost", "ordalis.localhost", false },
        { "DNS:*.pbx.localhost", "a.pbx.localhost", true },
        { "DNS:*.pbx.localhost", "A.PBX.LocalHost", true },
        { "DNS:*.pbx.localhost", "pbx.localhost", false },
        { "DNS:*.pbx.localhost", "b.a.pbx.localhost", false },
        { "DNS:*.pbx.localhost", ".pbx.localhost", false },
        { "DNS:a*.pbx.localhost", "ab.pbx.localhost", false },
        { "DNS:*", "localhost", false },
        { "DNS:*.0.0.1", "127.0.0.1", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.san) + " " + c.host);
        std::string out;
        // A new key and certificate overwrite those of the previous row. The single quotes keep
        // the shell from expanding the "*" in wildcard names, and 2>&1 brings the tool's error
        // text into the failure message.
        ASSERT_EQ(RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                             " -subj /CN=localhost -addext 'subjectAltName=" + std::string(c.san) + "' -keyout " +
                                 tmp.File("k.pem") + " -out " + tmp.File("c.pem") + " 2>&1",
                             &out),
                  0)
            << out;
        std::string pem = ReadFile(tmp.File("c.pem"));
        CertificateInfo info;
        // Neither a key nor a chain is asked for: the file holds the certificate alone,
        // self-signed and under no anchor, and what the test needs is the names in the record.
        ASSERT_EQ(provider->ValidateCertificate(nullptr, pem.data(), pem.size(), &info, false, false),
                  CERTIFICATE_VALID);
        EXPECT_EQ(CertificateNamesHost(info, c.host), c.names);
    }
    // Without subject alternative names: the common name is not taken.
    std::string out;
    // The same command without the subjectAltName extension. The common name equals the host asked
    // for below, so a match could come from nowhere else.
    ASSERT_EQ(RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                         " -subj /CN=localhost -keyout " + tmp.File("k.pem") + " -out " + tmp.File("c.pem") + " 2>&1",
                         &out),
              0)
        << out;
    std::string pem = ReadFile(tmp.File("c.pem"));
    CertificateInfo info;
    ASSERT_EQ(provider->ValidateCertificate(nullptr, pem.data(), pem.size(), &info, false, false), CERTIFICATE_VALID);
    EXPECT_FALSE(CertificateNamesHost(info, "localhost"));
}
