// A WebDAV service over a folder, built on the plugin's request handlers, for
// the tests that run litmus against the real server. It keeps dead
// properties in memory and implements what RFC 4918 asks of class 1 servers
// (no locking). A small namespace-aware XML reader comes with it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "webserver/plugin/webserver_plugin.h"

namespace davtest {

// ------------------------------------------------------------------ XML

struct XmlNode {
    // Tells the two kinds of node apart: an element uses ns, local, attrs and children, a text
    // node only text. False is the default, so the reader makes a text node by filling in text
    // alone.
    bool element = false;
    std::string ns;      // element namespace ("" for none)
    std::string local;   // element name
    std::string text;    // for text nodes
    struct Attr {
        std::string ns, local, value;
    };
    // Namespace declarations are not kept here; the reader uses them up while resolving names.
    std::vector<Attr> attrs;
    std::vector<XmlNode> children;

    // Looks at direct children only and gives the first match in document order, or null. The
    // pointer goes into children, so it is good only while this node stays unchanged.
    const XmlNode* Child(const char* wantNs, const char* name) const
    {
        for (const XmlNode& c : children) {
            if (c.element && c.ns == wantNs && c.local == name) return &c;
        }
        return nullptr;
    }
};

// Reads by recursive descent with one cursor, pos, over a copy of the input. Any step that returns
// false ends the whole parse, and the root may then be partly filled, so its content counts only
// after true.
class XmlReader {
public:
    // False for anything that is not a well-formed, namespace-valid document.
    bool Parse(const std::string& input, XmlNode* root)
    {
        s = input;
        pos = 0;
        // A failed parse returns without popping its scopes, so a reader used again has to start
        // from none.
        scopes.clear();
        scopes.push_back({{"xml", "http://www.w3.org/XML/1998/namespace"}});
        if (!SkipMisc()) return false;
        if (pos >= s.size() || s[pos] != '<') return false;
        if (!Element(root)) return false;
        if (!SkipMisc()) return false;
        // Anything but white space, comments and processing instructions after the root makes the
        // document invalid: "<a/>x" fails here.
        return pos == s.size();
    }

private:
    typedef std::map<std::string, std::string> Scope;

    static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    void SkipSpace()
    {
        while (pos < s.size() && IsSpace(s[pos])) pos++;
    }
    // Needs pos no greater than the size, as compare throws beyond it. At the very end it compares
    // with nothing and gives false.
    bool StartsWith(const char* t) const { return s.compare(pos, strlen(t), t) == 0; }

    // Runs before and after the root element, and the XML declaration is skipped as one more "<?".
    // Reaching the end of the input is success here; the caller decides whether an element had to
    // follow.
    bool SkipMisc()
    {
        for (;;) {
            SkipSpace();
            if (StartsWith("<?")) {
                size_t e = s.find("?>", pos);
                if (e == std::string::npos) return false;
                pos = e + 2;
            } else if (StartsWith("<!--")) {
                // The search starts behind the four opening characters, so that the dashes of
                // "<!--" cannot serve as part of the end mark.
                size_t e = s.find("-->", pos + 4);
                if (e == std::string::npos) return false;
                pos = e + 3;
            } else if (StartsWith("<!")) {
                return false;   // no document type declarations
            } else {
                return true;
            }
        }
    }

    // A colon does not end a name, so "D:prop" comes back whole for Resolve to split. The result
    // can be empty, which callers must check.
    std::string Name()
    {
        size_t start = pos;
        while (pos < s.size() && !IsSpace(s[pos]) && s[pos] != '/' && s[pos] != '>' && s[pos] != '=' && s[pos] != '<')
            pos++;
        return s.substr(start, pos - start);
    }

    // Without document type declarations no entities can be defined, so the five built-in ones and
    // character numbers are all there is; any other name is an error. A raw "<" is refused for the
    // sake of attribute values, since text runs are already cut there.
    bool Decode(const std::string& raw, std::string* out)
    {
        out->clear();
        for (size_t i = 0; i < raw.size(); i++) {
            if (raw[i] == '<') return false;
            if (raw[i] != '&') {
                out->push_back(raw[i]);
                continue;
            }
            size_t e = raw.find(';', i);
            if (e == std::string::npos) return false;
            // In "a&lt;b" the "&" is at 1 and the ";" at 4, so two characters from 2 give "lt".
            // Setting i to 4 then lets the loop go on at "b".
            std::string ent = raw.substr(i + 1, e - i - 1);
            if (ent == "lt") out->push_back('<');
            else if (ent == "gt") out->push_back('>');
            else if (ent == "amp") out->push_back('&');
            else if (ent == "quot") out->push_back('"');
            else if (ent == "apos") out->push_back('\'');
            else if (ent.size() > 1 && ent[0] == '#') {
                // "&#x41;" and "&#65;" both give 65, the letter A.
                unsigned long cp = ent[1] == 'x' ? strtoul(ent.c_str() + 2, nullptr, 16) : strtoul(ent.c_str() + 1, nullptr, 10);
                AppendUtf8(cp, out);
            } else {
                return false;
            }
            i = e;
        }
        return true;
    }

