// The password of this run's local services (the API relay's app password,
// which the launcher and signaling use to log in). It comes from the
// environment variable ORDALIS_SERVICE_PASSWORD, else it is made of 32
// random characters once per run; never from the command line, which every
// local user can read.
//
// What a browser is given is never that password: a page holds what its tab
// holds after the program stopped, and the next program on the port (another
// user's, perhaps) reads it on a reload. Pages get this run's browser
// credential instead: 32 random characters made once per run, held in
// memory only, accepted by every login of the running program where the
// service password is, and worthless once the program stops.
#pragma once

#include <string>

const std::string& ServicePassword();
// Whether the service password is the person's own (from the environment),
// not one drawn for this run.
bool ServicePasswordIsOwn();
// Why the password the environment gives is not taken (too short to be
// one), naming the variable and the length; empty when it is taken or none
// is given.
std::string ServicePasswordRefusal();
const std::string& RunCredential();
