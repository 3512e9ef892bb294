// The built-in GET user that serves one compiled-in file without asking the
// service: entity tag and If-None-Match, one byte range, gzip-stored data.
#pragma once

#include "webserver/plugin/webserver_plugin.h"

class httpfile;

class WebserverStaticFile : public UWebserverGet {
public:
    // protocolVersion: the agreed one; below 2 no status code can be sent.
    WebserverStaticFile(httpfile* file, uint16 protocolVersion);

    void WebserverGetRequestAcceptComplete(IWebserverGet* request) override;
    void WebserverGetSendResult(IWebserverGet* request) override;
    // Deletes the request and then itself.
    void WebserverGetCloseComplete(IWebserverGet* request) override;

private:
    void SendChunk(IWebserverGet* request);
    bool SendRange(IWebserverGet* request, uint64 length);

    const char* name;
    const char* etag;
    uint16 resourceType;
    uint16 transferFlags;
    const uint8* data;
    uint64 length;
    const uint8* position;
    uint64 remaining;
    uint64 sent;
    uint16 protocolVersion;
};