    // Writes one to four bytes by size of the number, six bits in each byte after the first. 0xE9
    // becomes C3 A9, and 0x20AC becomes E2 82 AC.
    static void AppendUtf8(unsigned long cp, std::string* out)
    {
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    bool Resolve(const std::string& qname, bool attribute, std::string* ns, std::string* local)
    {
        size_t colon = qname.find(':');
        std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
        *local = colon == std::string::npos ? qname : qname.substr(colon + 1);
        if (local->empty()) return false;
        // The default namespace applies to elements, not to attributes, so an attribute without a
        // prefix has none and the scopes are not asked.
        if (prefix.empty() && attribute) {
            ns->clear();
            return true;
        }
        // The innermost scope is asked first, so a prefix bound again on an inner element hides
        // the outer binding. An xmlns="" is found here as an empty name and so cancels an outer
        // default.
        for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
            auto f = it->find(prefix);
            if (f != it->end()) {
                *ns = f->second;
                return true;
            }
        }
        if (prefix.empty()) {
            ns->clear();
            return true;
        }
        return false;   // an unbound prefix
    }

    // Expects pos on the "<" and leaves it behind the element's end. On success the scope pushed
    // here has been popped again, on both the empty-tag and the end-tag path.
    bool Element(XmlNode* node)
    {
        pos++;   // '<'
        std::string qname = Name();
        if (qname.empty()) return false;
        // Attributes wait here unresolved because a declaration may follow its use in the same
        // tag, as in <a p:x="1" xmlns:p="u">.
        std::vector<std::pair<std::string, std::string>> raw;
        Scope scope;
        for (;;) {
            SkipSpace();
            if (pos >= s.size()) return false;
            if (s[pos] == '/' || s[pos] == '>') break;
            std::string an = Name();
            SkipSpace();
            if (an.empty() || pos >= s.size() || s[pos] != '=') return false;
            pos++;
            SkipSpace();
            if (pos >= s.size() || (s[pos] != '"' && s[pos] != '\'')) return false;
            // The value ends at the same kind of quote that opened it, so the other kind may
            // appear inside.
            char q = s[pos++];
            size_t e = s.find(q, pos);
            if (e == std::string::npos) return false;
            std::string value;
            if (!Decode(s.substr(pos, e - pos), &value)) return false;
            pos = e + 1;
            if (an == "xmlns") {
                scope[""] = value;
            } else if (an.compare(0, 6, "xmlns:") == 0) {
                // A prefix cannot be bound to the empty name (Namespaces in XML 1.0).
                if (value.empty() || an.size() == 6) return false;
                scope[an.substr(6)] = value;
            } else {
                raw.emplace_back(an, value);
            }
        }
        // Pushed before the element's own name is resolved, as its declarations apply to itself
        // too. An empty scope is pushed as well, so that each pop has its push.
        scopes.push_back(scope);
        node->element = true;
        if (!Resolve(qname, false, &node->ns, &node->local)) return false;
        for (auto& a : raw) {
            XmlNode::Attr attr;
            if (!Resolve(a.first, true, &attr.ns, &attr.local)) return false;
            attr.value = a.second;
            node->attrs.push_back(attr);
        }
        // The attribute loop stops only on "/" or ">", so pos is in range here.
        if (s[pos] == '/') {
            if (pos + 1 >= s.size() || s[pos + 1] != '>') return false;
            pos += 2;
            scopes.pop_back();
            return true;
        }
        pos++;   // '>'
        for (;;) {
            if (pos >= s.size()) return false;
            if (StartsWith("</")) {
                pos += 2;
                // The end tag must repeat the name as written, prefix included; another prefix for
                // the same namespace does not match.
                std::string end = Name();
                SkipSpace();
                if (end != qname || pos >= s.size() || s[pos] != '>') return false;
                pos++;
                break;
            }
            if (StartsWith("<!--")) {
                size_t e = s.find("-->", pos + 4);
                if (e == std::string::npos) return false;
                pos = e + 3;
            } else if (StartsWith("<![CDATA[")) {
                size_t e = s.find("]]>", pos);
                if (e == std::string::npos) return false;
                XmlNode t;
                // CDATA is taken without decoding. The 9 is the length of the opening mark: in
                // "<![CDATA[a<b]]>" the end mark is at 12, which leaves three characters.
                t.text = s.substr(pos + 9, e - pos - 9);
                node->children.push_back(t);
                pos = e + 3;
            } else if (StartsWith("<?")) {
                size_t e = s.find("?>", pos);
                if (e == std::string::npos) return false;
                pos = e + 2;
            } else if (s[pos] == '<') {
                XmlNode child;
                if (!Element(&child)) return false;
                node->children.push_back(child);
            } else {
                // White space between tags becomes a text node as well, so code that walks
                // children has to skip what is not an element. The cursor stays on the "<" for the
                // next round.
                size_t e = s.find('<', pos);
                if (e == std::string::npos) return false;
                XmlNode t;
                if (!Decode(s.substr(pos, e - pos), &t.text)) return false;
                node->children.push_back(t);
                pos = e;
            }
        }
        scopes.pop_back();
        return true;
    }

