// A push's user info as it arrives (UTF-8 JSON text), with the push password
// on the first line: reading, decrypting and composing the notification
// dictionary must never read outside the input, whatever the salt length,
// the hexadecimal text or the decrypted bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/ios_data.h"
#include "shell/push_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nl = input.find('\n');
    std::optional<std::u16string> password;
    std::string userInfo = input;
    if (nl != std::string::npos) {
        password = ios_utf16(input.substr(0, nl).c_str());
        userInfo = input.substr(nl + 1);
    }
    std::u16string text = ios_utf16(userInfo.c_str());
    decryptNotificationPayload(text, password, PushLog());
    // The same text as the ciphertext of a payload, the password as salt.
    JsonIo inner;
    push_payload_decrypt(password ? *password : u"", password, text, "fuzz", PushLog(), &inner);
    return 0;
}
