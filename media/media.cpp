/*
 * Translates the media engine's numeric values to the texts used in signaling and back, and
 * manages the heap strings held by the media records. Each lookup walks or indexes a constant
 * table, so the functions keep no state between calls. A failed lookup gives an empty text, null,
 * 0, false or -1 depending on the function, and callers have to test for the right one. The record
 * destructors release their strings through media_free, the counterpart of media_strdup, and a
 * configuration also deletes the ICE block, candidates and codecs it owns.
 */
#include "media/media.h"

#include <cstdlib>
#include <cstring>

#include "runtime/identifiers.h"

const char* media_type_name(uint32 type)
{
    switch (type) {
    case MEDIA_TYPE_AUDIO: return "AUDIO";
    case MEDIA_TYPE_VIDEO: return "VIDEO";
    case MEDIA_TYPE_APPSHARING: return "APPSHARING";
    default: return "";
    }
}

const char* media_type_src(uint32 type)
{
    return type == MEDIA_TYPE_AUDIO ? "Audio" : "Video";
}

namespace {

// Pairs number and name explicitly because coder numbers have gaps (27 is followed by 128, then
// 192), so they cannot index an array.
struct CoderName {
    uint32 coder;
    const char* name;
};

// Only the first application-sharing coder has a name of its own.
const CoderName coderNames[] = {
    {CODER_G711A, "G711A"},     {CODER_G711U, "G711u"},     {CODER_G723_53, "G723-53"},
    {CODER_G723_63, "G723-63"}, {CODER_G729, "G729"},       {CODER_G729A, "G729A"},
    {CODER_G729B, "G729B"},     {CODER_G729AB, "G729AB"},   {CODER_G726_40, "G726-40"},
    {CODER_G726_32, "G726-32"}, {CODER_G726_24, "G726-24"}, {CODER_G726_16, "G726-16"},
    {CODER_GSM, "GSM"},         {CODER_DIV4, "DIV4"},       {CODER_LPC, "LPC"},
    {CODER_L16, "L16"},         {CODER_ILBC, "ILBC"},       {CODER_SPEEX, "SPEEX"},
    {CODER_DTMF, "DTMF"},       {CODER_CN, "CN"},           {CODER_RED, "RED"},
    {CODER_G722, "G722"},       {CODER_G7221, "G7221"},     {CODER_XPARENT, "XPARENT"},
    {CODER_OPUS_NB, "OPUS-NB"}, {CODER_OPUS_WB, "OPUS-WB"}, {CODER_AMR_WB, "AMR-WB"},
    {CODER_H264, "H264"},       {CODER_VP8, "VP8"},         {CODER_VP9, "VP9"},
    {CODER_AV1, "AV1"},         {CODER_JRFB, "JRFB"},       {CODER_JRFB2, "JRFB2"},
    {CODER_APPSHARING_VIDEO, "VIDEO_CODER"},
};

// The position is the CANDIDATE_ value, so the order must match that enum: "RELAY" at index 3 is
// CANDIDATE_RELAY.
const char* const candidateTypeNames[] = {
    "HOST", "SRFLX", "PRFLX", "RELAY", "HOST-TCP-PASSIVE", "HOST-TCP-ACTIVE", "HOST-TCP-SO",
};

// Indexed by SETUP_ROLE_ value; the null entry stands for SETUP_ROLE_NONE.
const char* const setupRoleNames[] = {nullptr, "active", "passive", "actpass", "holdconn"};

// Indexed by CONNECT_ value. Those start at 1, so entry 0 is null and reads as success.
const char* const connectResults[] = {
    nullptr, "IceFailed", "DtlsFailed", "SctpFailed", "NoCoder", "UnknownCoder", "NoRemoteConfig",
    "MessageError", "NotReachable",
};

}

const char* coder_name(uint32 coder)
{
    for (const CoderName& c : coderNames)
        if (c.coder == coder) return c.name;
    return "";
}

// No coder has number 0, so 0 is unambiguous as "not found". Case matters: "G711u" gives
// CODER_G711U, while "G711U" gives 0.
uint32 coder_from_name(const char* name)
{
    if (!name) return 0;
    for (const CoderName& c : coderNames)
        if (strcmp(c.name, name) == 0) return c.coder;
    return 0;
}

const char* candidate_type_name(uint32 type)
{
    return type < sizeof(candidateTypeNames) / sizeof(candidateTypeNames[0]) ? candidateTypeNames[type] : "";
}

// Writes *type only on a match; after false the caller's variable keeps its old value.
bool candidate_type_from_name(const char* name, uint32* type)
{
    if (!name) return false;
    for (uint32 i = 0; i < sizeof(candidateTypeNames) / sizeof(candidateTypeNames[0]); i++) {
        if (strcmp(candidateTypeNames[i], name) == 0) {
            *type = i;
            return true;
        }
    }
    return false;
}

const char* setup_role_name(uint32 role)
{
    return role < sizeof(setupRoleNames) / sizeof(setupRoleNames[0]) ? setupRoleNames[role] : nullptr;
}

