// The handler of a passthrough path: the plugin gets the request as raw
// bytes (the request line rebuilt, then everything the client sent) and
// writes the raw response itself.
#pragma once

#include "webserver/http_method_handler.h"

class HTTPPassthroughHandler : public HTTPMethodHandler {
public:
    HTTPPassthroughHandler(UHTTPMethodHandler* connection, HTTPRegisteredPath* registeredPath, size_t prefixLength,
                           HTTPDataSource* dataSource, ISocket* socket, IInstanceLog* log, uint8 flags, bool tls);
    ~HTTPPassthroughHandler() override;

    void BuildResponseHeader() override {}
    void MetaDataReceived(uint32 parameter, ExtendedHeader* meta) override;
    void SendData(uint32 parameter, const uint8* data, size_t length) override;
    void RecvRequest(uint32 size) override;
    void FinishResponse(uint32 parameter, ExtendedHeader* meta, const uint8* data) override;
    int Init(HTTPLib::HTTPParser* parser, const uint8* data, size_t length) override;
    void OnRequest(HTTPLib::HTTPParser* parser, const uint8* data, size_t length) override;
    void RecvData(const uint8* data, size_t length) override;
    void SocketShutdown() override;

    // The stream belongs to the plugin: nothing is left for a next request.
    bool BodyComplete() const override { return true; }
    uint8* TakeOutstandingReceive(size_t* offset, size_t* size) override;

private:
    bool tls;
    // Bytes of the request not yet handed to the plugin.
    uint8* pending;
    size_t pendingLength;
    size_t pendingPosition;
    // The buffer of an outstanding receive; its first bytes may be pending
    // bytes copied in front of what the socket delivers.
    uint8* receiveBuffer;
    size_t receiveBufferSize;
    size_t receiveOffset;
};
