// The NTLM challenge decoder on arbitrary server input, and the answer built
// from every challenge it accepts. The input is taken as the decoded message
// (so the fuzzer reaches the field checks) and, when its first byte is odd, as
// the header text itself.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "network/ntlm.h"
#include "runtime/encoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 65536) return 0;
    std::string text;
    if (data[0] & 1) {
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
        text = text.c_str();
    }
    else {
        text.assign(4 * ((size - 1 + 2) / 3) + 1, '\0');
        text.resize(size_t(base64_encode(data + 1, &text[0], int(size - 1))));
    }
    try {
        NTLMType2Message challenge(text.c_str());
        NTLMType3Message answer("user", "password", "domain", nullptr, &challenge);
        answer.AddFlags(NTLM_REQUEST_TARGET);
        volatile size_t n = answer.GetSize();
        (void)n;
    }
    catch (const std::runtime_error&) {
    }
    return 0;
}