    std::string s;
    size_t pos = 0;
    std::vector<Scope> scopes;
};

// Double quotes are escaped so that the result also fits an attribute value in double quotes;
// apostrophes are left, so single-quoted values must not be built from it.
inline std::string XmlEscape(const std::string& t)
{
    std::string o;
    for (char c : t) {
        if (c == '<') o += "&lt;";
        else if (c == '>') o += "&gt;";
        else if (c == '&') o += "&amp;";
        else if (c == '"') o += "&quot;";
        else o.push_back(c);
    }
    return o;
}

// An element with its namespace declared on itself, so that it can stand
// anywhere in an answer.
inline std::string XmlSerialize(const XmlNode& n)
{
    // Text was decoded while reading and has to be escaped again. An element a in namespace u
    // holding "x<y" gives <V:a xmlns:V="u">x&lt;y</V:a>.
    if (!n.element) return XmlEscape(n.text);
    std::string name = n.ns.empty() ? n.local : "V:" + n.local;
    // Without a namespace the element still says xmlns="", so that a default namespace around the
    // place it is put cannot claim it.
    std::string o = "<" + name + (n.ns.empty() ? " xmlns=\"\"" : " xmlns:V=\"" + XmlEscape(n.ns) + "\"");
    int k = 0;
    for (const XmlNode::Attr& a : n.attrs) {
        if (a.ns.empty()) {
            o += " " + a.local + "=\"" + XmlEscape(a.value) + "\"";
        } else {
            // Attributes with a namespace get the prefixes A0, A1 and so on. Counting can start
            // again in each element because each declares its own.
            std::string p = "A" + std::to_string(k++);
            o += " xmlns:" + p + "=\"" + XmlEscape(a.ns) + "\" " + p + ":" + a.local + "=\"" + XmlEscape(a.value) + "\"";
        }
    }
    o += ">";
    for (const XmlNode& c : n.children) o += XmlSerialize(c);
    return o + "</" + name + ">";
}

// ------------------------------------------------------------------ the service

inline std::string PercentDecode(const std::string& in)
{
    std::string o;
    for (size_t i = 0; i < in.size(); i++) {
        // A "%" without two hex digits behind it is copied as it is, so "%4" stays and "%41"
        // becomes "A". A "+" is not turned into a space.
        if (in[i] == '%' && i + 2 < in.size() && isxdigit((unsigned char)in[i + 1]) && isxdigit((unsigned char)in[i + 2])) {
            o.push_back(static_cast<char>(strtoul(in.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            o.push_back(in[i]);
        }
    }
    return o;
}

inline std::string PercentEncodePath(const std::string& in)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string o;
    // The bytes are taken as unsigned, because a negative char would give a wrong index into hex
    // and is not allowed for isalnum. A two-byte character such as C3 A9 becomes "%C3%A9".
    for (unsigned char c : in) {
        if (isalnum(c) || strchr("/-_.~!$&'()*+,;=:@", c)) {
            o.push_back(static_cast<char>(c));
        } else {
            o.push_back('%');
            o.push_back(hex[c >> 4]);
            o.push_back(hex[c & 15]);
        }
    }
    return o;
}

inline bool IsDir(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool Exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Works from the inside out, since rmdir takes only an empty folder.
inline void RemoveTree(const std::string& p)
{
    if (IsDir(p)) {
        if (DIR* d = opendir(p.c_str())) {
            while (dirent* e = readdir(d)) {
                // Following "." would recurse without end, and ".." would climb out of the tree.
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                RemoveTree(p + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(p.c_str());
    } else {
        unlink(p.c_str());
    }
}

inline bool CopyFile(const std::string& from, const std::string& to)
{
    FILE* in = fopen(from.c_str(), "rb");
    if (!in) return false;
    FILE* out = fopen(to.c_str(), "wb");
    if (!out) {
        fclose(in);
        return false;
    }
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), in)) > 0) fwrite(buf, 1, n, out);
    fclose(in);
    fclose(out);
    return true;
}

// For a folder, to must not exist yet, because mkdir then fails. With deep false a folder is made
// without its contents; a file is copied either way.
inline bool CopyTree(const std::string& from, const std::string& to, bool deep)
{
    if (!IsDir(from)) return CopyFile(from, to);
    if (mkdir(to.c_str(), 0755) != 0) return false;
    if (!deep) return true;
    bool ok = true;
    if (DIR* d = opendir(from.c_str())) {
        while (dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            // The call stands before "&& ok", so one failed entry does not keep the rest from
            // being copied, while the failure still reaches the result.
            ok = CopyTree(from + "/" + e->d_name, to + "/" + e->d_name, true) && ok;
        }
        closedir(d);
    }
    return ok;
}

class DavService;

// The small polymorphic face of the different request interfaces.
struct RequestOps {
    virtual ~RequestOps() {}
    virtual const char* Field(const char* name) = 0;
    virtual void Status(uint32 code) = 0;
    virtual void Info(uint16 type, uint64 size) = 0;
    virtual void AddField(const char* name, const char* value) = 0;
    virtual void Send(const void* data, size_t len) = 0;
    virtual void Recv(void* data, size_t len) = 0;
    virtual void Close() = 0;
    virtual void Delete() = 0;
};

// This overload exists only for a T that has a matching Recv. The caller passes 0, an int, so it
// is preferred where it exists.
template <class T>
auto CallRecv(T* r, void* b, size_t l, int) -> decltype(r->Recv(b, l), void())
{
    r->Recv(b, l);
}
// Taken when the interface has no Recv, since 0 then converts to long. It lets one adapter
// template compile for requests without a body.
template <class T>
void CallRecv(T*, void*, size_t, long)
{
}

// Forwards to one concrete request interface, so that DavRequest can answer without knowing which
// it has. Delete destroys the interface object, not this adapter, and r must not be used
// afterwards.
template <class I>
struct RequestOpsT : RequestOps {
    explicit RequestOpsT(I* r) : r(r) {}
    const char* Field(const char* name) override { return r->GetHeaderField(name); }
    void Status(uint32 code) override { r->SetStatusCode(code, nullptr); }
    void Info(uint16 type, uint64 size) override { r->SetTransferInfo(type, size, WSP_FLAG_NONE, nullptr); }
    void AddField(const char* name, const char* value) override { r->AddResponseHeaderField(name, value); }
    void Send(const void* data, size_t len) override { r->Send(data, len); }
    void Recv(void* data, size_t len) override { CallRecv(r, data, len, 0); }
    void Close() override { r->Close(); }
    void Delete() override { delete r; }
    I* r;
};

// The key is namespace and local name; the value is the property's content as XML text, ready to
// be put into an answer.
typedef std::map<std::pair<std::string, std::string>, std::string> PropMap;

class DavRequest;

// Makes one DavRequest for each request reported to it and holds what outlives them, the folder
// and the dead properties. Requests keep a plain pointer to the service, so it has to live longer
// than they do.
class DavService : public UWebserverPlugin {
public:
    DavService(const std::string& folder, const std::string& urlPrefix) : root(folder), prefix(urlPrefix) {}

    void WebserverPluginHttpListenResult(IWebserverPlugin* plugin, ws_request_type_t type, const char* resource,
                                         const char* registered, uint64 dataSize) override;
    void WebserverPluginWebRootSet(IWebserverPlugin*) override { ready = true; }
    void WebserverPluginClose(IWebserverPlugin* p, wsp_close_reason_t, bool lastUser) override
    {
        // Other users may still hold the plugin, so it is deleted only when the last one is told
        // of the close.
        if (lastUser) {
            delete p;
            plugin = nullptr;
            closed = true;
        }
    }

    // Joined directly with paths that begin with "/", so it is given without a slash at the end.
    std::string root;
    std::string prefix;   // the URL path of the web root, "/litmus"
    IWebserverPlugin* plugin = nullptr;
    // Keys have no slash at the end, except the root's "/". Code that looks up a path must trim it
    // first, or a folder asked for as "/a/" would miss what is stored for "/a".
    std::map<std::string, PropMap> props;   // dead properties by decoded path
    bool ready = false;
    bool closed = false;
    unsigned requests = 0;
};

// Carries one request from accept to close: Start, body chunks through Received if the method has
// one, Process, Answer, SendMore until all is sent, then Finished. It is made with new and deletes
// itself in Finished, so no one else may delete it once it is accepted.
class DavRequest : public UWebserverGet,
                   public UWebserverPut,
                   public UWebserverPropfind,
                   public UWebserverProppatch,
                   public UWebserverMkCol,
                   public UWebserverCopy,
                   public UWebserverMove,
                   public UWebserverDelete,
                   public UWebserverOptions,
                   public UWebserverLock,
                   public UWebserverUnlock {
public:
    DavRequest(DavService* service, ws_request_type_t type, const char* resource)
        : service(service), type(type)
    {
        std::string r = resource ? resource : "/";
        // The query is cut off before decoding, so an encoded question mark stays part of the
        // name: "/a%3Fb?x=1" becomes "/a?b".
        r = r.substr(0, r.find('?'));
        path = PercentDecode(r);
        if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
    }

    template <class I>
    void Start(I* r)
    {
        ops.reset(new RequestOpsT<I>(r));
        // These types wait for their whole body before Process; the others are processed at once.
        bool body = type == WS_REQUEST_PUT || type == WS_REQUEST_PROPFIND || type == WS_REQUEST_PROPPATCH ||
                    type == WS_REQUEST_LOCK;
        if (body) ops->Recv(buffer, sizeof(buffer));
        else Process();
    }
    // An empty chunk marks the end of the body. The data must be appended before the next Recv,
    // which uses the same buffer again.
    void Received(void* data, size_t len)
    {
        if (len) {
            body.append(static_cast<char*>(data), len);
            ops->Recv(buffer, sizeof(buffer));
        } else {
            Process();
        }
    }
    void Finished()
    {
        // Released from the unique_ptr because the adapter is deleted by hand here; otherwise the
        // destructor would delete it a second time. After "delete this" no member may be touched.
        RequestOps* o = ops.release();
        o->Delete();
        delete o;
        delete this;
    }

// The handlers differ between interfaces only in their names, so M is pasted into them and all
// lead to the same few methods. Requests whose body is read take the second macro, which adds the
// receive handlers.
#define DAV_USER5(M, I)                                                             \
    void Webserver##M##RequestAcceptComplete(I* r) override { Start(r); }          \
    void Webserver##M##SendResult(I*) override { SendMore(); }                      \
    void Webserver##M##CloseComplete(I*) override { Finished(); }
#define DAV_USER8(M, I)                                                             \
    DAV_USER5(M, I)                                                                 \
    void Webserver##M##RecvResult(I*, void* b, size_t l) override { Received(b, l); } \
    void* Webserver##M##RecvBuffer(size_t) override { return buffer; }
    DAV_USER5(Get, IWebserverGet)
    DAV_USER8(Put, IWebserverPut)
    DAV_USER8(Propfind, IWebserverPropfind)
    DAV_USER8(Proppatch, IWebserverProppatch)
    DAV_USER8(Lock, IWebserverLock)
    DAV_USER5(MkCol, IWebserverMkCol)
    DAV_USER5(Copy, IWebserverCopy)
    DAV_USER5(Move, IWebserverMove)
    DAV_USER5(Delete, IWebserverDelete)
    DAV_USER5(Options, IWebserverOptions)
    DAV_USER5(Unlock, IWebserverUnlock)
#undef DAV_USER5
#undef DAV_USER8

private:
    std::string Fs(const std::string& p) const { return service->root + p; }

    // Status, transfer info and header fields go out in this order before any data, so fields must
    // be filled before the call. The text is kept in a member because sending goes on after this
    // returns. An empty answer is declared without a content type.
    void Answer(uint32 code, const std::string& text = std::string(), uint16 contentType = WSP_RESPONSE_TEXT)
    {
        status = code;
        answer = text;
        ops->Status(code);
        ops->Info(answer.empty() ? static_cast<uint16>(WSP_RESPONSE_NO_TYPE) : contentType, answer.size());
        for (auto& f : fields) ops->AddField(f.first.c_str(), f.second.c_str());
        SendMore();
    }
    void SendMore()
    {
        // Comes here again after each finished send. The closed flag keeps Close to one call even
        // if another result arrives once everything is sent.
        if (sent >= answer.size()) {
            if (!closed) {
                closed = true;
                ops->Close();
            }
            return;
        }
        size_t k = answer.size() - sent;
        if (k > WS_MAX_DATA_SIZE) k = WS_MAX_DATA_SIZE;
        size_t at = sent;
        // Advanced before Send, so that a result reported from within the call would go on with
        // the next piece instead of repeating this one. A text one byte longer than two full
        // pieces takes three sends.
        sent += k;
        ops->Send(answer.data() + at, k);
    }

    bool Safe(const std::string& p) const { return p.find("/../") == std::string::npos && p.find("/..") != p.size() - 3; }

    // The root stays "/", and "/a//" becomes "/a".
    std::string Trim(std::string p) const
    {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        return p;
    }

    // "/a/b/" gives "/a", and both "/a" and "/" give "/".
    std::string Parent(const std::string& p) const
    {
        std::string t = Trim(p);
        size_t s = t.rfind('/');
        return s == 0 ? "/" : t.substr(0, s);
    }

    void Process();
    void Get();
    void Put();
    void Delete();
    void MkCol();
    void CopyMove(bool move);
    void Propfind();
    void Proppatch();
    void Options();
    // Turns a decoded path back into what a client may request. Folders end in a slash: with the
    // prefix "/litmus", the folder "/my dir" becomes "/litmus/my%20dir/".
    std::string Href(const std::string& p, bool dir) const
    {
        std::string h = service->prefix + PercentEncodePath(Trim(p) == "/" ? "/" : Trim(p));
        if (dir && h.back() != '/') h.push_back('/');
        return h;
    }
    void PropResponse(const std::string& p, const XmlNode* propfind, std::string* out);

    DavService* service;
    ws_request_type_t type;
    std::string path;
    std::unique_ptr<RequestOps> ops;
    std::string body;
    std::string answer;
    size_t sent = 0;
    bool closed = false;
    uint32 status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    char buffer[WS_MAX_DATA_SIZE];
};

inline void DavService::WebserverPluginHttpListenResult(IWebserverPlugin* p, ws_request_type_t type,
                                                        const char* resource, const char*, uint64)
{
    requests++;
    // Each interface is a separate base of the request, so the cast picks the one whose handlers
    // the plugin will call.
    DavRequest* r = new DavRequest(this, type, resource);
    switch (type) {
    case WS_REQUEST_GET: p->Accept(static_cast<UWebserverGet*>(r)); break;
    case WS_REQUEST_PUT: p->Accept(static_cast<UWebserverPut*>(r)); break;
    case WS_REQUEST_PROPFIND: p->Accept(static_cast<UWebserverPropfind*>(r)); break;
    case WS_REQUEST_PROPPATCH: p->Accept(static_cast<UWebserverProppatch*>(r)); break;
    case WS_REQUEST_MKCOL: p->Accept(static_cast<UWebserverMkCol*>(r)); break;
    case WS_REQUEST_COPY: p->Accept(static_cast<UWebserverCopy*>(r)); break;
    case WS_REQUEST_MOVE: p->Accept(static_cast<UWebserverMove*>(r)); break;
    case WS_REQUEST_DELETE: p->Accept(static_cast<UWebserverDelete*>(r)); break;
    case WS_REQUEST_OPTIONS: p->Accept(static_cast<UWebserverOptions*>(r)); break;
    case WS_REQUEST_LOCK: p->Accept(static_cast<UWebserverLock*>(r)); break;
    case WS_REQUEST_UNLOCK: p->Accept(static_cast<UWebserverUnlock*>(r)); break;
    default:
        // A request that was not accepted gets no close callback, so it must be deleted here.
        delete r;
        p->Cancel(WSP_CANCEL_NOT_FOUND);
        break;
    }
}

// Runs once, after the body is complete, and each branch ends in one Answer. LOCK and UNLOCK are
// accepted like the rest and end in the 405.
inline void DavRequest::Process()
{
    if (!Safe(path)) return Answer(403);
    switch (type) {
    case WS_REQUEST_GET: return Get();
    case WS_REQUEST_PUT: return Put();
    case WS_REQUEST_DELETE: return Delete();
    case WS_REQUEST_MKCOL: return MkCol();
    case WS_REQUEST_COPY: return CopyMove(false);
    case WS_REQUEST_MOVE: return CopyMove(true);
    case WS_REQUEST_PROPFIND: return Propfind();
    case WS_REQUEST_PROPPATCH: return Proppatch();
    case WS_REQUEST_OPTIONS: return Options();
    default: return Answer(405);   // no locking: a class 1 server
    }
}

inline void DavRequest::Options()
{
    fields.emplace_back("DAV", "1");
    // The cast back is right because an OPTIONS request was accepted through UWebserverOptions, so
    // Start made the adapter for exactly this interface. The shared face has no method for the
    // list of supported requests.
    IWebserverOptions* r = static_cast<RequestOpsT<IWebserverOptions>*>(ops.get())->r;
    r->SetSupportedRequests(WS_REQUEST_GET | WS_REQUEST_PUT | WS_REQUEST_PROPFIND | WS_REQUEST_PROPPATCH |
                            WS_REQUEST_MKCOL | WS_REQUEST_COPY | WS_REQUEST_MOVE | WS_REQUEST_DELETE |
                            WS_REQUEST_OPTIONS);
    Answer(200);
}

inline void DavRequest::Get()
{
    std::string f = Fs(path);
    if (!Exists(f)) return Answer(404);
    if (IsDir(f)) return Answer(200, "<html><body>collection</body></html>", WSP_RESPONSE_HTML);
    std::string data;
    if (FILE* in = fopen(f.c_str(), "rb")) {
        char buf[8192];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), in)) > 0) data.append(buf, n);
        fclose(in);
    }
    Answer(200, data, WSP_RESPONSE_BINARY);
}

