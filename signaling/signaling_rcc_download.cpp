/*
 * Fetches one file over HTTP and stores it on disk by letting two asynchronous parties, an HTTP
 * client and a file task, take turns. The constructor starts only the file task; its first
 * progress call opens the connection, and after that every received block is written before the
 * next one is requested. Every ending, good or bad, runs through TryClose, which may be called
 * repeatedly and acts finally only when both parties are gone. The flags taskReady, lastWritten
 * and closing keep that order, while statusOk, transferComplete and fileComplete together decide
 * whether the result is kept.
 */
#include "signaling/signaling_rcc_download.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/url.h"
#include "runtime/file.h"
#include "signaling/signaling.h"
#include "signaling/signaling_rcc.h"

SignalingRccSessionHttpClient::SignalingRccSessionHttpClient(Signaling* signaling, SignalingRccSession* session,
                                                             const char* url)
    : STaskContext(signaling->iomux),
      signaling(signaling),
      session(session),
      httpClient(nullptr),
      url(url),
      directory(signaling->soundPath ? signaling->soundPath : ""),
      recvBuffer(nullptr),
      fileWrite(nullptr),
      taskReady(false),
      lastWritten(false),
      closing(false),
      statusOk(false),
      transferComplete(false),
      fileComplete(false),
      success(false),
      reported(false)
{
    Log("SignalingRccSessionHttpClient::SignalingRccSessionHttpClient");
    signaling->downloads.insert(this);
    std::string part = std::string(RCC_SOUND_FILE) + RCC_SOUND_PART_SUFFIX;
    fileWrite = new TaskFileWrite(this, directory.c_str(), part.c_str(), false);
    fileWrite->Start(this);
}

SignalingRccSessionHttpClient::~SignalingRccSessionHttpClient()
{
    // Both parties call back into this object, so it may be destroyed only after each has ended;
    // TryClose reports to the session no earlier than that.
    ASSERT(!httpClient, "SignalingRccSessionHttpClient::~SignalingRccSessionHttpClient httpClient!=nullptr");
    ASSERT(!fileWrite, "SignalingRccSessionHttpClient::~SignalingRccSessionHttpClient fWrite!=nullptr");
    free(recvBuffer);
}

void SignalingRccSessionHttpClient::Log(const char* fmt, ...)
{
    if (!(signaling->logFlags & LOG_SIGNALING)) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    signaling->Log(LOG_SIGNALING, "%s", text);
}

// Tells that the file task can take a block. The first call finds no HTTP client and connects;
// later ones follow a write and ask for the next block.
void SignalingRccSessionHttpClient::TaskProgress(ITask*, void*)
{
    Log("SignalingRccSessionHttpClient::TaskProgress closing:%d this->httpClient:%p", closing, (void*)httpClient);
    taskReady = true;
    // Must be tested before httpClient: after a shutdown that pointer is null, and without this
    // test a new connection would be opened.
    if (closing) {
        TryClose();
        return;
    }
    if (httpClient) {
        httpClient->Recv(recvBuffer, RCC_SOUND_BLOCK);
        return;
    }
    // The file is open: the transfer can start.
    SignalingService* service = signaling->service;
    httpClient = IHTTPClient::Create(signaling->iomux, service->tcp, service->tls, this, signaling);
    httpClient->Connect(url.c_str(), nullptr, nullptr, HTTP_AUTH_METHODS_ALL);
}

void SignalingRccSessionHttpClient::HTTPClientConnectComplete(IHTTPClient*)
{
    Log("SignalingRccSessionHttpClient::HTTPClientConnectComplete");
    UrlParser parser;
    char resource[4096];
    resource[0] = 0;
    // Only path, file and query go into the request. A url that does not parse or gives an empty
    // resource ends the download.
    if (parser.Parse(url.c_str())) parser.Compose(resource, sizeof(resource), URL_PATH | URL_FILE | URL_QUERY);
    if (!resource[0]) {
        TryClose();
        return;
    }
    Log("SignalingRccSessionHttpClient::HTTPClientConnectComplete resourceName:%s", resource);
    if (!recvBuffer) recvBuffer = (uint8_t*)malloc(RCC_SOUND_BLOCK);
    if (!recvBuffer) {
        TryClose();
        return;
    }
    httpClient->SetRequestType(HTTP_GET, resource, 0, "text/xml; charset=utf-8");
    httpClient->Send(nullptr, 0, false);
}

