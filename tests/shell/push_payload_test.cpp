// Push payload decryption against an independent RC4: python3-pycryptodome's
// ARC4 (keys of 5 to 256 bytes) or libcrypto's RC4 through ctypes (other
// lengths) encrypts an inner payload under a key built the way the PBX
// builds it; the shell must read it back, and fail the way the PBX's clients
// fail on a wrong password, cut or non-hexadecimal text.
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/ios_data.h"
#include "shell/push_payload.h"
#include "tests/shell/push_encrypt.h"

namespace {

using push_test::EncryptEach;
using push_test::JsonQuote;
using push_test::Plain;

// Feeds push dictionaries to the shell's payload code and compares the dictionary and log lines
// that come back. Decrypt() is the path most of the tests share: it converts the texts, calls
// decryptNotificationPayload and collects both results in a Result. Ciphertexts come from
// EncryptEach, so a test that needs one skips when the Python module is absent. The cipher, the
// key builder and the outer payload reader are also tested directly, with fixed inputs that need
// no Python.
struct Result {
    std::optional<std::string> dictionary;
    std::vector<std::string> log;
};

// A missing password stays missing instead of becoming an empty text, because the "no password"
// case depends on that difference. The log callback writes into the local Result by reference, so
// the lines are in it by the time the call returns.
Result Decrypt(const std::string& userInfo, const std::optional<std::string>& password)
{
    Result r;
    std::optional<std::u16string> pw;
    if (password) pw = ios_utf16(password->c_str());
    std::optional<std::u16string> d = decryptNotificationPayload(
        ios_utf16(userInfo.c_str()), pw, [&](const std::string& line) { r.log.push_back(line); });
    if (d) r.dictionary = ios_utf8(*d);
    return r;
}

// Each byte gives exactly two lower-case digits, so buf needs three characters with the
// terminator. Lower case matters because the result is compared with the literals as text.
std::string Hex(const std::vector<uint8_t>& b)
{
    std::string out;
    char buf[4];
    for (uint8_t c : b) snprintf(buf, sizeof(buf), "%02x", c), out += buf;
    return out;
}

}  // namespace

