#include "client/service_password.h"

#include <cstdlib>
#include <cstring>

#include "runtime/identifiers.h"
#include "runtime/str.h"

namespace {

const char SERVICE_PASSWORD_VARIABLE[] = "ORDALIS_SERVICE_PASSWORD";
constexpr unsigned SERVICE_PASSWORD_LENGTH = 32;
// The shortest password taken from the environment. Every trace line has
// the password blanked wherever it stands, so a short one blanks ordinary
// text all over the log; and a few characters are soon guessed even at the
// login guard's pace. Eight is the least a chosen secret is commonly held
// to need.
constexpr size_t SERVICE_PASSWORD_MIN_CHARACTERS = 8;

// Characters, not bytes: a UTF-8 sequence counts once.
size_t Characters(const char* text)
{
    size_t n = 0;
    for (const char* p = text; *p; p++)
        if (((unsigned char)*p & 0xc0) != 0x80) n++;
    return n;
}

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

bool ServicePasswordIsOwn()
{
    const char* given = getenv(SERVICE_PASSWORD_VARIABLE);
    return given && *given;
}

std::string ServicePasswordRefusal()
{
    const char* given = getenv(SERVICE_PASSWORD_VARIABLE);
    if (!given || !*given) return std::string();
    // A browser's login dialog sends what is typed as UTF-8: bytes that are
    // not UTF-8 text are a password nobody can type, and their length in
    // characters means nothing.
    if (!utf8_valid(given, (int)strlen(given)))
        return std::string(SERVICE_PASSWORD_VARIABLE) + " is not UTF-8 text (" + std::to_string(strlen(given)) +
               " bytes): a service password is typed into a browser's login, which sends UTF-8";
    // Blanks alone are no secret, and what a person sees of one is nothing.
    if (strspn(given, " \t") == strlen(given))
        return std::string(SERVICE_PASSWORD_VARIABLE) + " is only blanks: a service password needs other characters "
               "too (unset it to have one drawn for each run)";
    size_t n = Characters(given);
    if (n >= SERVICE_PASSWORD_MIN_CHARACTERS) return std::string();
    return std::string(SERVICE_PASSWORD_VARIABLE) + " is " + std::to_string(n) +
           (n == 1 ? " character" : " characters") + " long: a service password needs at least " +
           std::to_string(SERVICE_PASSWORD_MIN_CHARACTERS) + " (unset it to have one drawn for each run)";
}

const std::string& RunCredential()
{
    // Never taken from outside: nothing that outlives the run may know it.
    static const std::string credential = RandomPassword();
    return credential;
}