uint32 setup_role_from_name(const char* name)
{
    if (!name) return SETUP_ROLE_NONE;
    // Starts at 1 because entry 0 is null and must not reach strcmp.
    for (uint32 i = 1; i < sizeof(setupRoleNames) / sizeof(setupRoleNames[0]); i++)
        if (strcmp(setupRoleNames[i], name) == 0) return i;
    return SETUP_ROLE_NONE;
}

// Seventeen events plus the terminator that strchr relies on. The extern declaration in the header
// gives this const array external linkage.
const char DTMF_EVENTS[18] = "0123456789*#ABCD!";

int dtmf_event_from_char(char digit)
{
    if (digit >= 'a' && digit <= 'd') digit = char(digit - 'a' + 'A');
    // strchr also finds the terminator, so without this test a zero character would come back as
    // event 17.
    if (digit == 0) return -1;
    const char* p = strchr(DTMF_EVENTS, digit);
    // The offset into the table is the event number: 'b' becomes 'B' above and yields 13.
    return p ? int(p - DTMF_EVENTS) : -1;
}

char dtmf_char_from_event(unsigned event)
{
    // Index 17 is the terminator, hence the bound. A -1 converted to unsigned is far above it and
    // gives 0 too.
    return event < 17 ? DTMF_EVENTS[event] : 0;
}

const char* connect_result_text(unsigned reason)
{
    return reason < sizeof(connectResults) / sizeof(connectResults[0]) ? connectResults[reason] : nullptr;
}

const char* const MEDIA_TEXT_NO_MEDIA_DATA = "No Media Data received";
// A printf format: %% prints a single percent sign, so 12 gives "Excessive loss of Data
// (12%/10s)".
const char* const MEDIA_TEXT_EXCESSIVE_LOSS = "Excessive loss of Data (%u%%/10s)";
const char* const MEDIA_TEXT_SRTP_AUTH = "SRTP authentication failed";
const char* const MEDIA_TEXT_NO_ENCRYPTION = "No Encryption";
const char* const MEDIA_TEXT_STUN_DNS = "DNS name of STUN server %u could not be resolved";
const char* const MEDIA_TEXT_TURN_DNS = "DNS name of TURN server %u could not be resolved";
const char* const MEDIA_TEXT_ICE = "ICE: No network connection between endpoints";
const char* const MEDIA_TEXT_DTLS = "DTLS failed with error code %u";
const char* const MEDIA_TEXT_RECORDING = "Recording failed (%s)";
const char* const MEDIA_TEXT_NO_CODEC = "No Media Codec found";
const char* const MEDIA_TEXT_NO_SUITABLE_CODEC = "No suitable Media Codec found";
const char* const MEDIA_TEXT_COMFORT_NOISE = "Confort Noise packet received";
const char* const MEDIA_TEXT_SCTP = "SCTP association failed (%s)";
const char* const MEDIA_TEXT_SCTP_CHANNEL_CLOSED = "SCTP data channel closed";

// Q and q stand twice so that six random bits index the alphabet directly;
// peers see only valid ICE characters either way.
const char ICE_CHARS[65] = "ABCDEFGHIJKLMNOPQQRSTUVWXYZabcdefghijklmnopqqrstuvwxyz0123456789";

// Writes exactly count characters and no terminator; the caller provides the room and terminates
// the text itself. The mask yields 0 to 63, so the alphabet's own terminator at index 64 is never
// picked.
void ice_random_chars(char* out, unsigned count)
{
    for (unsigned i = 0; i < count; i++) out[i] = ICE_CHARS[random_number() & 0x3f];
}

char* media_strdup(const char* text)
{
    return text ? strdup(text) : nullptr;
}

// strdup allocates with malloc, so these texts must be released here and not with delete. Null is
// accepted, which lets the destructors pass fields that were never set.
void media_free(char* text)
{
    free(text);
}

IceCandidate::~IceCandidate()
{
    media_free(addr);
    media_free(r_addr);
    media_free(foundation);
}

Codec::~Codec()
{
    media_free(addr);
    media_free(mcAddr);
}

MediaIceConfig::~MediaIceConfig()
{
    media_free(fingerprint);
    media_free(usr);
    media_free(pwd);
    media_free(reserved1);
    media_free(reserved2);
    while (IceCandidate* c = candidates.front()) delete c;
}

MediaConfig::~MediaConfig()
{
    media_free(addr);
    media_free(mcAddr);
    delete ice;
    while (Codec* c = codecs.front()) delete c;
}

// Inside the initializers the names in parentheses mean the parameters, not the members. As the
// texts are copied, the caller may pass a temporary buffer; a null text stays null.
ChannelMediaError::ChannelMediaError(uint32 code, const char* errorText, const char* src)
    : code(code), errorText(media_strdup(errorText)), src(media_strdup(src))
{
}

ChannelMediaError::~ChannelMediaError()
{
    media_free(errorText);
    media_free(src);
}