inline void DavRequest::Put()
{
    std::string f = Fs(Trim(path));
    // PUT does not make missing folders: a parent that is absent or is a file gives 409.
    if (!IsDir(Fs(Parent(path)))) return Answer(409);
    if (IsDir(f)) return Answer(405);
    // Has to be asked before fopen, which creates the file; afterwards each PUT would look like a
    // replacement and answer 204.
    bool existed = Exists(f);
    FILE* out = fopen(f.c_str(), "wb");
    if (!out) return Answer(500);
    fwrite(body.data(), 1, body.size(), out);
    fclose(out);
    Answer(existed ? 204 : 201);
}

inline void DavRequest::Delete()
{
    if (path.find('#') != std::string::npos) return Answer(400);
    std::string f = Fs(Trim(path));
    if (Trim(path) == "/") return Answer(403);
    if (!Exists(f)) return Answer(404);
    RemoveTree(f);
    std::string key = Trim(path);
    for (auto it = service->props.begin(); it != service->props.end();) {
        // The slash belongs to the comparison: deleting "/a" takes the properties of "/a" and
        // "/a/x" but leaves those of "/ab".
        if (it->first == key || it->first.compare(0, key.size() + 1, key + "/") == 0) it = service->props.erase(it);
        else ++it;
    }
    Answer(204);
}