void SignalingRccSessionHttpClient::HTTPClientRequestComplete(IHTTPClient*)
{
    Log("SignalingRccSessionHttpClient::HTTPClientRequestComplete");
    int code = httpClient->GetResponseCode();
    // Only a successful answer's body is the sound; an error page is not.
    statusOk = code >= 200 && code < 300;
    if (!statusOk) {
        Log("SignalingRccSessionHttpClient::HTTPClientRequestComplete response %d not stored", code);
        TryClose();
        return;
    }
    httpClient->Recv(recvBuffer, RCC_SOUND_BLOCK);
}

void SignalingRccSessionHttpClient::HTTPClientRecvResult(IHTTPClient*, uint8_t* buffer, size_t length, bool complete)
{
    Log("SignalingRccSessionHttpClient::HTTPClientRecvResult len:%d transferComplete:%d", (int)length, complete);
    // The task gets one block each time it is ready and exactly one last block, so a result
    // arriving after TryClose has written the last block is dropped.
    if (!fileWrite || !taskReady || lastWritten) return;
    taskReady = false;
    // Setting lastWritten keeps TryClose from adding its own empty last block. transferComplete is
    // set nowhere else, so it tells a full body from a cut one.
    if (complete) {
        transferComplete = true;
        lastWritten = true;
    }
    // The next Recv waits until the file task has taken this block.
    fileWrite->Write(buffer, (unsigned)length, complete);
}

void SignalingRccSessionHttpClient::HTTPClientRecvCanceled(IHTTPClient*, uint8_t*)
{
    Log("SignalingRccSessionHttpClient::HTTPClientRecvCanceled");
}

void SignalingRccSessionHttpClient::HTTPClientShutdown(IHTTPClient* client, uint32_t reason)
{
    Log("SignalingRccSessionHttpClient::HTTPClientShutdown reason:%d", (int)reason);
    // Cleared before TryClose, which waits for this pointer to be null.
    if (client == httpClient) httpClient = nullptr;
    delete client;
    TryClose();
}

void SignalingRccSessionHttpClient::TaskComplete(ITask*)
{
    Log("SignalingRccSessionHttpClient::TaskComplete");
    // Also reached after an aborted transfer, whose file is ended by the empty block; this flag
    // alone is therefore no success.
    fileComplete = true;
    delete fileWrite;
    fileWrite = nullptr;
    TryClose();
}

void SignalingRccSessionHttpClient::TaskFailed(ITask*)
{
    Log("SignalingRccSessionHttpClient::TaskFailed");
    delete fileWrite;
    fileWrite = nullptr;
    TryClose();
}

void SignalingRccSessionHttpClient::Abort()
{
    Log("SignalingRccSessionHttpClient::Abort closing:%d", closing);
    TryClose();
}

void SignalingRccSessionHttpClient::TryClose()
{
    Log("SignalingRccSessionHttpClient::TryClose closing:%d httpClient:%p fWrite:%p", closing, (void*)httpClient,
        (void*)fileWrite);
    if (reported) return;
    // closing is set before Shutdown, so the client is shut down once however many callbacks
    // arrive here.
    if (!closing) {
        closing = true;
        if (httpClient) httpClient->Shutdown();
    }
    // The file task ends with an empty last block, handed over only when it
    // waits for one.
    if (fileWrite && taskReady && !lastWritten) {
        taskReady = false;
        lastWritten = true;
        fileWrite->Write(nullptr, 0, true);
    }
    // The callback that ends the remaining party calls TryClose again.
    if (httpClient || fileWrite) return;
    reported = true;
    std::string part = directory + RCC_SOUND_FILE + RCC_SOUND_PART_SUFFIX;
    std::string whole = directory + RCC_SOUND_FILE;
    // The rename runs only when all three flags hold. A transfer aborted after three blocks has
    // statusOk and fileComplete but not transferComplete, so its part file is removed.
    success = statusOk && transferComplete && fileComplete && rename(part.c_str(), whole.c_str()) == 0;
    if (!success) remove(part.c_str());
    // The session deletes this download (and may delete itself); the
    // instance, which outlives both, is told last.
    Signaling* s = signaling;
    // Erased while this object surely still exists; after the session call only the local s may be
    // used.
    s->downloads.erase(this);
    session->SignalingRccSessionHttpClientClosed(this);
    s->RccDownloadEnded();
}
