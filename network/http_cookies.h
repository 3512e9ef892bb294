// Having a browser drop cookies it holds for us: only an answer's
// Set-Cookie that names a cookie at its own path and domain removes it
// (HttpOnly ones included, which no page's script can reach).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The cookie names of a Cookie field's value ("a=1; b=2"), each once in the
// order sent, at most MOST of them. A name is taken only when it holds
// nothing a field or an attribute could be read into: no control byte,
// ';' or '=' (blanks, commas and bytes beyond ASCII inside it are taken,
// as a browser keeps them). The cookie with no name (a browser sends its value alone, with
// no '=') is named "".
std::vector<std::string> HTTPCookieNames(const char* cookies, size_t most);

// The value an expiry of the cookie with no name carries.
constexpr char HTTP_NAMELESS_EXPIRY[] = "ordalis-nameless";

// The values of the Set-Cookie fields that have a browser drop each cookie
// of NAMES that a request to HOST ("Host", with or without a port) at PATH
// could have carried: each goes for every path PATH lies below ("/",
// "/client", "/client/", ...), host-only and, at a name, for every domain
// from the host up. "__Host-" names only as such a cookie can be
// (host-only, "/", Secure), and "__Secure-" ones Secure. KEEP (when given)
// names a name and path that is not to go. No more than MAX_BYTES in all:
// what does not fit stays.
std::vector<std::string> HTTPCookieExpiries(const std::vector<std::string>& names, const std::string& host,
                                            const std::string& path, size_t maxBytes,
                                            const std::function<bool(const std::string& name,
                                                                     const std::string& path)>& keep = nullptr);