inline void DavRequest::MkCol()
{
    // The body of an MKCOL is not read, so the headers alone tell whether one was sent; a
    // Content-Length of 0 is accepted.
    const char* length = ops->Field("Content-Length");
    if ((length && atoll(length) > 0) || ops->Field("Transfer-Encoding")) return Answer(415);
    std::string f = Fs(Trim(path));
    if (Exists(f)) return Answer(405);
    if (!IsDir(Fs(Parent(path)))) return Answer(409);
    if (mkdir(f.c_str(), 0755) != 0) return Answer(500);
    Answer(201);
}

inline void DavRequest::CopyMove(bool move)
{
    const char* destination = ops->Field("Destination");
    if (!destination) return Answer(400);
    std::string d = destination;
    size_t scheme = d.find("://");
    if (scheme != std::string::npos) {
        size_t slash = d.find('/', scheme + 3);
        d = slash == std::string::npos ? "/" : d.substr(slash);
    }
    d = PercentDecode(d.substr(0, d.find('?')));
    // The web root itself or below it: "/davX/..." only shares the letters.
    if (d.compare(0, service->prefix.size(), service->prefix) != 0 ||
        (d.size() > service->prefix.size() && d[service->prefix.size()] != '/'))
        return Answer(502);
    d = d.substr(service->prefix.size());
    if (d.empty()) d = "/";
    if (!Safe(d)) return Answer(403);
    std::string src = Trim(path);
    std::string dst = Trim(d);
    if (!Exists(Fs(src))) return Answer(404);
    // Must come before the destination is removed, since that would remove the source here.
    if (src == dst) return Answer(403);
    if (!IsDir(Fs(Parent(dst)))) return Answer(409);
    const char* overwrite = ops->Field("Overwrite");
    bool existed = Exists(Fs(dst));
    if (existed) {
        // Only an explicit F forbids overwriting; a missing header allows it.
        if (overwrite && (overwrite[0] == 'F' || overwrite[0] == 'f')) return Answer(412);
        // Copying a folder needs a free name, and files of the old destination must not mix with
        // the new ones. Its dead properties go for the same reason.
        RemoveTree(Fs(dst));
        for (auto it = service->props.begin(); it != service->props.end();) {
            if (it->first == dst || it->first.compare(0, dst.size() + 1, dst + "/") == 0) it = service->props.erase(it);
            else ++it;
        }
    }
    const char* depth = ops->Field("Depth");
    bool deep = !depth || strcmp(depth, "0") != 0;
    bool ok = move ? rename(Fs(src).c_str(), Fs(dst).c_str()) == 0 : CopyTree(Fs(src), Fs(dst), deep);
    if (!ok) return Answer(500);
    std::map<std::string, PropMap> moved;
    for (auto it = service->props.begin(); it != service->props.end();) {
        bool under = it->first == src || it->first.compare(0, src.size() + 1, src + "/") == 0;
        if (under && (deep || it->first == src)) {
            // The part behind src is kept: moving "/a" to "/b" files the properties of "/a/x"
            // under "/b/x". They are collected apart, so that the loop does not meet entries it
            // has just added.
            moved[dst + it->first.substr(src.size())] = it->second;
            if (move) {
                it = service->props.erase(it);
                continue;
            }
        }
        ++it;
    }
    for (auto& m : moved) service->props[m.first] = m.second;
    Answer(existed ? 204 : 201);
}