TEST(PushPayloadCipher, Rfc6229KeystreamVectors)
{
    // The offset says how many keystream bytes come before the 16 that are compared. The 5-byte
    // key is checked at 0, 16 and 4096, so an error that builds up along the stream shows as well
    // as one at its start.
    struct Vector {
        std::vector<uint8_t> key;
        size_t offset;
        const char* keystream;
    } vectors[] = {
        {{1, 2, 3, 4, 5}, 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {{1, 2, 3, 4, 5}, 16, "6982944f18fc82d589c403a47a0d0919"},
        {{1, 2, 3, 4, 5}, 4096, "ff25b58995996707e51fbdf08b34d875"},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    };
    for (const Vector& v : vectors) {
        std::unique_ptr<PushPayloadCipher> c = PushPayloadCipher::Cipher();
        c->Init(3, v.key.data(), v.key.size(), false);
        // One call over the whole stream: each call starts the counters anew.
        std::vector<uint8_t> zero(v.offset + 16, 0), out(zero.size());
        // RC4 XORs the data with its keystream, so encrypting zeros yields the keystream itself.
        // For offset 16 the call covers 32 bytes and the last 16 are compared.
        c->Crypt(zero.data(), out.data(), zero.size());
        EXPECT_EQ(Hex(std::vector<uint8_t>(out.begin() + long(v.offset), out.end())), v.keystream)
            << "offset " << v.offset;
        EXPECT_EQ(c->keyLen, v.key.size());
    }
}

TEST(PushPayload, KeyIsSaltSeparatorAndPasswordBytes)
{
    // The key is the low byte of each salt unit, the separator, then the password read as pairs of
    // hexadecimal digits in either case: "ab" and "0A1b" give 'a', 'b', separator, 0x0a, 0x1b. An
    // empty salt or password still leaves the separator. A missing key means the password was
    // refused.
    struct Case {
        std::u16string salt, password;
        std::optional<std::vector<uint8_t>> key;
    } cases[] = {
        {u"ab", u"0A1b", std::vector<uint8_t>{'a', 'b', PUSH_KEY_SEPARATOR, 0x0a, 0x1b}},
        {u"", u"ff0", std::vector<uint8_t>{PUSH_KEY_SEPARATOR, 0xff}},   // odd: last digit unused
        {u"x", u"", std::vector<uint8_t>{'x', PUSH_KEY_SEPARATOR}},
        {u"\u0141\u00e9", u"00", std::vector<uint8_t>{0x41, 0xe9, PUSH_KEY_SEPARATOR, 0}},   // low 8 bits
        {u"s", u"0g", std::nullopt},
        {u"s", u"12 3", std::nullopt},
        {u"s", u"123z", std::nullopt},   // even the unused odd digit must be hexadecimal
    };
    // Comparing the optionals covers both outcomes: a refused password equals only nullopt, and an
    // accepted one must match byte for byte.
    for (const Case& c : cases) EXPECT_EQ(push_payload_key(c.salt, c.password), c.key) << ios_utf8(c.password);
}

TEST(PushPayload, NotificationDecryptsUnderAnIndependentRc4)
{
    // Without the module EncryptEach returns an empty list, and the size check below would report
    // a failure instead of a skip.
    if (!push_test::HavePycryptodome()) GTEST_SKIP() << "python3-pycryptodome is not installed";
    // With the separator and one password byte this makes a key of 302 bytes, past the 256 that
    // ARC4 takes.
    std::string longSalt(300, 'q');
    // The inner "ref" becomes "callRef" and "link" becomes "msgLink". An empty link is dropped,
    // while a missing ref still gives an empty callRef. The second case has a key of exactly 5
    // bytes (separator plus four), the shortest that goes through ARC4. In the last one the salt's
    // U+0101 counts as the single byte 0x01, and the inner text holds a character outside ASCII.
    struct Case {
        Plain plain;
        const char* dictionary;
    } cases[] = {
        {{"s4lt", "0a1B2c3D", R"({"ref":"17\n4","link":"https://pbx.example/m/1"})"},
         R"({"callRef":"17\n4","msgLink":"https://pbx.example/m/1"})"},
        {{"", "00112233", R"({"ref":"r","link":""})"}, R"({"callRef":"r"})"},
        {{"salt", "abc", R"({"link":"l"})"}, R"({"callRef":"","msgLink":"l"})"},
        // keys of 3 and 302 bytes: libcrypto's RC4
        {{"ab", "", R"({"ref":"short key"})"}, R"({"callRef":"short key"})"},
        {{longSalt, "ff", R"({"ref":"long key"})"}, R"({"callRef":"long key"})"},
        {{"\xc4\x81x", "01", "{\"ref\":\"Zo\xc3\xab\"}"}, "{\"callRef\":\"Zo\xc3\xab\"}"},
    };
    std::vector<Plain> plains;
    // The order is kept, so hex[i] belongs to cases[i] in the loop below.
    for (const Case& c : cases) plains.push_back(c.plain);
    std::vector<std::string> hex = EncryptEach(plains);
    ASSERT_EQ(hex.size(), plains.size());
    for (size_t i = 0; i < hex.size(); i++) {
        Result r = Decrypt(push_test::Push("notification", plains[i].salt, hex[i]), plains[i].password);
        ASSERT_TRUE(r.dictionary) << i << ": " << (r.log.empty() ? "" : r.log[0]);
        EXPECT_EQ(*r.dictionary, cases[i].dictionary);
        // A successful decryption logs nothing.
        EXPECT_TRUE(r.log.empty());
    }
}

TEST(PushPayload, WrongPasswordCutOrFlippedCiphertext)
{
    if (!push_test::HavePycryptodome()) GTEST_SKIP() << "python3-pycryptodome is not installed";
    std::vector<std::string> hex = EncryptEach({{"salt", "0123456789abcdef", R"({"ref":"abcdef","link":"x"})"}});
    ASSERT_EQ(hex.size(), 1u);
    const std::string& data = hex[0];

    // Another password decrypts to bytes that are no UTF-8 text.
    Result other = Decrypt(push_test::Push("notification", "salt", data), std::string("0123456789abcdee"));
    // The passwords differ only in their last byte, 0xee for 0xef, yet the whole keystream
    // changes. All inputs are fixed, so the result is the same on every run.
    EXPECT_FALSE(other.dictionary);
    ASSERT_EQ(other.log.size(), 1u);
    EXPECT_EQ(other.log[0], "decryptNotificationPayload cannot decrypt payload");

    // Cut inside: text, but no JSON.
    Result cut = Decrypt(push_test::Push("notification", "salt", data.substr(0, 20)), std::string("0123456789abcdef"));
    // 20 digits are 10 bytes, which decrypt to {"ref":"ab. A stream cipher leaves the bytes before
    // the cut intact, so this fails at the JSON step and logs a different line from the wrong
    // password.
    EXPECT_FALSE(cut.dictionary);
    EXPECT_EQ(cut.log, std::vector<std::string>{"decryptNotificationPayload failed decrypt payload"});

    // No integrity: one flipped bit inside "abcdef" changes that text only.
    std::string flipped = data;
    const size_t at = 2 * 8 + 1;   // low digit of byte 8, the "a"
    // The digit is turned into its value, its lowest bit is flipped, and it is turned back. The
    // lookup relies on the lower-case digits that Python's hex() prints. The plaintext byte
    // changes by the same bit: "a" (0x61) becomes "`" (0x60).
    flipped[at] = "0123456789abcdef"[std::string("0123456789abcdef").find(flipped[at]) ^ 1];
    Result f = Decrypt(push_test::Push("notification", "salt", flipped), std::string("0123456789abcdef"));
    ASSERT_TRUE(f.dictionary);
    EXPECT_EQ(*f.dictionary, R"({"callRef":"`bcdef","msgLink":"x"})");
}

TEST(PushPayload, UnreadableUserInfoGivesNothingAndItsLogLine)
{
    // Apart from its length this is a valid payload with type, salt and data, so only the size
    // limit can refuse it. The padding alone reaches the limit and the other members take it over.
    std::string big = "{\"type\":\"notification\",\"salt\":\"s\",\"data\":\"00\",\"pad\":\"" +
                      std::string(PUSH_PAYLOAD_DATA_MAX, 'p') + "\"}";
    // The cases go from the outside in: the dictionary, the payload text, its members, the
    // password, the ciphertext. Non-hexadecimal data and a non-hexadecimal password share one log
    // line. Empty data is valid hexadecimal but decrypts to an empty text, which is no JSON.
    struct Case {
        const char* name;
        std::string userInfo;
        std::optional<std::string> password;
        const char* log;
    } cases[] = {
        {"no data", R"({"aps":{}})", "00", "no payload data"},
        {"data not an object", R"({"data":"x"})", "00", "no payload data"},
        {"payloadData not a text", R"({"data":{"payloadData":{"type":"notification"}}})", "00", "no payload data"},
        {"not json", R"({"data":{"payloadData":"{\"type\":"}})", "00", "payload data not json"},
        {"json but no object", R"({"data":{"payloadData":"[1]"}})", "00", "payload data not json"},
        {"over 16 KiB", "{\"data\":{\"payloadData\":" + JsonQuote(big) + "}}", "00", "payload data not json"},
        {"no salt", R"({"data":{"payloadData":"{\"type\":\"notification\",\"data\":\"00\"}"}})", "00",
         "no type salt data"},
        {"salt a number", R"({"data":{"payloadData":"{\"type\":\"notification\",\"salt\":1,\"data\":\"00\"}"}})",
         "00", "no type salt data"},
        {"no password", push_test::Push("notification", "s", "00"), std::nullopt, "no password"},
        {"data not hex", push_test::Push("notification", "s", "0x12"), "00", "cannot decrypt payload"},
        {"password not hex", push_test::Push("notification", "s", "00"), "secret", "cannot decrypt payload"},
        {"empty data", push_test::Push("notification", "s", ""), "00", "failed decrypt payload"},
    };
    for (const Case& c : cases) {
        Result r = Decrypt(c.userInfo, c.password);
        EXPECT_FALSE(r.dictionary) << c.name;
        // Comparing the whole list also requires that each failure logs exactly one line.
        EXPECT_EQ(r.log, std::vector<std::string>{std::string("decryptNotificationPayload ") + c.log}) << c.name;
    }
}

TEST(PushPayload, OwnNotificationUnchangedOtherTypesNothing)
{
    // With "callRef" at the top level the text comes back character for character, although there
    // is no password and payloadData is no JSON.
    const char own[] = R"({"callRef":"5","data":{"payloadData":"garbage"}})";
    Result r = Decrypt(own, std::nullopt);
    ASSERT_TRUE(r.dictionary);
    EXPECT_EQ(*r.dictionary, own);
    EXPECT_TRUE(r.log.empty());

    // The skip stands here so that the part above, which needs no ciphertext, runs on every
    // machine.
    if (!push_test::HavePycryptodome()) GTEST_SKIP() << "python3-pycryptodome is not installed";
    std::vector<std::string> hex = EncryptEach({{"s", "aa", R"({"ref":"1","confID":"c"})"}});
    ASSERT_EQ(hex.size(), 1u);
    // Salt, password and ciphertext belong together, so the type "call" is the only reason left to
    // refuse this push.
    Result call = Decrypt(push_test::Push("call", "s", hex[0]), std::string("aa"));
    EXPECT_FALSE(call.dictionary);
    EXPECT_EQ(call.log, std::vector<std::string>{"decryptNotificationPayload unknown type"});
}

TEST(PushPayload, OuterPayloadForThePushHandler)
{
    JsonIo info;
    ASSERT_TRUE(info.decode(
        u"{\"data\":{\"payloadData\":\"{\\\"type\\\":\\\"badge\\\",\\\"badge\\\":7}\"}}"));
    PushOuterPayload outer;
    std::vector<std::string> log;
    ASSERT_EQ(push_payload_read(info, info.get_first(JsonIo::OBJECT, JsonIo::NONE), "onMessageReceived",
                                [&](const std::string& l) { log.push_back(l); }, &outer),
              PushRead::OK);
    EXPECT_EQ(outer.type, std::u16string(u"badge"));
    // The badge is a number in the JSON but is handed on as text.
    EXPECT_EQ(outer.badge, std::u16string(u"7"));
    // A missing salt is no error at this stage, since a badge push carries nothing encrypted.
    EXPECT_FALSE(outer.salt);
    JsonIo inner;
    EXPECT_EQ(push_payload_decrypt(u"s", std::nullopt, u"00", "onMessageReceived",
                                   [&](const std::string& l) { log.push_back(l); }, &inner),
              PushDecrypt::NO_PASSWORD);
    // The single line is the decryption's, so reading the outer payload logged nothing. The name
    // passed in becomes the prefix of the line.
    EXPECT_EQ(log, std::vector<std::string>{"onMessageReceived no password"});
}
