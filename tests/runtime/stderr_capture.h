// Standard error (where the platform log writes) in a temporary file while
// the object lives; reading it gives the descriptor back first.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

class StderrCapture {
public:
    StderrCapture()
    {
        fflush(stderr);
        file = tmpfile();
        saved = dup(STDERR_FILENO);
        dup2(fileno(file), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        Restore();
        fclose(file);
    }
    std::string Text()
    {
        Restore();
        std::string all;
        rewind(file);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), file)) > 0) all.append(buf, n);
        return all;
    }
    // The log lines written meanwhile, without the platform prefix.
    std::vector<std::string> Lines()
    {
        std::string all = Text();
        std::vector<std::string> lines;
        size_t at = 0;
        while (at < all.size()) {
            size_t nl = all.find('\n', at);
            if (nl == std::string::npos) nl = all.size();
            std::string line = all.substr(at, nl - at);
            size_t prefixEnd = line.find("] ");
            lines.push_back(prefixEnd == std::string::npos ? line : line.substr(prefixEnd + 2));
            at = nl + 1;
        }
        return lines;
    }

private:
    void Restore()
    {
        if (saved < 0) return;
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
    }
    FILE* file = nullptr;
    int saved = -1;
};