// Uses UTC, as the text says GMT: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT" with the names of the
// "C" locale.
inline std::string HttpDate(time_t t)
{
    char buf[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Appends one response element for p, which the caller has found to exist. A null propfind stands
// for an empty body and reports all properties with their values.
inline void DavRequest::PropResponse(const std::string& p, const XmlNode* propfind, std::string* out)
{
    std::string f = Fs(p);
    struct stat st;
    stat(f.c_str(), &st);
    bool dir = S_ISDIR(st.st_mode);
    // The live properties this service knows.
    std::map<std::pair<std::string, std::string>, std::string> live;
    live[{"DAV:", "resourcetype"}] = dir ? "<D:collection/>" : "";
    if (!dir) live[{"DAV:", "getcontentlength"}] = std::to_string(static_cast<long long>(st.st_size));
    live[{"DAV:", "getlastmodified"}] = HttpDate(st.st_mtime);
    const PropMap& dead = service->props[Trim(p)];

    auto element = [](const std::pair<std::string, std::string>& name, const std::string& value, bool liveProp) {
        // The prefix D is declared on the multistatus element around the answer, so live
        // properties can rely on it. Dead ones bring their own declaration, even when their
        // namespace is "DAV:".
        if (name.first == "DAV:" && liveProp) return "<D:" + name.second + ">" + value + "</D:" + name.second + ">";
        if (name.first.empty()) return "<" + name.second + " xmlns=\"\">" + value + "</" + name.second + ">";
        return "<P:" + name.second + " xmlns:P=\"" + XmlEscape(name.first) + "\">" + value + "</P:" + name.second + ">";
    };

    std::string found, missing;
    const XmlNode* prop = propfind ? propfind->Child("DAV:", "prop") : nullptr;
    bool names = propfind && propfind->Child("DAV:", "propname");
    // With a prop element the client gets exactly what it names, and what is unknown goes into a
    // separate 404 group. Otherwise everything is listed, with empty values if only names were
    // asked for.
    if (prop) {
        for (const XmlNode& c : prop->children) {
            if (!c.element) continue;
            auto key = std::make_pair(c.ns, c.local);
            auto l = live.find(key);
            auto d = dead.find(key);
            if (l != live.end()) found += element(key, l->second, true);
            else if (d != dead.end()) found += element(key, d->second, false);
            else missing += element(key, "", false);
        }
    } else {
        for (auto& l : live) found += element(l.first, names ? "" : l.second, true);
        for (auto& d : dead) found += element(d.first, names ? "" : d.second, false);
    }
    *out += "<D:response><D:href>" + XmlEscape(Href(p, dir)) + "</D:href>";
    // An empty prop element finds and misses nothing; it still gets an empty 200 group, so that
    // the response has a status.
    if (!found.empty() || missing.empty()) {
        *out += "<D:propstat><D:prop>" + found + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
    }
    if (!missing.empty()) {
        *out += "<D:propstat><D:prop>" + missing + "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
    }
    *out += "</D:response>";
}

inline void DavRequest::Propfind()
{
    XmlNode doc;
    const XmlNode* propfind = nullptr;
    if (!body.empty()) {
        XmlReader reader;
        if (!reader.Parse(body, &doc) || doc.ns != "DAV:" || doc.local != "propfind") return Answer(400);
        propfind = &doc;
    }
    std::string f = Fs(Trim(path));
    if (!Exists(f)) return Answer(404);
    const char* depth = ops->Field("Depth");
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
    PropResponse(Trim(path), propfind, &out);
    // Any depth but "0", and a missing header too, lists the folder's direct entries and goes no
    // deeper.
    if (IsDir(f) && (!depth || strcmp(depth, "0") != 0)) {
        if (DIR* d = opendir(f.c_str())) {
            // Empty for the root, so that an entry becomes "/x" and not "//x".
            std::string base = Trim(path) == "/" ? "" : Trim(path);
            while (dirent* e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                PropResponse(base + "/" + e->d_name, propfind, &out);
            }
            closedir(d);
        }
    }
    out += "</D:multistatus>\n";
    Answer(207, out, WSP_RESPONSE_APPLICATION_XML);
}

inline void DavRequest::Proppatch()
{
    XmlNode doc;
    XmlReader reader;
    if (!reader.Parse(body, &doc) || doc.ns != "DAV:" || doc.local != "propertyupdate") return Answer(400);
    std::string key = Trim(path);
    if (!Exists(Fs(key))) return Answer(404);
    // Changes are made on a copy and stored after the last one. If a later set or remove lacks its
    // prop and the answer is 400, the stored properties are as before.
    PropMap updated = service->props[key];
    std::string names;
    // Instructions apply in document order, so a property that is set and then removed in one
    // request ends up removed.
    for (const XmlNode& op : doc.children) {
        if (!op.element || op.ns != "DAV:" || (op.local != "set" && op.local != "remove")) continue;
        const XmlNode* prop = op.Child("DAV:", "prop");
        if (!prop) return Answer(400);
        for (const XmlNode& c : prop->children) {
            if (!c.element) continue;
            auto name = std::make_pair(c.ns, c.local);
            if (op.local == "set") {
                std::string value;
                // The value is written out with its namespaces declared on its own elements,
                // because it will be returned inside a different document.
                for (const XmlNode& v : c.children) value += XmlSerialize(v);
                updated[name] = value;
            } else {
                updated.erase(name);
            }
            names += c.ns.empty() ? "<" + c.local + " xmlns=\"\"/>"
                                  : "<P:" + c.local + " xmlns:P=\"" + XmlEscape(c.ns) + "\"/>";
        }
    }
    service->props[key] = updated;
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" +
                      XmlEscape(Href(key, IsDir(Fs(key)))) + "</D:href><D:propstat><D:prop>" + names +
                      "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>\n";
    Answer(207, out, WSP_RESPONSE_APPLICATION_XML);
}

}  // namespace davtest
