/*
 * Turns the JSON user info of a push into the short JSON text a notification needs. The outer
 * payload is read first, and its salt, together with the push password, gives the key. The
 * hexadecimal data is then decrypted in place, checked as UTF-8 and parsed as JSON. Each stage
 * runs only when the one before succeeded, and a failure ends the work with a log line and a
 * result code or an empty optional.
 */
#include "shell/push_payload.h"

#include <unicode/ustring.h>

#include <cstring>
#include <utility>

namespace {

// Gives -1 for anything but an ASCII hexadecimal digit; 'b' gives 1 + 10 = 11.
int HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

void Log(const PushLog& log, const char* prefix, const char* what)
{
    // The test lets callers pass an empty log, since calling an empty std::function throws.
    if (log) log(std::string(prefix) + " " + what);
}

// Strict UTF-8 (no overlongs, surrogates or values past U+10FFFF) as UTF-16.
bool FromUtf8(const std::vector<uint8_t>& bytes, std::u16string* out)
{
    out->clear();
    if (bytes.empty()) return true;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    const char* in = reinterpret_cast<const char*>(bytes.data());
    // With no buffer this call only measures: ICU sets the length and reports a buffer overflow,
    // which is the expected outcome here. The status must be cleared afterwards, because ICU
    // functions return at once when handed a failure status.
    u_strFromUTF8(nullptr, 0, &length, in, int32_t(bytes.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
    status = U_ZERO_ERROR;
    out->resize(size_t(length));
    u_strFromUTF8(reinterpret_cast<UChar*>(&(*out)[0]), length, &length, in, int32_t(bytes.size()), &status);
    // The buffer has no room for a terminator; ICU reports that as a warning, which U_SUCCESS
    // accepts.
    return U_SUCCESS(status);
}

// Looks at members of any type, so a name whose value is null or a number is found too.
bool HasMember(const JsonIo& j, uint16_t top, std::u16string_view name)
{
    for (uint16_t i = j.get_first(JsonIo::ANY, top); i != JsonIo::NONE; i = j.get_next(JsonIo::ANY, top, i)) {
        JsonText n = j.name_of(i);
        if (n && *n == name) return true;
    }
    return false;
}

}  // namespace

PushPayloadCipher::PushPayloadCipher()
{
    memset(dataS, 0, sizeof(dataS));
    memset(dataT, 0, sizeof(dataT));
    PushPayloadCipher* self = this;
    // The callables hold this object's address, so they are valid only while it lives and stays in
    // place; a copied object would carry callables that still work on the first one.
    Init = [self](int kind, const uint8_t* key, size_t len, bool enc) { self->Init_(kind, key, len, enc); };
    Crypt = [self](const uint8_t* in, uint8_t* out, size_t len) { self->Crypt_(in, out, len); };
}

void PushPayloadCipher::Init_(int, const uint8_t* key, size_t length, bool)
{
    keyLen = length;
    for (unsigned i = 0; i < 256; i++) {
        dataS[i] = uint8_t(i);
        // The key repeats to fill the table: with 5 key bytes, entry 7 takes key byte 2. The test
        // for zero length avoids a modulo by zero.
        dataT[i] = length ? key[i % length] : 0;
    }
    unsigned j = 0;
    for (unsigned i = 0; i < 256; i++) {
        j = (j + dataS[i] + dataT[i]) & 0xff;
        std::swap(dataS[i], dataS[j]);
    }
}

void PushPayloadCipher::Crypt_(const uint8_t* in, uint8_t* out, size_t len)
{
    unsigned i = 0, j = 0;
    for (size_t n = 0; n < len; n++) {
        i = (i + 1) & 0xff;
        j = (j + dataS[i]) & 0xff;
        std::swap(dataS[i], dataS[j]);
        // Each input byte is read before its output is written, which is what lets both be the
        // same buffer. The mask wraps the sum into the table: 200 + 100 = 300 gives index 44.
        out[n] = in[n] ^ dataS[(dataS[i] + dataS[j]) & 0xff];
    }
}

bool push_hex_bytes(std::u16string_view hex, std::vector<uint8_t>* out)
{
    out->clear();
    out->reserve(hex.size() / 2);
    // All characters are checked before any is converted, so a failure leaves the output empty,
    // and even an unused odd last digit must be hexadecimal.
    for (char16_t c : hex)
        if (HexDigit(c) < 0) return false;
    // "4f3" gives the single byte 0x4f (4 << 4 | 15). Writing the bound as i + 1 avoids the wrap
    // that size() - 1 would have on empty text.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out->push_back(uint8_t(HexDigit(hex[i]) << 4 | HexDigit(hex[i + 1])));
    return true;
}

std::optional<std::vector<uint8_t>> push_payload_key(std::u16string_view salt, std::u16string_view password)
{
    std::vector<uint8_t> secret;
    // An empty password passes, leaving salt and separator as the key. Salt "ab" with password
    // "4f" gives the bytes 61 62 3a 4f.
    if (!push_hex_bytes(password, &secret)) return std::nullopt;
    std::vector<uint8_t> key;
    key.reserve(salt.size() + 1 + secret.size());
    for (char16_t c : salt) key.push_back(uint8_t(c & 0xff));
    key.push_back(PUSH_KEY_SEPARATOR);
    key.insert(key.end(), secret.begin(), secret.end());
    return key;
}

PushDecrypt push_payload_decrypt(std::u16string_view salt, const std::optional<std::u16string>& password,
                                 std::u16string_view data, const char* prefix, const PushLog& log, JsonIo* inner)
{
    inner->reset();
    // Only an absent password stops here; an empty one goes on to the key.
    if (!password) {
        Log(log, prefix, "no password");
        return PushDecrypt::NO_PASSWORD;
    }
    std::optional<std::vector<uint8_t>> key = push_payload_key(salt, *password);
    std::vector<uint8_t> bytes;
    if (!key || !push_hex_bytes(data, &bytes)) {
        Log(log, prefix, "cannot decrypt payload");
        return PushDecrypt::CANNOT_DECRYPT;
    }
    std::unique_ptr<PushPayloadCipher> cipher = PushPayloadCipher::Cipher();
    cipher->Init(3, key->data(), key->size(), false);
    cipher->Crypt(bytes.data(), bytes.data(), bytes.size());
    std::u16string text;
    if (!FromUtf8(bytes, &text)) {
        Log(log, prefix, "cannot decrypt payload");
        return PushDecrypt::CANNOT_DECRYPT;
    }
    // The cipher cannot tell a wrong but hexadecimal password from the right one, so it shows only
    // in the UTF-8 check above or here. Text that parses but has no top object, such as "[1]", is
    // refused as well.
    if (!inner->decode(text) || inner->get_first(JsonIo::OBJECT, JsonIo::NONE) == JsonIo::NONE) {
        Log(log, prefix, "failed decrypt payload");
        return PushDecrypt::FAILED_DECRYPT;
    }
    return PushDecrypt::OK;
}

PushRead push_payload_read(const JsonIo& userInfo, uint16_t top, const char* prefix, const PushLog& log,
                           PushOuterPayload* out)
{
    *out = PushOuterPayload();
    // A user info that did not parse arrives as NONE and ends as missing payload data.
    uint16_t data = top == JsonIo::NONE ? JsonIo::NONE : userInfo.get_object(top, std::u16string_view(u"data"));
    JsonText payloadData = data == JsonIo::NONE ? std::nullopt
                                                : userInfo.get_value_view(data, JsonIo::FLAG_STRING,
                                                                          std::u16string_view(u"payloadData"));
    if (!payloadData) {
        Log(log, prefix, "no payload data");
        return PushRead::NO_PAYLOAD_DATA;
    }
    JsonIo payload;
    uint16_t o = JsonIo::NONE;
    // Counted in UTF-8 bytes, at most three for each UTF-16 unit.
    size_t bytes = 0;
    for (char16_t c : *payloadData) bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    // The size is tested first so that an overlong text is never parsed. Too long, unparsable and
    // not an object all leave o at NONE and share the exit below.
    if (bytes <= PUSH_PAYLOAD_DATA_MAX && payload.decode(*payloadData))
        o = payload.get_first(JsonIo::OBJECT, JsonIo::NONE);
    if (o == JsonIo::NONE) {
        Log(log, prefix, "payload data not json");
        return PushRead::NOT_JSON;
    }
    // Missing members still give OK; the caller decides which ones it needs.
    out->type = payload.get_string(o, std::u16string_view(u"type"));
    out->salt = payload.get_string(o, std::u16string_view(u"salt"));
    out->data = payload.get_string(o, std::u16string_view(u"data"));
    out->badge = payload.get_value(o, 0, std::u16string_view(u"badge"));
    if (!out->badge) out->badge = payload.get_string(o, std::u16string_view(u"badge"));
    return PushRead::OK;
}

std::optional<std::u16string> decryptNotificationPayload(std::u16string_view userInfo,
                                                         const std::optional<std::u16string>& pushPassword,
                                                         const PushLog& log)
{
    static const char PREFIX[] = "decryptNotificationPayload";
    JsonIo info;
    uint16_t top = JsonIo::NONE;
    if (info.decode(userInfo)) top = info.get_first(JsonIo::OBJECT, JsonIo::NONE);
    // Comes before the payload is read, so such a user info needs neither a payload nor a
    // password.
    if (top != JsonIo::NONE && HasMember(info, top, u"callRef")) return std::u16string(userInfo);
    PushOuterPayload outer;
    if (push_payload_read(info, top, PREFIX, log, &outer) != PushRead::OK) return std::nullopt;
    if (!outer.type || !outer.salt || !outer.data) {
        Log(log, PREFIX, "no type salt data");
        return std::nullopt;
    }
    JsonIo inner;
    if (push_payload_decrypt(*outer.salt, pushPassword, *outer.data, PREFIX, log, &inner) != PushDecrypt::OK)
        return std::nullopt;
    // Tested only after decryption, so a push of another type with a bad password is logged as a
    // decryption failure, not as an unknown type.
    if (*outer.type != u"notification") {
        Log(log, PREFIX, "unknown type");
        return std::nullopt;
    }
    uint16_t o = inner.get_first(JsonIo::OBJECT, JsonIo::NONE);
    std::optional<std::u16string> ref = inner.get_string(o, std::u16string_view(u"ref"));
    std::optional<std::u16string> link = inner.get_string(o, std::u16string_view(u"link"));
    JsonIo result;
    uint16_t r = result.add_object(JsonIo::NONE, std::nullopt);
    // Written even without a "ref", so the result has the member that the early return above looks
    // for. An inner {"ref":"7","link":""} gives {"callRef":"7"}.
    result.add_string(r, std::u16string_view(u"callRef"), std::u16string_view(ref ? *ref : std::u16string()));
    if (link && !link->empty()) result.add_string(r, std::u16string_view(u"msgLink"), std::u16string_view(*link));
    std::u16string out;
    result.encode(out);
    return out;
}
