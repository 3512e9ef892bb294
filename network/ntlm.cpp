/*
 * Builds and reads the three messages of an NTLM handshake. A type 1 message opens it, the
 * server's base64 type 2 message is decoded and checked in its constructor, and a type 3 message
 * answers the challenge found there. Types 1 and 3 are built lazily: setters mark them dirty, and
 * GetData or GetSize rebuilds the bytes when needed. Each message is a fixed header whose length
 * and offset fields point into the data behind it, with numbers in little-endian order. Refused
 * input is reported by exception.
 */
#include "network/ntlm.h"

#include <cstring>
#include <stdexcept>

#include "runtime/cipher.h"
#include "runtime/encoders.h"
#include "runtime/hash.h"
#include "runtime/identifiers.h"
#include "runtime/str.h"
#include "runtime/time_helpers.h"

namespace {

const uint8_t ntlmSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

constexpr size_t TYPE1_HEADER = 32;
constexpr size_t TYPE2_HEADER = 48;
constexpr size_t TYPE3_HEADER = 64;
constexpr size_t LM_RESPONSE_LENGTH = 24;
constexpr size_t NTLMV1_RESPONSE_LENGTH = 24;
// Response version bytes, reserved bytes, time stamp, client challenge and
// the reserved words around the target information, plus the 16-byte proof.
constexpr size_t NTLMV2_BLOB_FIXED = 32;
constexpr size_t NTLMV2_PROOF = 16;
// 1601-01-01 to 1970-01-01 in 100 ns units.
constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;

// Keeps the low 16 bits and writes bytes one by one, so neither host byte order nor alignment
// matters.
void Put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

uint32_t Get16(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Length, maximum length (the same) and offset.
void PutBuffer(uint8_t* p, size_t length, size_t offset)
{
    Put16(p, uint32_t(length));
    Put16(p + 2, uint32_t(length));
    Put32(p + 4, uint32_t(offset));
}

// UTF-16LE bytes of a UTF-8 text.
std::vector<uint8_t> Utf16le(const std::string& text)
{
    // UTF-16 never needs more units than UTF-8 has bytes: one byte gives one unit, four bytes give
    // two.
    std::vector<uint16> units(text.size() + 1);
    int n = utf8_to_utf16(text.c_str(), units.data(), int(text.size()));
    std::vector<uint8_t> out(size_t(n) * 2);
    for (int i = 0; i < n; i++) Put16(&out[size_t(i) * 2], units[size_t(i)]);
    return out;
}

// Only a to z change, independent of the locale; other bytes, including UTF-8 sequences, pass
// through.
std::string AsciiUpper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

void Md4(const void* data, size_t length, uint8_t out[16])
{
    hash h;
    h.init(HASH_MD4);
    h.update(data, length);
    h.final(out);
}

// Encrypts a single 8-byte block. The key is given as 7 bytes, that is 56 bits without parity.
void DesEncrypt(const uint8_t key7[7], const uint8_t in[8], uint8_t out[8])
{
    Cipher c;
    c.Init(CHIPHER_DES, key7, 7, true, true);
    c.Block(in, out);
}

// DESL: the 16-byte key, zero-padded to 21 bytes, as three DES keys over the
// 8-byte challenge.
void Desl(const uint8_t key16[16], const uint8_t challenge[8], uint8_t out[24])
{
    // The three keys are bytes 0-6, 7-13 and 14-20; the last has two bytes of real key and five
    // zeros. Three 8-byte blocks make up the 24-byte response.
    uint8_t key[21] = {};
    memcpy(key, key16, 16);
    for (int i = 0; i < 3; i++) DesEncrypt(key + 7 * i, challenge, out + 8 * i);
}

void HmacMd5(const uint8_t* key, size_t keyLength, const std::vector<uint8_t>& data, uint8_t out[16])
{
    hmac m;
    m.init(HASH_MD5, key, keyLength);
    m.update(data.data(), data.size());
    m.final(out);
}

void Fail(const char* text)
{
    // Throwing from a message constructor means that no half-read object exists; code after a call
    // to Fail is not reached.
    throw std::runtime_error(text);
}

}

// ---------------------------------------------------------------- type 1

NTLMType1Message::NTLMType1Message(const char* domain, const char* workstation)
    : domain(domain ? domain : ""), workstation(workstation ? workstation : "")
{
}

void NTLMType1Message::AddFlags(uint32_t add)
{
    // Bits can be added but not taken back, and those set by Build stay set too.
    flags |= add;
    dirty = true;
}

const uint8_t* NTLMType1Message::GetData()
{
    // The pointer is good until the next rebuild, which may move the buffer.
    if (dirty) Build();
    return message.data();
}

size_t NTLMType1Message::GetSize()
{
    if (dirty) Build();
    return message.size();
}

void NTLMType1Message::Build()
{
    // With domain "CORP" and workstation "PC" the message has 38 bytes: the domain at 32, the
    // workstation at 36. Zero filling leaves the fields of an absent name empty.
    message.assign(TYPE1_HEADER + domain.size() + workstation.size(), 0);
    uint8_t* m = message.data();
    memcpy(m, ntlmSignature, 8);
    Put32(m + 8, 1);
    if (!domain.empty()) {
        flags |= NTLM_NEGOTIATE_DOMAIN_SUPPLIED;
        PutBuffer(m + 16, domain.size(), TYPE1_HEADER);
        memcpy(m + TYPE1_HEADER, domain.data(), domain.size());
    }
    if (!workstation.empty()) {
        flags |= NTLM_NEGOTIATE_WORKSTATION_SUPPLIED;
        PutBuffer(m + 24, workstation.size(), TYPE1_HEADER + domain.size());
        memcpy(m + TYPE1_HEADER + domain.size(), workstation.data(), workstation.size());
    }
    // Written last, since the blocks above may have added bits.
    Put32(m + 12, flags);
    dirty = false;
}

// ---------------------------------------------------------------- type 2

NTLMType2Message::NTLMType2Message(const char* base64)
{
    size_t textLength = base64 ? strlen(base64) : 0;
    // An early refusal: 40 characters decode to 30 bytes at most. The check against the header
    // size below is the one the field reads depend on.
    if (textLength < 40) Fail("NTLMType2Message::NTLMType2Message(): Message byte stream to short.");
    message.assign(textLength + 1, 0);
    // Decoded data is shorter than its base64 text, so the buffer suffices. A result of zero or
    // less leaves an empty message, which is refused next.
    int n = base64_decode(base64, message.data(), int(message.size()));
    message.resize(size_t(n > 0 ? n : 0));
    // Every field read below lies inside the header, so a shorter message is
    // refused before anything is read.
    if (message.size() < TYPE2_HEADER) Fail("NTLMType2Message::NTLMType2Message(): Message byte stream to short.");
    if (memcmp(message.data(), ntlmSignature, 7) != 0 || Get32(&message[8]) != 2)
        Fail("NTLMType2Message::NTLMType2Message(): NTLM response is not a valid type 2 message.");
    flags = Get32(&message[20]);
    if (!(flags & (NTLM_NEGOTIATE_NTLM | NTLM_NEGOTIATE_EXTENDED_SESSIONSECURITY)))
        Fail("NTLMType2Message::NTLMType2Message(): The response message doesn neither support NTLMv1 nor NLTMv2");

    // Length at 40 and offset at 44 end exactly with the 48-byte header. The range is checked here
    // because the type 3 message later copies it unchecked. Comparing the length with the
    // remaining size avoids a sum that could wrap.
    targetInfoLength = Get16(&message[40]);
    targetInfoOffset = Get32(&message[44]);
    if (targetInfoLength == 0) {
        targetInfoOffset = 0;
    }
    else if (targetInfoOffset > message.size() || targetInfoLength > message.size() - targetInfoOffset) {
        Fail("NTLMType2Message::NTLMType2Message(): indicated target information not available in data stream.");
    }
    // Needs flags, which decide how the name is encoded.
    ReadTargetName();
}

void NTLMType2Message::ReadTargetName()
{
    size_t length = Get16(&message[12]);
    size_t offset = Get32(&message[16]);
    if (length == 0) return;
    // The offset is tested first, so the subtraction cannot go below zero.
    if (offset > message.size() || length > message.size() - offset)
        Fail("NTLMType2Message::ReadTargetName(): indicated target name not available in data stream.");
    const uint8_t* p = &message[offset];
    if (flags & NTLM_NEGOTIATE_UNICODE) {
        // An odd last byte is dropped.
        size_t count = length / 2;
        std::vector<uint16> units(count);
        for (size_t i = 0; i < count; i++) units[i] = uint16(Get16(p + 2 * i));
        // At most three bytes per unit, and the NUL.
        std::vector<char> text(count * 3 + 1);
        int n = utf16n_to_utf8(units.data(), int(count), text.data(), int(text.size()));
        targetName.assign(text.data(), size_t(n));
    }
    else {
        targetName.assign(reinterpret_cast<const char*>(p), length);
    }
}

// ---------------------------------------------------------------- type 3

NTLMType3Message::NTLMType3Message(const char* user, const char* password, const char* domain,
                                   const char* workstation, const NTLMType2Message* type2)
    : type2(type2),
      user(user ? user : ""),
      password(password ? password : ""),
      domain(domain ? domain : ""),
      workstation(workstation ? workstation : ""),
      unicode((type2->GetFlags() & NTLM_NEGOTIATE_UNICODE) != 0)
{
    // By now type2 has been dereferenced, so it must not be null; Build reads it again, so it must
    // also outlive this object.
    if (this->user.empty()) Fail("No user name given to build type 3 response message");
    memset(clientChallenge, 0, sizeof(clientChallenge));
}

void NTLMType3Message::AddFlags(uint32_t add)
{
    flags |= add;
    dirty = true;
}

const uint8_t* NTLMType3Message::GetData()
{
    if (dirty) Build();
    return message.data();
}

// Shares the cached bytes with GetData, so size and data agree as long as no setter runs in
// between.
size_t NTLMType3Message::GetSize()
{
    if (dirty) Build();
    return message.size();
}

void NTLMType3Message::SetClientChallenge(const uint8_t challenge[8], uint64_t fileTime)
{
    // Pins the values that Build would otherwise draw at random and from the clock, making the
    // version 2 response repeatable. fileTime counts 100 ns units from 1601.
    memcpy(clientChallenge, challenge, 8);
    fixedFileTime = fileTime;
    fixedClientValues = true;
    dirty = true;
}

void NTLMType3Message::Build()
{
    bool v2 = (type2->GetFlags() & NTLM_NEGOTIATE_EXTENDED_SESSIONSECURITY) != 0;
    const size_t targetInfoLength = type2->GetTargetInfoLength();
    // With 100 bytes of target information this is 100 + 32 + 16 = 148.
    ntResponseLength = v2 ? targetInfoLength + NTLMV2_BLOB_FIXED + NTLMV2_PROOF : NTLMV1_RESPONSE_LENGTH;

    std::vector<uint8_t> d, u, w;
    if (unicode) {
        d = Utf16le(domain);
        u = Utf16le(user);
        w = Utf16le(workstation);
    }
    else {
        d.assign(domain.begin(), domain.end());
        u.assign(user.begin(), user.end());
        w.assign(workstation.begin(), workstation.end());
    }

    message.assign(TYPE3_HEADER + LM_RESPONSE_LENGTH + ntResponseLength + d.size() + u.size() + w.size(), 0);
    uint8_t* m = message.data();
    memcpy(m, ntlmSignature, 8);
    Put32(m + 8, 3);
    flags |= NTLM_NEGOTIATE_ALWAYS_SIGN;
    flags |= unicode ? NTLM_NEGOTIATE_UNICODE : NTLM_NEGOTIATE_OEM;

    // The data is laid out as domain, user, workstation, LM response and NT response, though the
    // header fields stand in another order. The field at 52 stays zero.
    size_t offset = TYPE3_HEADER;
    PutBuffer(m + 28, d.size(), offset);
    if (!d.empty()) memcpy(m + offset, d.data(), d.size());
    offset += d.size();
    PutBuffer(m + 36, u.size(), offset);
    if (!u.empty()) memcpy(m + offset, u.data(), u.size());
    offset += u.size();
    PutBuffer(m + 44, w.size(), offset);
    if (!w.empty()) memcpy(m + offset, w.data(), w.size());
    offset += w.size();
    // lm and nt point into message, so it must not be resized until both responses are written.
    uint8_t* lm = m + offset;
    PutBuffer(m + 12, LM_RESPONSE_LENGTH, offset);
    offset += LM_RESPONSE_LENGTH;
    uint8_t* nt = m + offset;
    PutBuffer(m + 20, ntResponseLength, offset);

    const uint8_t* serverChallenge = type2->GetServerChallenge();
    // The hash takes the password as UTF-16 even when the names are sent in the OEM character set.
    std::vector<uint8_t> passwordUnicode = Utf16le(password);
    uint8_t ntowfv1[16];
    Md4(passwordUnicode.data(), passwordUnicode.size(), ntowfv1);

    if (!v2) {
        flags |= NTLM_NEGOTIATE_NTLM;
        uint8_t lmPassword[14] = {};
        std::string upper = AsciiUpper(password);
        // The LM hash knows 14 characters: a shorter password is padded with zeros, a longer one
        // cut. Each half of 7 bytes is then a DES key of its own.
        memcpy(lmPassword, upper.data(), upper.size() < 14 ? upper.size() : 14);
        static const uint8_t magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
        uint8_t lmowfv1[16];
        DesEncrypt(lmPassword, magic, lmowfv1);
        DesEncrypt(lmPassword + 7, magic, lmowfv1 + 8);
        Desl(lmowfv1, serverChallenge, lm);
        Desl(ntowfv1, serverChallenge, nt);
    }
    else {
        flags |= NTLM_NEGOTIATE_EXTENDED_SESSIONSECURITY;
        uint64_t fileTime;
        if (fixedClientValues) {
            fileTime = fixedFileTime;
        }
        else {
            char chars[8];
            random_chars(chars, 8, 0);
            // Drawn anew on each rebuild, so adding flags to a finished message also changes its
            // responses.
            memcpy(clientChallenge, chars, 8);
            // A millisecond is 10000 units of 100 ns; time 0 maps to the epoch constant itself.
            fileTime = uint64_t(time_ms_now()) * 10000 + FILETIME_UNIX_EPOCH;
        }
        // Only the user name is upper-cased; the domain enters the hash as given.
        std::vector<uint8_t> identity = Utf16le(AsciiUpper(user));
        std::vector<uint8_t> domainUnicode = Utf16le(domain);
        identity.insert(identity.end(), domainUnicode.begin(), domainUnicode.end());
        uint8_t ntowfv2[16];
        HmacMd5(ntowfv1, 16, identity, ntowfv2);

        // Time stamp at 8, client challenge at 16, target information from 28, and four zero bytes
        // at the end.
        std::vector<uint8_t> blob(NTLMV2_BLOB_FIXED + targetInfoLength, 0);
        blob[0] = 1;
        blob[1] = 1;
        for (int i = 0; i < 8; i++) blob[size_t(8 + i)] = uint8_t(fileTime >> (8 * i));
        memcpy(&blob[16], clientChallenge, 8);
        if (targetInfoLength) memcpy(&blob[28], type2->GetTargetInfo(), targetInfoLength);

        std::vector<uint8_t> input(serverChallenge, serverChallenge + 8);
        input.insert(input.end(), clientChallenge, clientChallenge + 8);
        // The 16-byte HMAC plus the 8-byte client challenge fills the 24 bytes of the LM response.
        HmacMd5(ntowfv2, 16, input, lm);
        memcpy(lm + 16, clientChallenge, 8);

        // The proof covers the server challenge and the whole blob, so the blob must be complete
        // here; it is then sent right behind the proof.
        input.assign(serverChallenge, serverChallenge + 8);
        input.insert(input.end(), blob.begin(), blob.end());
        HmacMd5(ntowfv2, 16, input, nt);
        memcpy(nt + NTLMV2_PROOF, blob.data(), blob.size());
    }
    Put32(m + 60, flags);
    dirty = false;
}
