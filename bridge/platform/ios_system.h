// The device facts the core logs at start-up and the managed configuration
// an administrator sets, as this platform provides them.
#pragma once

#include <string>

// The hardware machine identifier ("x86_64", "aarch64", ...).
std::string ios_sysctl_machine();
// The hardware model (here the same identifier).
std::string ios_sysctl_model();
int ios_sysctl_cpu_count();
// What the start-up log names as the architecture (the real one here).
std::string ios_sysctl_architecture();
// "hw.optional.neon": the CPU has the vector unit.
bool ios_sysctl_neon();
// The display name of a machine identifier, "unknown" when not listed.
const char* ios_device_name(const char* machine);

// The bundle identifier the managed configuration is kept under.
extern const char* const IOS_BUNDLE_IDENTIFIER;
// Managed configuration: one JSON file per domain in /etc/ordalis/managed/,
// or in the folder named by ORDALIS_MANAGED_DIR. The value of key in the
// domain's file as JSON text; false when there is none.
bool ios_managed_value(const char* domain, const char* key, std::string* json);
// The server the administrator set for the core's command line.
bool ios_managed_server(std::string* server);
