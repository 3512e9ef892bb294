// The ordalis program for the tests that stop it while web apps hold media
// sessions: a documents folder of its own, the service password, the WAV
// file device as its sound card, its log in out.log; one page script beside
// it (python3-websockets) writing page.out; and the stop with SIGTERM.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/network/test_ports.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace media_program {

using wstest::WaitForText;

const char* const PROGRAM = testpaths::Built("/ordalis");
const char SERVICE_PASSWORD[] = "a-media-password-for-tests";

class MediaProgram {
public:
    // Why the test cannot run here, or an empty text.
    static std::string Missing()
    {
        struct stat st;
        if (stat(PROGRAM, &st) != 0) return std::string(PROGRAM) + " is not built";
        if (wstest::Shell(std::string(wstest::Python()) + " -c 'import websockets; print(1)' 2>/dev/null")
                .find('1') == std::string::npos)
            return "python3-websockets is not installed";
        return "";
    }

    explicit MediaProgram(const char* prefix)
    {
        std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
        std::vector<char> made(t.begin(), t.end());
        made.push_back(0);
        if (mkdtemp(made.data())) documents = made.data();
        logPath = documents + "/out.log";
        pagePath = documents + "/page.out";
    }
    ~MediaProgram()
    {
        wstest::Stop(page, SIGKILL);
        wstest::Stop(program);
        if (!documents.empty()) wstest::Shell("rm -rf '" + documents + "'");
    }
    MediaProgram(const MediaProgram&) = delete;
    MediaProgram& operator=(const MediaProgram&) = delete;

    // Starts the program; true once it says "client ready".
    bool Start()
    {
        if (documents.empty()) return false;
        httpPort = testports::LoopbackPort();
        uint16_t httpsPort = testports::LoopbackPort();
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        program = wstest::Spawn({ "env", "ORDALIS_SERVICE_PASSWORD=" + std::string(SERVICE_PASSWORD),
                                  "ORDALIS_AUDIO_FILES=:" + documents + "/out.wav", PROGRAM,
                                  "--documents=" + documents, "--http=" + std::to_string(httpPort),
                                  "--https=" + std::to_string(httpsPort), "--log-flags=1" },
                                fd, fd);
        close(fd);
        return WaitForText(logPath, "client ready", program);
    }

    // Runs a page script: its arguments are the program's "/medialib"
    // address, the service password, then args.
    void StartPage(const char* script, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = { wstest::Python(), "-c", script,
                                          "ws://127.0.0.1:" + std::to_string(httpPort) + "/medialib",
                                          SERVICE_PASSWORD };
        argv.insert(argv.end(), args.begin(), args.end());
        int fd = open(pagePath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        page = wstest::Spawn(argv, fd, fd);
        close(fd);
    }
    bool PageSays(const std::string& text) { return WaitForText(pagePath, text, page); }

    // SIGTERM to the program: its wait status, -1 when it did not end
    // within 30 s.
    int Terminate()
    {
        kill(program, SIGTERM);
        int status = wstest::WaitFor(program, 30000);
        if (status != -1) program = -1;
        return status;
    }

    std::string Log() const { return wstest::ReadAll(logPath); }
    std::string PageOut() const { return wstest::ReadAll(pagePath); }

    std::string documents, logPath, pagePath;
    uint16_t httpPort = 0;
    pid_t program = -1, page = -1;
};

// The stop's common checks: exit 0, within the platform's 1.8 s limit, the
// video device I/O closed before the audio one. Returns the log.
inline std::string ExpectCleanStop(MediaProgram& p)
{
    int status = p.Terminate();
    std::string log = p.Log();
    EXPECT_NE(status, -1) << log;
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
    EXPECT_EQ(log.find("shutdown did not finish"), std::string::npos) << log;
    size_t video = log.find("CloseVideoIoComplete");
    size_t audio = log.find("CloseAudioIoComplete");
    EXPECT_NE(video, std::string::npos) << log;
    EXPECT_NE(audio, std::string::npos) << log;
    EXPECT_LT(video, audio) << log;
    return log;
}

}  // namespace media_program
