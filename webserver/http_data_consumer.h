// The data source of a request whose target no plugin registered: it reads
// and drops any request body and lets the handler answer 404.
#pragma once

#include "runtime/iomux.h"
#include "webserver/http_datasource.h"

class HTTPMethodHandler;

class HTTPDataConsumer : public HTTPDataSource, public UIoExec {
public:
    HTTPDataConsumer(Webserver* server, IIoMux* iomux, HTTPConnection* connection);
    ~HTTPDataConsumer() override;

    HTTPRegisteredPath* FindRegisteredPath(const char* text, size_t length) override;
    // The connection deletes the consumer once it no longer needs it.
    void RemoveConnection(HTTPConnection* connection) override;
    void SendMessage(const char* sender, uint32 connectionId, uint16 type, uint32 parameter, const void* data,
                     size_t length) override;

    void IoExec(void* execContext) override;

    HTTPRegisteredPath* GetPath() { return &path; }

private:
    IIoMux* iomux;
    HTTPConnection* connection;
    HTTPDummyPathObject path;
};
