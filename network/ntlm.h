// The three messages of NTLM authentication over HTTP (connection-oriented,
// no signing or sealing): the negotiate message (type 1) and the
// authenticate message (type 3) are built as byte arrays, the server's
// challenge (type 2) is read from the base64 text of its WWW-Authenticate
// value. A message that cannot be read or built raises std::runtime_error
// with a text for the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Negotiate flags this client uses.
constexpr uint32_t NTLM_NEGOTIATE_UNICODE = 0x1;
constexpr uint32_t NTLM_NEGOTIATE_OEM = 0x2;
constexpr uint32_t NTLM_REQUEST_TARGET = 0x4;
constexpr uint32_t NTLM_NEGOTIATE_NTLM = 0x200;
constexpr uint32_t NTLM_NEGOTIATE_DOMAIN_SUPPLIED = 0x1000;
constexpr uint32_t NTLM_NEGOTIATE_WORKSTATION_SUPPLIED = 0x2000;
constexpr uint32_t NTLM_NEGOTIATE_ALWAYS_SIGN = 0x8000;
// Extended session security; here it also selects the NTLMv2 responses.
constexpr uint32_t NTLM_NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x80000;

class NTLMType1Message {
public:
    // Null texts count as empty.
    NTLMType1Message(const char* domain, const char* workstation);

    void AddFlags(uint32_t flags);
    const uint8_t* GetData();
    size_t GetSize();

private:
    void Build();

    std::vector<uint8_t> message;
    std::string domain;
    std::string workstation;
    uint32_t flags = 0;
    bool dirty = true;
};

class NTLMType2Message {
public:
    // Decodes and checks the message; throws std::runtime_error when it is
    // not a usable challenge.
    explicit NTLMType2Message(const char* base64);

    uint32_t GetFlags() const { return flags; }
    const std::string& GetTargetName() const { return targetName; }
    const uint8_t* GetServerChallenge() const { return message.data() + 24; }
    const uint8_t* GetTargetInfo() const { return message.data() + targetInfoOffset; }
    size_t GetTargetInfoLength() const { return targetInfoLength; }

private:
    void ReadTargetName();

    std::vector<uint8_t> message;   // exactly the decoded bytes
    std::string targetName;
    uint32_t flags = 0;
    size_t targetInfoOffset = 0;
    size_t targetInfoLength = 0;
};

class NTLMType3Message {
public:
    // Null texts count as empty; an empty user name throws. The type 2
    // message is not owned and must outlive this one.
    NTLMType3Message(const char* user, const char* password, const char* domain, const char* workstation,
                     const NTLMType2Message* type2);

    void AddFlags(uint32_t flags);
    const uint8_t* GetData();
    size_t GetSize();

    // The client challenge and the time stamp (a Windows file time in 100 ns
    // units) are random and the current time otherwise; published test
    // vectors need them fixed.
    void SetClientChallenge(const uint8_t challenge[8], uint64_t fileTime);

private:
    void Build();

    const NTLMType2Message* type2;
    std::string user;
    std::string password;
    std::string domain;
    std::string workstation;
    std::vector<uint8_t> message;
    uint32_t flags = 0;
    bool dirty = true;
    bool unicode;
    size_t ntResponseLength = 0;
    uint8_t clientChallenge[8];
    bool fixedClientValues = false;
    uint64_t fixedFileTime = 0;
};
