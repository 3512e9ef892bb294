/*
 * Splits a URL in place into ranges that point into the caller's text, and writes chosen parts
 * back into a bounded buffer. Parse first settles scheme and authority and notes where the path
 * starts; a second pass then cuts path, file, params, query and fragment from what follows the
 * authority. Compose reads only those ranges, so it has to run while the parsed text is still
 * alive. Nothing is allocated, percent escapes stay as they are, and Parse does not check that
 * characters are legal.
 */
#include "network/url.h"

#include <cstring>
#include <initializer_list>

namespace {

// Position of the first character of set in [from, to), or to when none.
const char* FindFirst(const char* from, const char* to, const char* set)
{
    for (const char* p = from; p < to; p++) {
        // strchr also finds the NUL that ends set, so a NUL inside the range would count as a
        // match. Parse's ranges stop in front of the text's own NUL and hold none.
        if (std::strchr(set, *p)) return p;
    }
    return to;
}

const char* FindChar(const char* from, const char* to, char c)
{
    for (const char* p = from; p < to; p++) {
        if (*p == c) return p;
    }
    return nullptr;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void Set(UrlRange& r, const char* b, const char* e)
{
    r.begin = b;
    r.end = e;
}

// Bounded writer: characters go in only while room for the NUL remains.
struct Writer {
    char* pos;
    char* last;   // position of the final byte, reserved for the NUL

    void Put(const char* b, size_t n)
    {
        while (n-- && pos < last) *pos++ = *b++;
    }
    void Put(char c) { Put(&c, 1); }
    void Put(const UrlRange& r)
    {
        if (r.Present()) Put(r.begin, r.Length());
    }
    // The part of r in front of stop (or all of r when stop is null or not
    // inside it).
    void PutBefore(const UrlRange& r, const char* stop)
    {
        // A range that starts at or behind stop is dropped whole, one that straddles it is cut
        // there, and a stop lying behind the range changes nothing.
        if (!r.Present() || (stop && r.begin >= stop)) return;
        const char* e = (stop && stop >= r.begin && stop < r.end) ? stop : r.end;
        Put(r.begin, static_cast<size_t>(e - r.begin));
    }
};

} // namespace

UrlParser::UrlParser() = default;

void UrlParser::ClearAll()
{
    for (UrlRange* r : {&scheme, &slashes, &user, &password, &ipLiteral, &hostName, &port, &path,
                        &file, &fragment, &query, &params}) {
        r->Clear();
    }
}

bool UrlParser::Parse(const char* text)
{
    if (!text || !*text) return false;
    // Cleared only behind the null and empty check, so from here on each return leaves ranges of
    // this text and none of an earlier one.
    ClearAll();

    const char* s = text;
    const char* end = s + std::strlen(s);
    const char* rest = s;          // what follows the authority
    const char* pathStart = nullptr;
    const char* paramsEnd = nullptr; // set when a path ends the params early

    // A leading '.' or '/' means a bare path, and no scheme is looked for: "./a/b.txt" gives the
    // path "./a/" and the file "b.txt".
    if (*s == '.' || *s == '/') {
        pathStart = s;
    }
    else {
        const char* colon = FindChar(s, end, ':');
        if (!colon) {
            // No scheme, no authority: "dir/file?q" or a bare "file#x".
            const char* stop = FindFirst(s, end, "?#");
            const char* slash = FindChar(s, stop, '/');
            if (slash) pathStart = slash;
            else Set(file, s, stop);
        }
        else if (colon + 1 == end) {
            return false;
        }
        else {
            Set(scheme, s, colon);
            const char* a = colon + 1;
            bool hasAuthority = true;
            if (*a == '/') {
                // Looking ahead stays inside the text: a[1] and a[2] are read only after the
                // character before them proved to be a '/', so the NUL ends the chain.
                if (a[1] == '/') {
                    Set(slashes, a, a + 2);
                    if (a[2] == '/') {
                        hasAuthority = false;
                        pathStart = a + 2;
                    }
                    a += 2;
                }
                else {
                    Set(slashes, a, a + 1);
                    a += 1;
                }
            }
            if (hasAuthority) {
                const char* e = FindFirst(a, end, "/?#;");

                // User information ends at the last '@' that is not the
                // authority's final character; a user name may itself hold '@'.
                const char* at = nullptr;
                for (const char* p = e - 1; p >= a; p--) {
                    if (*p == '@' && p + 1 < e) {
                        at = p;
                        break;
                    }
                }
                const char* hostStart = a;
                if (at) {
                    // The first ':' in front of that '@' divides name and password: "a@b:pw@host"
                    // gives the user "a@b", the password "pw" and the host "host".
                    const char* c = FindChar(a, at, ':');
                    if (c) {
                        Set(user, a, c);
                        Set(password, c + 1, at);
                    }
                    else {
                        Set(user, a, at);
                    }
                    hostStart = at + 1;
                }

                const char* hostEnd = e;
                // Searched from the back, so "[::1]:8080" meets the port's colon first, while
                // "[::1]" meets ']' and its inner colons are never taken for a port. Only the
                // first character of the port is known to be a digit; callers must check the rest.
                for (const char* p = e - 1; p > hostStart; p--) {
                    if (*p == ']') break;
                    if (*p == ':' && p + 1 < e && IsDigit(p[1])) {
                        Set(port, p + 1, e);
                        hostEnd = p;
                        break;
                    }
                }

                bool literal = false;
                if (hostStart < hostEnd && *hostStart == '[') {
                    literal = true;
                }
                else if (hostStart < hostEnd && IsDigit(*hostStart)) {
                    const char* p = hostStart;
                    while (IsDigit(*p) || *p == '.') p++;
                    literal = (*p == '\0' || *p == '/' || *p == ':');
                }
                Set(literal ? ipLiteral : hostName, hostStart, hostEnd);

                rest = e;
                if (*e == '/') {
                    pathStart = e;
                }
                else if (*e == ';') {
                    const char* stop = FindFirst(e, end, "?#");
                    const char* slash = FindChar(e, stop, '/');
                    if (slash) {
                        pathStart = slash;
                        paramsEnd = slash;
                    }
                }
            }
        }
    }

    const char* q = FindChar(rest, end, '?');
    const char* h = FindChar(rest, end, '#');
    // The file ends at the first '?' even when a '#' comes earlier: "/a#b?c" gives the file "a#b",
    // the fragment "b" and the query "c". Compose cuts at the '#' and writes "/a".
    const char* f = q ? q : (h ? h : end);

    if (pathStart && pathStart <= f) {
        const char* lastSlash = nullptr;
        for (const char* p = pathStart; p < f; p++) {
            if (*p == '/') lastSlash = p;
        }
        if (lastSlash) {
            Set(path, pathStart, lastSlash + 1);
            Set(file, lastSlash + 1, f);
        }
        else {
            Set(file, pathStart, f);
        }
    }

    // The overlaps in numbers of ranges: "/a;p?q#f" gives the file "a;p", the params "p?q", the
    // query "q#f" and the fragment "f".
    const char* semi = FindChar(rest, end, ';');
    if (semi) {
        const char* pe = paramsEnd;
        if (!pe) {
            const char* hash = FindChar(semi + 1, end, '#');
            pe = hash ? hash : end;
        }
        Set(params, semi + 1, pe);
    }
    if (q) Set(query, q + 1, end);
    if (h) {
        const char* nq = FindChar(h + 1, end, '?');
        Set(fragment, h + 1, nq ? nq : end);
    }
    return true;
}

char* UrlParser::Compose(char* out, size_t size, unsigned bits) const
{
    Writer w{out, out + (size ? size - 1 : 0)};

    if (bits & URL_SCHEME) w.Put(scheme);
    if ((bits & URL_SCHEME) && (bits & URL_SLASHES)) {
        if (scheme.Present()) w.Put(':');
        w.Put(slashes);
    }
    else if (bits & URL_SLASHES) {
        w.Put(slashes);
    }

    if (bits & URL_USER) w.Put(user);
    if ((bits & URL_USER) && (bits & URL_PASSWORD)) {
        if (password.Present()) {
            w.Put(':');
            w.Put(password);
        }
    }
    else if (bits & URL_PASSWORD) {
        w.Put(password);
    }

    if (bits & URL_HOST) {
        // The '@' depends on credentials that are both selected and present, so a URL with a user
        // still composes to the plain host when only URL_HOST is asked for.
        bool credentials = ((bits & URL_PASSWORD) && password.Present()) ||
                           ((bits & URL_USER) && user.Present());
        if (credentials) w.Put('@');
        w.Put(Host());
    }

    if (bits & URL_PORT) {
        if ((bits & URL_HOST) && port.Present()) w.Put(':');
        w.Put(port);
    }

    if (bits & (URL_PATH | URL_FILE)) {
        // A request target: nothing of the fragment goes out, and a '?' that
        // only appears inside the fragment starts no query.
        const char* hash = fragment.Present() ? fragment.begin - 1 : nullptr;
        if (bits & URL_PATH) w.PutBefore(path, hash);
        if (bits & URL_FILE) w.PutBefore(file, hash);
        bool queryFirst = query.Present() && (!hash || query.begin - 1 < hash);
        if ((bits & URL_QUERY) && queryFirst) {
            if (bits & URL_FILE) w.Put('?');
            w.PutBefore(query, hash);
        }
    }
    else {
        if (bits & URL_PARAMS) {
            if ((bits & URL_HOST) && params.Present()) w.Put(';');
            w.Put(params);
        }
        if (bits & URL_FRAGMENT) w.Put(fragment);
        if (bits & URL_QUERY) w.Put(query);
    }

    *w.pos = '\0';
    return w.pos;
}
