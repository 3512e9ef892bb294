#include "tests/test_paths.h"

#include <deque>
#include <mutex>
#include <string>

namespace testpaths {

namespace {

// Joined paths are kept for the whole run: callers hold the pointers in
// argv arrays and constants. A deque never moves what it holds; tests may
// ask from several threads.
const char* Keep(std::string path)
{
    static std::mutex lock;
    static std::deque<std::string> kept;
    std::lock_guard<std::mutex> hold(lock);
    kept.push_back(std::move(path));
    return kept.back().c_str();
}

} // namespace

const char* Source(const char* below)
{
    return Keep(std::string(ORDALIS_SOURCE_DIR) + below);
}

const char* Built(const char* below)
{
    return Keep(std::string(ORDALIS_BINARY_DIR) + below);
}

} // namespace testpaths
