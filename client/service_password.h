// The password of this run's local services (the API relay's app password,
// which the launcher and signaling use to log in). It comes from the
// environment variable ORDALIS_SERVICE_PASSWORD, else it is made of 32
// random characters once per run; never from the command line, which every
// local user can read.
#pragma once

#include <string>

const std::string& ServicePassword();
