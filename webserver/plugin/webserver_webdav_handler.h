// The plugin side of PUT and the WebDAV methods. Their common base adds the
// WebDAV result codes and the rules for servers of an older protocol
// version, which carry a WebDAV result instead of a status code.
#pragma once

#include "webserver/plugin/webserver_message_handler.h"

// The HTTP status a WebDAV result stands for; 0 for a value outside the table.
uint32 webserver_webdav_result_status(uint32 result);

class WebserverWebdavMessageHandler : public WebserverMessageHandler {
public:
    WebserverWebdavMessageHandler(const char* name, msg_handler_type_t type, UWebserverMessageHandler* plugin,
                                  void* requestData, uint32 connectionId, uint64 dataSize,
                                  WebserverMessage* sendMessage, const char* resourceName,
                                  const char* registeredPathForRequest, IInstanceLog* log,
                                  const ExtendedHeader* header, uint16 protocolVersion);

    bool IsWebdav() override { return true; }
    void DoSetResultCode(uint32 result, uint64 size);
    void DoSetTransferInfo(uint16 resourceType, uint64 dataSize, uint16 flags, const char* etag) override;
    void DoSetStatusCode(uint32 code, const char* description) override;

    bool IsResultPending() const { return resultPending; }
    uint32 GetResultCode() const { return resultCode; }

protected:
    void PrepareMetaData() override;

    bool resultPending;
    uint64 resultDataSize;
    uint32 resultCode;
};

// Everything a WebDAV handler class shares: construction, its user, the
// common accessors and answers, and the hooks towards the user.
#define WEBDAV_HANDLER_COMMON(Method)                                                                     \
public:                                                                                                   \
    Webserver##Method##Handler(UWebserverMessageHandler* plugin, void* requestData, uint32 connectionId,  \
                               uint64 dataSize, const char* resourceName,                                 \
                               const char* registeredPathForRequest, const ExtendedHeader* header,        \
                               WebserverMessage* sendMessage, IInstanceLog* log, uint16 protocolVersion); \
    void SetUser(UWebserver##Method* methodUser) { user = methodUser; }                                   \
    WEBSERVER_HANDLER_REQUEST_ACCESSORS                                                                   \
    WEBSERVER_HANDLER_ANSWER_OPERATIONS                                                                   \
    void AcceptedHook() override;                                                                         \
    void SendResultHook() override;                                                                       \
    void CloseCompleteHook() override;                                                                    \
                                                                                                          \
private:                                                                                                  \
    UWebserver##Method* user;                                                                             \
                                                                                                          \
public:

// ... and of the ones that receive a body.
#define WEBDAV_HANDLER_BODY(Method)                                              \
    void Recv(void* buffer, size_t len) override { DoRecv(buffer, len); }        \
    void* RecvBufferHook(size_t size) override;                                  \
    void RecvResultHook(void* buffer, size_t length) override;                   \
    void RecvCanceledHook(void* buffer) override;

#define WEBDAV_HANDLER_RESULT_CODE                                                             \
    void SetResultCode(ws_webdav_result_t result, uint64 size) override { DoSetResultCode(result, size); }

#define WEBDAV_HANDLER_LOCATION                                                                \
    void SetLocation(const char* value) override { DoAddResponseHeaderField("Location", value); }

#define WEBDAV_HANDLER_LENGTH                                                                  \
    uint64 GetDataSize() override { return IsChunked() ? 0 : dataSize; }                       \
    bool IsChunked() override;

class WebserverPutHandler : public WebserverWebdavMessageHandler, public IWebserverPut {
    WEBDAV_HANDLER_COMMON(Put)
    WEBDAV_HANDLER_BODY(Put)
    WEBDAV_HANDLER_RESULT_CODE
    WEBDAV_HANDLER_LENGTH
    bool IsAuthenticated() override { return (connectionFlags & WSP_CONNECTION_LOGGED_IN) != 0; }
};

class WebserverPropfindHandler : public WebserverWebdavMessageHandler, public IWebserverPropfind {
    WEBDAV_HANDLER_COMMON(Propfind)
    WEBDAV_HANDLER_BODY(Propfind)
    WEBDAV_HANDLER_RESULT_CODE
    WEBDAV_HANDLER_LENGTH
};

class WebserverProppatchHandler : public WebserverWebdavMessageHandler, public IWebserverProppatch {
    WEBDAV_HANDLER_COMMON(Proppatch)
    WEBDAV_HANDLER_BODY(Proppatch)
    WEBDAV_HANDLER_RESULT_CODE
};

class WebserverLockHandler : public WebserverWebdavMessageHandler, public IWebserverLock {
    WEBDAV_HANDLER_COMMON(Lock)
    WEBDAV_HANDLER_BODY(Lock)
    WEBDAV_HANDLER_RESULT_CODE
};

class WebserverMoveHandler : public WebserverWebdavMessageHandler, public IWebserverMove {
    WEBDAV_HANDLER_COMMON(Move)
    WEBDAV_HANDLER_RESULT_CODE
    WEBDAV_HANDLER_LOCATION
};

class WebserverMkColHandler : public WebserverWebdavMessageHandler, public IWebserverMkCol {
    WEBDAV_HANDLER_COMMON(MkCol)
    WEBDAV_HANDLER_RESULT_CODE
    WEBDAV_HANDLER_LOCATION
};

class WebserverCopyHandler : public WebserverWebdavMessageHandler, public IWebserverCopy {
    WEBDAV_HANDLER_COMMON(Copy)
    WEBDAV_HANDLER_RESULT_CODE
};

class WebserverDeleteHandler : public WebserverWebdavMessageHandler, public IWebserverDelete {
    WEBDAV_HANDLER_COMMON(Delete)
    WEBDAV_HANDLER_RESULT_CODE
};

class WebserverUnlockHandler : public WebserverWebdavMessageHandler, public IWebserverUnlock {
    WEBDAV_HANDLER_COMMON(Unlock)
    WEBDAV_HANDLER_RESULT_CODE
};

class WebserverOptionsHandler : public WebserverWebdavMessageHandler, public IWebserverOptions {
    WEBDAV_HANDLER_COMMON(Options)
    void SetSupportedRequests(uint32 requestList) override;
};

// The "Allow" text of a set of ws_request_type_t bits ("GET,POST,...").
std::string webserver_allow_text(uint32 requestList);
