// The plugin side of a GET: the request with its entity tag and byte ranges,
// and the answer with an optional single range.
#pragma once

#include "webserver/plugin/webserver_message_handler.h"

namespace HTTPLib {
class HTTPRange;
}

class WebserverGetHandler : public WebserverMessageHandler, public IWebserverGet {
public:
    WebserverGetHandler(UWebserverMessageHandler* plugin, void* requestData, uint32 connectionId, uint64 dataSize,
                        const char* resourceName, const char* registeredPathForRequest, const ExtendedHeader* header,
                        WebserverMessage* sendMessage, IInstanceLog* log, uint16 protocolVersion);
    ~WebserverGetHandler() override;

    void SetUser(UWebserverGet* getUser) { user = getUser; }

    // IWebserverGet
    WEBSERVER_HANDLER_REQUEST_ACCESSORS
    WEBSERVER_HANDLER_ANSWER_OPERATIONS
    const char* GetETag() override { return requestETag; }
    uint32 GetRangeCount() override { return rangeCount; }
    IWebserverGetRange* GetRange(uint32 index) override;
    bool IsAuthenticated() override { return (connectionFlags & WSP_CONNECTION_LOGGED_IN) != 0; }
    void SetTransferRange(uint64 first, uint64 last) override;
    void ForceDownloadResponse(const char* fileName) override;

    // WebserverMessageHandler
    void SendResultHook() override;
    void CloseCompleteHook() override;
    void AcceptedHook() override;

private:
    void PrepareMetaData() override;

    UWebserverGet* user;
    const char* requestETag;     // points into the request data
    uint32 rangeCount;
    const uint8* rangeEntries;   // points into the request data
    IWebserverGetRange range;
    HTTPLib::HTTPRange* transferRange;
    bool transferRangePending;
};

// The value of a "Content-Disposition" field that makes a browser save the
// answer under fileName. Names that are not plain printable ASCII get an
// ASCII fallback and the exact name as "filename*" (RFC 6266), so no byte of
// the name can break the header.
std::string webserver_content_disposition(const char* fileName);
