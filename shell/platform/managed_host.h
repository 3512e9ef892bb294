// The host name of the maker's configuration service whose links the
// application takes: an administrator's setting in the managed configuration
// ("configurationServiceHost" beside "server"), none by default, so that no
// link opens anything unless configured.
#pragma once

#include <string>

// False (host untouched) when none is set.
bool ios_managed_config_host(std::string* host);
