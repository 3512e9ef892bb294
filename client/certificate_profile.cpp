/*
 * Turns PEM text into a finished property list by copying the certificate's base64 body,
 * undecoded, between two constant pieces of XML. A sizing call and a writing call run through the
 * same checks, so both give the same length for the same input. Nothing is kept between calls.
 */
#include "client/certificate_profile.h"

#include <cstring>

namespace {

const char* const PEM_BEGIN = "-----BEGIN CERTIFICATE-----";
const char* const PEM_END = "-----END CERTIFICATE-----";

// Stops right after the opening data tag without a line feed, because the copied body brings its
// own at both ends.
const char PROFILE_HEAD[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n\t<key>PayloadContent</key>\n\t<array>\n\t\t<dict>\n"
    "\t\t\t<key>PayloadCertificateFileName</key>\n\t\t\t<string>cert.pem</string>\n"
    "\t\t\t<key>PayloadContent</key>\n\t\t\t<data>";
const char PROFILE_TAIL[] =
    "\t\t\t</data>\n"
    "\t\t\t<key>PayloadDescription</key>\n"
    "\t\t\t<string>Provides device authentication (certificate or identity).</string>\n"
    "\t\t\t<key>PayloadDisplayName</key>\n\t\t\t<string>cert.pem</string>\n"
    "\t\t\t<key>PayloadIdentifier</key>\n\t\t\t<string>com.velmora.clientios.cert</string>\n"
    "\t\t\t<key>PayloadOrganization</key>\n\t\t\t<string>velmora</string>\n"
    "\t\t\t<key>PayloadType</key>\n\t\t\t<string>com.apple.security.root</string>\n"
    "\t\t\t<key>PayloadUUID</key>\n\t\t\t<string>6cce58a9-9b1d-49ba-a4a2-848bfe98064e</string>\n"
    "\t\t\t<key>PayloadVersion</key>\n\t\t\t<integer>1</integer>\n"
    "\t\t</dict>\n\t</array>\n"
    "\t<key>PayloadDescription</key>\n\t<string>velmora settings</string>\n"
    "\t<key>PayloadDisplayName</key>\n\t<string>velmora self-signed certificate</string>\n"
    "\t<key>PayloadIdentifier</key>\n\t<string>com.velmora.clientios.cert</string>\n"
    "\t<key>PayloadOrganization</key>\n\t<string>velmora</string>\n"
    "\t<key>PayloadType</key>\n\t<string>Configuration</string>\n"
    "\t<key>PayloadUUID</key>\n\t<string>33190309-6846-4375-925b-12d4ef35ca00</string>\n"
    "\t<key>PayloadVersion</key>\n\t<integer>1</integer>\n"
    "</dict>\n<!-- server profile -->\n</plist>\n";
// The profile is head + body + tail: the body length plus this.
static_assert(sizeof(PROFILE_HEAD) - 1 == 324 && sizeof(PROFILE_TAIL) - 1 == 1056, "profile frame");

// Compares raw bytes within length, so the text needs no terminating zero. Writing the bound as i
// + n <= length keeps a needle longer than the text from wrapping the unsigned arithmetic.
const char* find(const char* text, size_t length, const char* needle)
{
    size_t n = strlen(needle);
    for (size_t i = 0; i + n <= length; i++)
        if (memcmp(text + i, needle, n) == 0) return text + i;
    return nullptr;
}

}  // namespace

size_t certificate_profile(char* buffer, const char* pem, size_t length)
{
    if (!pem || !length) return 0;
    const char* begin = find(pem, length, PEM_BEGIN);
    if (!begin) return 0;
    const char* body = static_cast<const char*>(memchr(begin, '\n', size_t(pem + length - begin)));
    if (!body) return 0;
    // Searching from body ignores an end marker that stands before the begin line, and stops at
    // the first certificate of a chain.
    const char* end = find(body, size_t(pem + length - body), PEM_END);
    // The body runs from the line feed after the begin line to the one before the end line.
    if (!end || end == body || end[-1] != '\n') return 0;
    // Counts both line feeds: a body line "QUJD" gives n = 6 and a profile of 324 + 6 + 1056 =
    // 1386 bytes.
    size_t n = size_t(end - body);
    size_t head = sizeof(PROFILE_HEAD) - 1, tail = sizeof(PROFILE_TAIL) - 1;
    // No terminating zero is written, so the caller must go by the returned size, and buffer must
    // hold that many bytes.
    if (buffer) {
        memcpy(buffer, PROFILE_HEAD, head);
        memcpy(buffer + head, body, n);
        memcpy(buffer + head + n, PROFILE_TAIL, tail);
    }
    return head + n + tail;
}
