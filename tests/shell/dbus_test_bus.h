// A private D-Bus daemon for a test: started with its own configuration
// (session or system flavour), its address exported in the variable the
// shell reads, stopped with the object. Tests skip when dbus-daemon is
// missing.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Each early return in the constructor leaves address empty, so ok() is false, and the destructor
// undoes only the steps that were reached. Create it before opening a bus, since the variable is
// set here.
class DBusTestBus {
public:
    // variable: "DBUS_SESSION_BUS_ADDRESS" or "DBUS_SYSTEM_BUS_ADDRESS".
    explicit DBusTestBus(const char* variable = "DBUS_SESSION_BUS_ADDRESS") : variable(variable)
    {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0) return;
        char dir[] = "/tmp/ordalis-dbus-XXXXXX";
        if (!mkdtemp(dir)) return;
        folder = dir;
        std::string config = folder + "/bus.conf";
        FILE* f = fopen(config.c_str(), "w");
        if (!f) return;
        fprintf(f,
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:path=%s/bus</listen>"
                "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                folder.c_str());
        fclose(f);
        int out[2];
        if (pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            // The daemon's standard output becomes the pipe, where --print-address=1 writes the
            // address.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", "--print-address=1",
                  ("--config-file=" + config).c_str(), (char*)nullptr);
            // Reached only if execl() fails. _exit() skips the exit handlers and stdio buffers
            // copied from the test process.
            _exit(127);
        }
        // While the parent held this end open, read() would not see the end of the stream if the
        // daemon failed to start.
        close(out[1]);
        char buf[512];
        std::string line;
        ssize_t n;
        // The address may come in pieces, so it counts only once its newline is there.
        while (line.find('\n') == std::string::npos && (n = read(out[0], buf, sizeof(buf))) > 0)
            line.append(buf, size_t(n));
        close(out[0]);
        if (line.find('\n') == std::string::npos) return;
        address = line.substr(0, line.find('\n'));
        setenv(variable, address.c_str(), 1);
    }
    ~DBusTestBus()
    {
        // Also covers a failed fork(): kill() with -1 would signal every process the user may
        // signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!address.empty()) unsetenv(variable);
        if (!folder.empty()) system(("rm -rf '" + folder + "'").c_str());
    }
    bool ok() const { return !address.empty(); }
    const std::string& Address() const { return address; }

private:
    const char* variable;
    std::string folder, address;
    pid_t pid = -1;
};
