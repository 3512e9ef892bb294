// Feeds arbitrary bytes to the receiving side of the plugin protocol: the
// 12-byte message frame and the ExtendedHeader decoder of each protocol
// version. A header that decodes is rebuilt with the setters, encoded and
// decoded again; both readings must agree. Redaction for the log must stay
// within any data.
//
// Input: one byte protocol version (mod 3), 12 bytes frame, then the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "network/http_parser.h"
#include "network/socket.h"
#include "runtime/debug.h"
#include "webserver/plugin/extended_header.h"
#include "webserver/plugin/webserver_message.h"

namespace {

// Lets a WebserverMessage be constructed without a connection; all calls do nothing.
class NullSocket : public ISocket {
public:
    void Connect(const char*, const char*) override {}
    void Bind(const char*, uint16_t) override {}
    void Listen() override {}
    void Accept(USocket*) override {}
    void Shutdown() override {}
    void Send(const void*, size_t) override {}
    void Recv(void*, size_t, bool) override {}
    void SetUser(USocket*, bool*, char**, char**) override {}
};

class FuzzLog : public IInstanceLog {
public:
    const char* GetLogName() override { return "fuzz"; }
    const char* GetLogDomain() override { return ""; }
};

void Check(bool ok)
{
    if (!ok) abort();
}

// Volatile, so the compiler cannot drop the reads whose results end up here.
volatile size_t sink;

// Touches every byte a reader may use.
void Touch(const char* text, size_t length)
{
    // A null pointer stands for a field the message does not have, so there is nothing to read.
    if (!text) return;
    size_t sum = 0;
    for (size_t i = 0; i <= length; i++) sum += static_cast<uint8_t>(text[i]);  // the NUL included
    sink = sum + strlen(text);
}

// Keeps NUL bytes inside the text and makes an absent field equal to an empty one.
std::string Text(const char* text, size_t length) { return text ? std::string(text, length) : std::string(); }

// What a setter that takes a C string keeps of a decoded text.
std::string CText(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    debug->SetLogging(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Needs the version byte and a whole frame; this also keeps the bodySize subtraction from
    // wrapping.
    if (size < 1 + WSM_HEADER_SIZE) return 0;
    uint16 version = data[0] % 3;
    const uint8* frame = data + 1;
    const uint8* body = frame + WSM_HEADER_SIZE;
    size_t bodySize = size - 1 - WSM_HEADER_SIZE;
    // The body's length comes from the input and this cap, not from the size the frame announces,
    // so the two may disagree.
    if (bodySize > WS_MAX_DATA_SIZE) bodySize = WS_MAX_DATA_SIZE;

    NullSocket socket;
    FuzzLog log;
    log.logFlags = LOG_WEBSERVER_MESSAGE;
    WebserverMessage rx(&socket, &log);
    rx.SetHeader(frame);
    sink = rx.GetConnectionId() + rx.GetType() + rx.GetParameter() + rx.GetDataSize() + rx.GetWebsocketType() +
           rx.GetWebsocketFlags();
    // The types come from arbitrary bytes, so the name functions must return a readable string for
    // unknown values too.
    sink = strlen(ws_message_type_name(rx.GetType())) + strlen(ws_websocket_type_name(rx.GetWebsocketType()));
    rx.LogReceived("fuzz", body, bodySize);

    // Redaction works in place, so it gets its own copy and the decoder below still sees the
    // original bytes.
    std::vector<uint8> copy(body, body + bodySize);
    ExtendedHeader::RedactSecrets(copy.data(), copy.size());

    // The decoder sees exactly the message's bytes (a heap copy, so that
    // reading past them is caught).
    std::vector<uint8> exact(body, body + bodySize);
    ExtendedHeader d(&log, version);
    if (!d.Decode(rx.GetConnectionId(), exact.data(), exact.size())) return 0;

    size_t n;
    const char* t;
    for (auto get : {&ExtendedHeader::GetRequestPath, &ExtendedHeader::GetRegisteredPathForRequest,
                     &ExtendedHeader::GetETag, &ExtendedHeader::GetHost, &ExtendedHeader::GetPathToRegister,
                     &ExtendedHeader::GetAuthUser, &ExtendedHeader::GetAuthPassword,
                     &ExtendedHeader::GetCertificateHost, &ExtendedHeader::GetCertificatePassword,
                     &ExtendedHeader::GetRedirectPath, &ExtendedHeader::GetStatusDescription,
                     &ExtendedHeader::GetRemoteAddress}) {
        t = (d.*get)(&n);
        Touch(t, n);
    }
    const char* fields = d.GetHeaderFields(&n);
    size_t fieldsLength = n;
    if (fields) {
        // The fields are a run of NUL-terminated strings, and the length includes the last NUL.
        // That NUL keeps the strlen calls inside the data: for "A", "BC" the length is 5 and i
        // goes 0, 2, 5.
        Check(fields[fieldsLength - 1] == 0);
        for (size_t i = 0; i < fieldsLength; i += strlen(fields + i) + 1) sink = i;
    }

    // Rebuild the ranges from the raw entries.
    std::vector<HTTPLib::HTTPRange*> ranges;
    for (uint32 i = 0; i < d.GetRangeCount(); i++) {
        uint8 kind;
        uint64 first, last;
        Check(d.GetRange(i, &kind, &first, &last));
        ranges.push_back(new HTTPLib::HTTPRange(kind, first, last));
        // Links the entries into the list that SetRequestRange takes by its head, while the vector
        // keeps the pointers for deletion.
        if (i) ranges[i - 1]->next = ranges[i];
    }

    // Set what was read, encode, read again.
    ExtendedHeader h(nullptr, version);
    h.SetRequestPath(d.GetRequestPath(&n), n);
    h.SetRegisteredPathForRequest(d.GetRegisteredPathForRequest(&n), n);
    h.SetHost(d.GetHost(&n), n);
    // This setter and the other ones without a length take C strings, so a text with a NUL inside
    // is cut there. Their results are therefore compared through CText, not Text.
    h.SetETag(d.GetETag());
    h.SetPathToRegister(d.GetPathToRegister());
    h.SetRedirectPath(d.GetRedirectPath());
    h.SetStatusDescription(d.GetStatusDescription());
    h.SetAuthInfos(d.GetAuthUser(), d.GetAuthPassword());
    h.SetCertificateHeader(d.GetCertificateHost(), d.GetCertificatePassword(), d.GetCertificateSize());
    h.SetConnectionFlags(d.GetConnectionFlags());
    h.SetStatusCode(d.GetStatusCode());
    // Set only when it was present, because the check below compares the field's presence as well
    // as its value.
    if (d.Has(DDT_WEBSOCKET_CLOSE_REASON)) h.SetWebsocketCloseReason(d.GetWebsocketCloseReason());
    h.SetDynamicAuthentication(d.IsDynamicAuthentication());
    h.SetHeaderFields(fields, fieldsLength);
    if (d.Has(DDT_REMOTE_ADDRESS)) h.SetRemoteAddress(d.GetRemoteAddress(), d.GetRemotePort());
    if (!ranges.empty()) h.SetRequestRange(ranges[0], static_cast<uint32>(ranges.size()));
    // Version 0 passes the data size on its own and sets no chunked flag, which is why the flag is
    // compared for the other versions only.
    if (version == 0) {
        if (d.Has(DDT_TRANSFER_INFO)) h.SetTransferInfo(d.GetResourceType(), d.GetTransferFlags(), 0);
        h.SetDataSize(d.GetDataSize());
    }
    else if (d.Has(DDT_TRANSFER_INFO)) {
        // For a chunked transfer the length argument says that no length is announced, so the data
        // size that was read has to be set separately afterwards.
        h.SetTransferInfo(d.GetResourceType(), d.GetTransferFlags(),
                          d.IsChunkEncodedTransfer() ? DDT_LENGTH_NOT_ANNOUNCED : d.GetDataSize());
        if (d.IsChunkEncodedTransfer()) h.SetDataSize(d.GetDataSize());
    }
    else {
        // Without transfer info the size and the chunked flag are set one by one, so that no
        // transfer info is added that the input did not have.
        h.SetDataSize(d.GetDataSize());
        h.SetChunkEncodedTransfer(d.IsChunkEncodedTransfer());
    }

    const uint8* e = h.Encode(1);
    // The rebuilt header may exceed the input by at most 11 bytes: a 100-byte body allows up to
    // 111. The size is asked for after Encode, which produces it.
    Check(h.GetEncodedSize() <= bodySize + 11);
    // A null result means there is no encoded message to read back, so the comparison is skipped.
    if (e) {
        // A heap copy of exactly the encoded size, so that a read past its end is caught here too.
        std::vector<uint8> again(e, e + h.GetEncodedSize());
        ExtendedHeader r(nullptr, version);
        Check(r.Decode(1, again.data(), again.size()));
        size_t m;
        const char* a;
        a = r.GetRequestPath(&m);
        Check(Text(a, m) == Text(d.GetRequestPath(&n), n));
        a = r.GetRegisteredPathForRequest(&m);
        Check(Text(a, m) == Text(d.GetRegisteredPathForRequest(&n), n));
        a = r.GetHost(&m);
        Check(Text(a, m) == Text(d.GetHost(&n), n));
        Check(CText(r.GetETag()) == CText(d.GetETag()));
        Check(CText(r.GetPathToRegister()) == CText(d.GetPathToRegister()));
        Check(CText(r.GetRedirectPath()) == CText(d.GetRedirectPath()));
        Check(CText(r.GetStatusDescription()) == CText(d.GetStatusDescription()));
        Check(CText(r.GetAuthUser()) == CText(d.GetAuthUser()));
        Check(CText(r.GetAuthPassword()) == CText(d.GetAuthPassword()));
        Check(CText(r.GetCertificateHost()) == CText(d.GetCertificateHost()));
        Check(CText(r.GetCertificatePassword()) == CText(d.GetCertificatePassword()));
        Check(r.GetCertificateSize() == d.GetCertificateSize());
        Check(r.GetConnectionFlags() == d.GetConnectionFlags());
        Check(r.GetStatusCode() == d.GetStatusCode());
        Check(r.Has(DDT_WEBSOCKET_CLOSE_REASON) == d.Has(DDT_WEBSOCKET_CLOSE_REASON));
        Check(r.GetWebsocketCloseReason() == d.GetWebsocketCloseReason());
        Check(r.IsDynamicAuthentication() == d.IsDynamicAuthentication());
        Check(r.GetDataSize() == d.GetDataSize());
        Check(r.GetResourceType() == d.GetResourceType());
        Check(r.GetTransferFlags() == d.GetTransferFlags());
        if (version != 0) Check(r.IsChunkEncodedTransfer() == d.IsChunkEncodedTransfer());
        a = r.GetHeaderFields(&m);
        Check(Text(a, m) == Text(fields, fieldsLength));
        if (d.Has(DDT_REMOTE_ADDRESS)) {
            // The rebuilt message may carry a shortened address, so the expected text is cut to
            // the same maximum before comparing.
            std::string addr = CText(d.GetRemoteAddress()).substr(0, DDT_REMOTE_ADDRESS_MAX);
            Check(CText(r.GetRemoteAddress()) == addr);
            Check(r.GetRemotePort() == d.GetRemotePort());
        }
        Check(r.GetRangeCount() == d.GetRangeCount());
        for (uint32 i = 0; i < r.GetRangeCount(); i++) {
            uint8 k1, k2;
            uint64 f1, f2, l1, l2;
            // Both reads must succeed before the next line compares the values they fill in.
            Check(r.GetRange(i, &k1, &f1, &l1) && d.GetRange(i, &k2, &f2, &l2));
            Check(k1 == k2 && f1 == f2 && l1 == l2);
        }
    }
    // Deleted only now because h was given these raw pointers and needed them for Encode.
    for (HTTPLib::HTTPRange* r : ranges) delete r;
    return 0;
}
