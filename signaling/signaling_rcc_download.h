// The entrance sound of remote call control: one HTTP download into the
// instance's sound directory, written block by block on a worker thread.
// The file is written under a temporary name and takes its own name only
// when the whole body of a successful answer is on disk, so that a broken
// transfer never leaves a file that later requests would take as present.
#pragma once

#include <string>

#include "network/http_client.h"
#include "runtime/debug.h"
#include "runtime/file_task.h"
#include "runtime/task.h"

class Signaling;
class SignalingRccSession;

// The name the sound is written under until it is complete.
constexpr char RCC_SOUND_PART_SUFFIX[] = ".part";
constexpr size_t RCC_SOUND_BLOCK = 65536;

class SignalingRccSessionHttpClient : public UHTTPClient, public UTask, public STaskContext {
public:
    SignalingRccSessionHttpClient(Signaling* signaling, SignalingRccSession* session, const char* url);
    ~SignalingRccSessionHttpClient();

    // UHTTPClient
    void HTTPClientConnectComplete(IHTTPClient* client) override;
    void HTTPClientShutdown(IHTTPClient* client, uint32_t reason) override;
    void HTTPClientSendResult(IHTTPClient*) override {}
    void HTTPClientRecvResult(IHTTPClient* client, uint8_t* buffer, size_t length, bool transferComplete) override;
    void HTTPClientRecvCanceled(IHTTPClient* client, uint8_t* buffer) override;
    void HTTPClientRequestComplete(IHTTPClient* client) override;

    // UTask
    void TaskComplete(ITask* task) override;
    void TaskFailed(ITask* task) override;
    void TaskProgress(ITask* task, void* value) override;

    // The whole body of a 2xx answer is stored under the sound's name.
    bool Success() const { return success; }
    // The session that started it (which may be closing: it waits for this).
    SignalingRccSession* Session() const { return session; }
    // Ends the download now: the transfer is shut down and the partial file
    // removed; the session hears of it as of any other end.
    void Abort();

private:
    void TryClose();
    void Log(const char* fmt, ...) ORDALIS_PRINTF_FORMAT(2, 3);

    Signaling* signaling;
    SignalingRccSession* session;
    IHTTPClient* httpClient;
    std::string url;
    std::string directory;
    uint8_t* recvBuffer;
    TaskFileWrite* fileWrite;
    // The file task waits for its next block.
    bool taskReady;
    bool lastWritten;
    bool closing;
    bool statusOk;
    bool transferComplete;
    bool fileComplete;
    bool success;
    bool reported;
};
