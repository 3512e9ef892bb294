// The method handlers that carry ordinary requests between a client and the
// plugin that owns the path: GET, POST, PUT with the WebDAV methods, and
// OPTIONS. Each sends its request message to the plugin, keeps what it needs
// of the plugin's answer head and writes the response header from it.
#pragma once

#include "webserver/http_method_handler.h"

// What GET and POST keep of the plugin's answer head.
struct HTTPAnswerInfo {
    uint32 responseType = 256;
    uint32 transferFlags = 0;
    uint64 length = 0;
    bool chunked = false;

    // Reads the transfer items; false when the answer is a control code
    // (a parameter, or a response type below 256), which code then holds.
    bool Read(uint32 parameter, ExtendedHeader* meta, uint32* code);
};

class HTTPGetHandler : public HTTPMethodHandler {
public:
    HTTPGetHandler(UHTTPMethodHandler* connection, HTTPRegisteredPath* registeredPath, size_t prefixLength,
                   HTTPDataSource* dataSource, ISocket* socket, IInstanceLog* log, uint8 flags);
    ~HTTPGetHandler() override;

    void BuildResponseHeader() override;
    void MetaDataReceived(uint32 parameter, ExtendedHeader* meta) override;
    int Init(HTTPLib::HTTPParser* parser, const uint8* data, size_t length) override;

private:
    HTTPAnswerInfo answer;
    char* entityTag;
    bool range;
    uint64 rangeFirst;
    uint64 rangeLast;
};

class HTTPPostHandler : public HTTPMethodHandler {
public:
    HTTPPostHandler(UHTTPMethodHandler* connection, HTTPRegisteredPath* registeredPath, size_t prefixLength,
                    HTTPDataSource* dataSource, ISocket* socket, IInstanceLog* log, uint8 flags);

    void BuildResponseHeader() override;
    void MetaDataReceived(uint32 parameter, ExtendedHeader* meta) override;
    int Init(HTTPLib::HTTPParser* parser, const uint8* data, size_t length) override;

private:
    HTTPAnswerInfo answer;
};

// PUT and the WebDAV methods; the message type names the method to the plugin.
class HTTPWebdavHandler : public HTTPMethodHandler {
public:
    HTTPWebdavHandler(UHTTPMethodHandler* connection, HTTPRegisteredPath* registeredPath, size_t prefixLength,
                      HTTPDataSource* dataSource, ISocket* socket, IInstanceLog* log, uint8 flags, uint16 messageType);

    void BuildResponseHeader() override;
    void MetaDataReceived(uint32 parameter, ExtendedHeader* meta) override;
    int Init(HTTPLib::HTTPParser* parser, const uint8* data, size_t length) override;

private:
    uint16 messageType;
    uint32 responseType;
    uint32 result;
    uint64 length;
    bool chunked;
    bool resultChanged;
};

class HTTPOptionsHandler : public HTTPMethodHandler {
public:
    HTTPOptionsHandler(UHTTPMethodHandler* connection, HTTPRegisteredPath* registeredPath, size_t prefixLength,
                       HTTPDataSource* dataSource, ISocket* socket, IInstanceLog* log, uint8 flags);

    void BuildResponseHeader() override;
    void MetaDataReceived(uint32 parameter, ExtendedHeader* meta) override;
    int Init(HTTPLib::HTTPParser* parser, const uint8* data, size_t length) override;
};
