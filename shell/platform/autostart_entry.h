// Start with the system, as a Linux desktop does it: an XDG autostart entry
// "<config>/autostart/ordalis.desktop" (config: XDG_CONFIG_HOME, else
// ~/.config) whose Exec line starts this program on its documents folder.
// The entry is written when the setting is switched on and removed when it
// is switched off.
#pragma once

#include <string>
#include <vector>

class AutostartEntry {
public:
    // program: the program's absolute path; documents: its documents folder.
    AutostartEntry(std::string program, std::string documents);

    // Writes or removes the entry; false (with the reason logged) when the
    // entry could not be written or removed.
    bool Set(bool on);

    // The entry's path under the environment in force.
    static std::string Path();
    // The Exec value for argv: each argument quoted as the desktop entry
    // format asks, "%" doubled, then escaped as a string value; empty when
    // an argument holds a control character (no Exec line can carry it).
    static std::string ExecLine(const std::vector<std::string>& argv);

    static constexpr const char* FILE_NAME = "ordalis.desktop";

private:
    std::string program, documents;
};
