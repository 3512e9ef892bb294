/*
 * Makes a desktop session start this program, or stop doing so, by writing or deleting one small
 * file. Set asks Path for the place, has ExecLine encode the command, lets MakeDirs create the
 * folders, then writes a temporary file and renames it over the entry. The environment is read
 * afresh at each call, so a changed config folder moves the target and an entry in the old one
 * stays.
 */
#include "shell/platform/autostart_entry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "runtime/debug.h"

namespace {

// Characters that make an Exec argument need quotes.
const char RESERVED[] = " \t\n\"'\\><~|&;$*?#()`";

// Creates each prefix that ends before a slash, then the whole path when at reaches its size:
// "/a/b" makes "/a", then "/a/b". Starting at 1 skips the leading slash. On failure errno is left
// for the caller's log line.
bool MakeDirs(const std::string& path)
{
    for (size_t at = 1; at <= path.size(); at++) {
        if (at < path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

AutostartEntry::AutostartEntry(std::string program, std::string documents)
    : program(std::move(program)), documents(std::move(documents))
{
}

std::string AutostartEntry::Path()
{
    const char* config = getenv("XDG_CONFIG_HOME");
    std::string base;
    // A relative value is to be ignored, as if unset.
    if (config && config[0] == '/') base = config;
    else if (const char* home = getenv("HOME")) base = std::string(home) + "/.config";
    else return std::string();
    return base + "/autostart/" + FILE_NAME;
}

// Two layers of escaping: a$b is quoted to "a\$b", then stored as "a\\$b".
std::string AutostartEntry::ExecLine(const std::vector<std::string>& argv)
{
    std::string line;
    for (const std::string& a : argv) {
        // The byte is taken unsigned, or UTF-8 bytes above 0x7f could compare as negative and be
        // refused.
        for (unsigned char c : a)
            if (c < 0x20 || c == 0x7f) return std::string();
        std::string arg;
        // An empty argument is quoted too, or it would vanish from the line.
        bool quote = a.empty() || a.find_first_of(RESERVED) != std::string::npos;
        if (quote) arg += '"';
        for (char c : a) {
            if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
            if (c == '%') arg += '%';
            arg += c;
        }
        if (quote) arg += '"';
        if (!line.empty()) line += ' ';
        line += arg;
    }
    // The value is a string of the key file as well: its backslashes are
    // escaped once more.
    std::string value;
    for (char c : line) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

bool AutostartEntry::Set(bool on)
{
    std::string path = Path();
    if (path.empty()) {
        debug->printf("Autostart: no HOME nor XDG_CONFIG_HOME, no entry");
        return false;
    }
    if (!on) {
        // An entry already gone counts as removed, so switching off twice succeeds.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            debug->printf("Autostart: cannot remove %s: %s", path.c_str(), strerror(errno));
            return false;
        }
        debug->printf("Autostart: %s removed", path.c_str());
        return true;
    }
    std::string exec = ExecLine({program, "--documents=" + documents});
    if (exec.empty()) {
        debug->printf("Autostart: the program's path or folder holds a control character, no entry");
        return false;
    }
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Ordalis\n"
                       "Exec=" + exec + "\n"
                       "Terminal=false\n";
    std::string dir = path.substr(0, path.rfind('/'));
    if (!MakeDirs(dir)) {
        debug->printf("Autostart: cannot make %s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    // The entry appears whole or not at all: a session starting meanwhile
    // reads no half-written file.
    std::string temp = path + ".new";
    // The temporary file lies in the entry's own folder, so the rename stays within one file
    // system. Leftovers of an earlier attempt are truncated.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close can report a late write error, so it is checked before the rename replaces a good
    // entry.
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        debug->printf("Autostart: cannot write %s: %s", path.c_str(), strerror(errno));
        unlink(temp.c_str());
        return false;
    }
    debug->printf("Autostart: %s written", path.c_str());
    return true;
}
