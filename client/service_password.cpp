#include "client/service_password.h"

#include <cstdlib>

#include "runtime/identifiers.h"

namespace {

const char SERVICE_PASSWORD_VARIABLE[] = "ORDALIS_SERVICE_PASSWORD";
constexpr unsigned SERVICE_PASSWORD_LENGTH = 32;

std::string RandomPassword()
{
    std::string made(SERVICE_PASSWORD_LENGTH, 0);
    random_chars(&made[0], SERVICE_PASSWORD_LENGTH, 0);
    return made;
}

}  // namespace

const std::string& ServicePassword()
{
    static const std::string password = [] {
        const char* given = getenv(SERVICE_PASSWORD_VARIABLE);
        if (given && *given) return std::string(given);
        return RandomPassword();
    }();
    return password;
}

const std::string& RunCredential()
{
    // Never taken from outside: nothing that outlives the run may know it.
    static const std::string credential = RandomPassword();
    return credential;
}
