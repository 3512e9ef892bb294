/*
 * Answers contact searches and number lookups from contacts.json in the data directory, and serves
 * contact photos in chunks. Each search or lookup reads the file afresh, turns every hit into a
 * JSON message and adds a closing message. Delivery is left to a posted function that runs later
 * from IoExec, so results don't arrive inside the asking call. Photo requests wait in a queue
 * whose front entry alone is being sent: one chunk goes out, and its acknowledgement through
 * WebserverGetSent posts the next chunk or starts the next photo.
 */
#include "client/linux_contacts.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "appservice/api_local_stream.h"
#include "client/contacts.h"
#include "runtime/json_io.h"

namespace {

// The order matters: First(), Last() and Company() of Contact take entries 0, 1 and 2. The same
// names are the keys read from the file and written to the messages.
const char* const TEXTS[] = { "givenname", "sn", "company", "position", "url", "street", "city", "country",
                              "postalcode" };
// ReadContact uses index 4, "email", as a fixed position, so a new list must not be put in front
// of it.
const char* const LISTS[] = { "facsimiletelephonenumber", "mobile", "homephone", "telephonenumber", "email", "sip" };
// The lists whose numbers a search or lookup matches.
const char* const DIALABLE[] = { "mobile", "homephone", "telephonenumber" };

struct Contact {
    bool hasId = false;
    unsigned id = 0;
    std::string texts[sizeof(TEXTS) / sizeof(TEXTS[0])];
    // Tells a field that is missing from one that is present but empty; InfoMessage leaves out
    // only the missing ones.
    bool hasText[sizeof(TEXTS) / sizeof(TEXTS[0])] = {};
    std::vector<std::string> lists[sizeof(LISTS) / sizeof(LISTS[0])];
    // Built from the DIALABLE lists alone, so e-mail and sip entries can't be found as numbers
    // either.
    std::vector<std::string> numbers;   // stripped, fax excepted
    // Only the file extension, such as "jpg"; the rest of the photo's name comes from the id.
    // Empty means no photo.
    std::string photo;

    const std::string& First() const { return texts[0]; }
    const std::string& Last() const { return texts[1]; }
    const std::string& Company() const { return texts[2]; }
};

// What a dialled number keeps: digits, "#", "*", "+" and ",".
std::string Stripped(const std::string& s)
{
    // "+49 (30) 12-3" becomes "+4930123".
    std::string out;
    for (char c : s)
        if ((c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+' || c == ',') out += c;
    return out;
}

bool BeginsWith(const std::string& text, const std::string& prefix)
{
    // Case is ignored, and an empty prefix fits any text.
    return text.size() >= prefix.size() && !strncasecmp(text.c_str(), prefix.c_str(), prefix.size());
}

bool HasNumber(const Contact& c, const std::string& n)
{
    // Compares whole numbers, not beginnings. The stored numbers are stripped but n is taken as it
    // comes, so an n with blanks or dashes finds nothing.
    return std::find(c.numbers.begin(), c.numbers.end(), n) != c.numbers.end();
}

bool Set(const char* s)
{
    return s && *s;
}

// A photo's extension: letters and digits, at most 8.
bool PhotoExtension(const std::string& ext)
{
    // The extension ends up in a file path and in a URL; with letters and digits only, it can't
    // bring in a slash or a second dot.
    if (ext.empty() || ext.size() > 8) return false;
    for (char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

void ReadContact(json_io* j, uint16 o, Contact* c)
{
    bool present = false;
    unsigned id = j->get_unsigned(o, "id", &present);
    c->hasId = present;
    c->id = id;
    for (size_t i = 0; i < sizeof(TEXTS) / sizeof(TEXTS[0]); i++) {
        const char* v = j->get_string(o, TEXTS[i]);
        c->hasText[i] = v != nullptr;
        c->texts[i] = v ? v : "";
    }
    for (size_t i = 0; i < sizeof(LISTS) / sizeof(LISTS[0]); i++) {
        uint16 a = j->get_array(o, LISTS[i]);
        if (a == JSON_ID_NONE) continue;
        uint16 cursor = a;
        const char* v;
        bool p = false;
        // A null string doesn't end the list by itself: while the cursor still points on, that
        // element is passed over. The break after the push ends the loop once the cursor has run
        // out.
        while ((v = j->get_next_string(a, &cursor, &p)) != nullptr || cursor != JSON_ID_NONE) {
            if (v) c->lists[i].push_back(v);
            if (cursor == JSON_ID_NONE) break;
        }
    }
    for (const char* d : DIALABLE)
        for (size_t i = 0; i < sizeof(LISTS) / sizeof(LISTS[0]); i++)
            if (!strcmp(LISTS[i], d))
                for (const std::string& n : c->lists[i]) c->numbers.push_back(Stripped(n));
    const char* photo = j->get_string(o, "photo");
    // The photo is addressed by the contact's id, so without an id the extension is of no use and
    // is dropped.
    if (photo && c->hasId && PhotoExtension(photo)) c->photo = photo;
    // Without names the first e-mail address stands for the person.
    if (c->First().empty() && c->Last().empty() && !c->lists[4].empty()) c->texts[0] = c->lists[4][0];
}

// Every contact of the file, ordered by first name, then last name. The
// objects of the array are read one at a time, so that the file may hold
// more contacts than one document could.
std::vector<Contact> ReadContacts(const std::string& path)
{
    std::vector<Contact> out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that can't be opened counts as an empty address book; the caller still sends its
    // closing message.
    if (fd < 0) return out;
    std::unique_ptr<ApiLocalStream> stream(new ApiLocalStream);
    for (;;) {
        ssize_t n = read(fd, stream->FreeSpace(), stream->FreeSize());
        // End of file and a read error both end the loop, and the contacts gathered so far are
        // kept.
        if (n <= 0) break;
        bool ok = stream->Received((size_t)n, [&](char* text, size_t) {
            std::unique_ptr<json_io> j(new json_io(text));
            // An object that doesn't decode is left out without stopping the rest of the file.
            if (!j->decode()) return;
            uint16 o = j->get_object(JSON_ID_NONE, nullptr);
            if (o == JSON_ID_NONE) return;
            Contact c;
            ReadContact(j.get(), o, &c);
            out.push_back(c);
        });
        if (!ok) break;
    }
    close(fd);
    // Case is ignored, and contacts with equal names stay in file order. A contact without names
    // sorts by the e-mail address that ReadContact put in place of its first name.
    std::stable_sort(out.begin(), out.end(), [](const Contact& a, const Contact& b) {
        int f = strcasecmp(a.First().c_str(), b.First().c_str());
        return f ? f < 0 : strcasecmp(a.Last().c_str(), b.Last().c_str()) < 0;
    });
    return out;
}

bool Matches(const Contact& c, const std::string& pattern)
{
    size_t start = pattern.find_first_not_of(' ');
    // An empty or all-blank pattern lists every contact.
    if (start == std::string::npos) return true;
    std::string text = pattern.substr(start);
    size_t blank = text.find(' ');
    std::string first = text.substr(0, blank);
    if (blank != std::string::npos) {
        size_t second = text.find_first_not_of(' ', blank);
        if (second != std::string::npos) {
            // The second part is all that follows the first word: "Ann van Dyk" gives "Ann" and
            // "van Dyk". The two parts may fit first and last name in either order, while company
            // and number are tested against the first word only.
            std::string s = text.substr(second);
            return (BeginsWith(c.First(), first) && BeginsWith(c.Last(), s)) ||
                   (BeginsWith(c.First(), s) && BeginsWith(c.Last(), first)) || BeginsWith(c.Company(), first) ||
                   HasNumber(c, first);
        }
    }
    // Also reached by a pattern such as "Ann ", where only blanks follow the first word.
    return BeginsWith(c.First(), first) || BeginsWith(c.Last(), first) || BeginsWith(c.Company(), first) ||
           HasNumber(c, first);
}

std::string InfoMessage(const char* mt, const Contact& c, const std::string& webserverUrl)
{
    size_t room = 1024;
    for (const std::string& t : c.texts) room += 6 * t.size() + 32;
    for (const auto& l : c.lists)
        for (const std::string& t : l) room += 6 * t.size() + 8;
    room += 6 * webserverUrl.size();
    std::vector<char> out(room);
    char scratch[64];
    char* cursor = scratch;
    json_io j(out.data());
    uint16 o = j.add_object(JSON_ID_NONE, nullptr);
    j.add_string(o, "mt", mt);
    // The blank goes in only when both names exist, so a contact with just a last name gets no
    // leading blank.
    std::string dn = c.First() + (!c.First().empty() && !c.Last().empty() ? " " : "") + c.Last();
    j.add_string(o, "dn", dn.c_str());
    j.add_unsigned(o, "relevance", 2000, &cursor);
    j.add_string(o, "type", "contact");
    j.add_bool(o, "adjust", true);
    std::string photoUrl;
    if (!c.photo.empty()) {
        // Id 7 with "jpg" gives "/contactsphoto7.jpg" after the server's address. NextChunk
        // accepts exactly this form, so the two must change together.
        photoUrl = webserverUrl + "/contactsphoto" + std::to_string(c.id) + "." + c.photo;
        j.add_string(o, "photourl", photoUrl.c_str());
    }
    uint16 contact = j.add_object(o, "contact");
    // An e-mail address standing in for a missing first name shows in "dn" but not as "givenname",
    // because hasText stays false for it.
    for (size_t i = 0; i < sizeof(TEXTS) / sizeof(TEXTS[0]); i++)
        if (c.hasText[i]) j.add_string(contact, TEXTS[i], c.texts[i].c_str());
    for (size_t i = 0; i < sizeof(LISTS) / sizeof(LISTS[0]); i++) {
        if (c.lists[i].empty()) continue;
        uint16 a = j.add_array(contact, LISTS[i]);
        for (const std::string& v : c.lists[i]) j.add_string(a, nullptr, v.c_str());
    }
    unsigned n = j.encode();
    return std::string(out.data(), n);
}

}  // namespace

LinuxContacts::LinuxContacts(IIoMux* iomux, const std::string& dataDirectory)
    : iomux(iomux), dataDirectory(dataDirectory)
{
}

LinuxContacts::~LinuxContacts()
{
    // Withdraws a pending IoExec, which would otherwise run on a deleted object.
    iomux->CancelSetExec(this);
}

void LinuxContacts::Post(std::function<void()> fn)
{
    // One requested IoExec runs everything queued by then, so only the first entry of an empty
    // queue asks for it.
    if (posted.empty()) iomux->SetExec(this, nullptr);
    posted.push_back(std::move(fn));
}

void LinuxContacts::IoExec(void*)
{
    std::deque<std::function<void()>> now;
    // The queue is emptied before anything runs. A function that posts again therefore finds it
    // empty, requests a new IoExec, and doesn't alter the deque being walked.
    now.swap(posted);
    for (auto& fn : now) fn();
}

// Gives the spellings under which a dialled number may be stored, the "+" form first. With
// prefixes "000", "00" and "0", area "30" and country "49", the number "0030123" yields
// "+4930123", "004930123" and "030123". A number that begins with no usable prefix yields just
// itself.
std::vector<std::string> LinuxContacts::LookupForms(const std::string& n, const char* intl, const char* ntl,
                                                    const char* subs, const char* area, const char* country)
{
    auto rest = [&](const char* prefix) { return n.substr(strlen(prefix)); };
    // An unset prefix never matches; without the Set test an empty one would match every number.
    auto begins = [&](const char* prefix) { return Set(prefix) && n.compare(0, strlen(prefix), prefix) == 0; };
    // A prefix written without the local one in front, where that applies.
    auto local = [&](const char* p, bool* present) -> std::string {
        *present = false;
        if (!Set(p)) return "";
        if (!Set(subs)) {
            *present = true;
            return p;
        }
        if (strncmp(p, subs, strlen(subs)) != 0) return "";
        *present = true;
        // "000" with the local prefix "0" becomes "00". The flag is needed because the remainder
        // may be empty and still valid, when both prefixes are equal.
        return std::string(p + strlen(subs));
    };
    bool hasI = false, hasT = false;
    std::string i1 = local(intl, &hasI), t1 = local(ntl, &hasT);
    std::vector<std::string> forms;
    int state = 1;
    while (state) {
        // Any state without a fitting branch keeps the number as dialled and ends the loop, as
        // next stays 0.
        std::string form = n;
        int next = 0;
        if (state == 1) {
            // The international prefix is tested first because it often begins with the national
            // one: "000441234" also starts with "00".
            if (begins(intl)) form = "+" + rest(intl), next = 2;
            else if (begins(ntl) && Set(country)) form = "+" + std::string(country) + rest(ntl), next = 2;
            else if (begins(subs) && Set(country) && Set(area))
                form = "+" + std::string(country) + area + rest(subs), next = 2;
        }
        else if (state == 2 && hasI) {
            if (begins(intl)) form = i1 + rest(intl), next = 0;
            else if (begins(ntl) && Set(country)) form = i1 + country + rest(ntl), next = 3;
            else if (begins(subs) && Set(country) && Set(area)) form = i1 + country + area + rest(subs), next = 3;
        }
        else if (state == 3 && hasT) {
            if (begins(ntl)) form = t1 + rest(ntl), next = 0;
            else if (begins(subs) && Set(area)) form = t1 + area + rest(subs), next = 4;
        }
        forms.push_back(form);
        state = next;
    }
    return forms;
}

void LinuxContacts::Search(const char* ref, const char* pattern)
{
    std::string r = ref ? ref : "", p = pattern ? pattern : "";
    std::vector<Contact> contacts = ReadContacts(dataDirectory + "/contacts.json");
    std::vector<std::string> messages;
    for (const Contact& c : contacts)
        if (Matches(c, p)) messages.push_back(InfoMessage("SearchInfo", c, webserverUrl));
    messages.push_back("{\"mt\":\"SearchResult\"}");
    // The lambda holds its own copies, since the caller's strings may be gone when it runs.
    Post([r, messages] {
        for (const std::string& m : messages) phone_contacts_search_result(r.c_str(), m.c_str());
    });
}

void LinuxContacts::Lookup(const char* ref, const char* number, const char* intl, const char* ntl,
                           const char* subscriber, const char* area, const char* country)
{
    std::string r = ref ? ref : "";
    std::vector<Contact> contacts = ReadContacts(dataDirectory + "/contacts.json");
    std::vector<std::string> messages;
    // Hits come in the order of the forms, then by name. A contact that holds two of the forms is
    // reported once for each.
    for (const std::string& form : LookupForms(number ? number : "", intl, ntl, subscriber, area, country))
        for (const Contact& c : contacts)
            if (HasNumber(c, form)) messages.push_back(InfoMessage("LookupInfo", c, webserverUrl));
    messages.push_back("{\"mt\":\"LookupResult\"}");
    Post([r, messages] {
        for (const std::string& m : messages) phone_contacts_lookup_result(r.c_str(), m.c_str());
    });
}

void LinuxContacts::WebserverGet(const char* key, const char* resource)
{
    Photo p;
    p.key = key ? key : "";
    p.resource = resource ? resource : "";
    photos.push_back(p);
    // A size of 1 means nothing was being sent. Otherwise the photo waits until WebserverGetSent
    // has removed those before it.
    if (photos.size() == 1) Post([this] { NextChunk(); });
}

// The next chunk of the first queued photo; a name that is no photo of the
// folder gives one empty last chunk.
void LinuxContacts::NextChunk()
{
    if (photos.empty()) return;
    Photo& p = photos.front();
    if (!p.loaded) {
        p.loaded = true;
        p.offset = 0;
        const std::string prefix = "/contactsphoto";
        std::string name = p.resource.compare(0, prefix.size(), prefix) == 0 ? p.resource.substr(1) : "";
        // The prefix without its slash is 13 characters long. In "contactsphoto7.jpg" the first
        // non-digit after it is at 14, which must be a dot; an index of 13 would mean that the id
        // is missing.
        size_t digits = name.size() > prefix.size() - 1 ? name.find_first_not_of("0123456789", prefix.size() - 1)
                                                        : std::string::npos;
        bool valid = digits != std::string::npos && digits > prefix.size() - 1 && name[digits] == '.' &&
                     PhotoExtension(name.substr(digits + 1));
        int fd = valid ? open((dataDirectory + "/contactsphotos/" + name).c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (fd >= 0) {
            char buf[65536];
            ssize_t n;
            // The size is tested before each append, so the bytes can pass the limit by at most
            // one buffer; what follows in the file is not sent.
            while ((n = read(fd, buf, sizeof(buf))) > 0 && p.bytes.size() <= 2 * CONTACTS_MAX_PHOTO)
                p.bytes.append(buf, (size_t)n);
            close(fd);
        }
    }
    size_t remaining = p.bytes.size() - p.offset;
    size_t n = std::min(remaining, CHUNK);
    // A remainder of exactly CHUNK is already the last one, so no empty chunk follows it.
    bool last = remaining <= CHUNK;
    std::string key = p.key;
    size_t offset = p.offset;
    // Moved on before the call below, so that an acknowledgement made from inside it would already
    // see the new offset.
    p.offset += n;
    phone_webserver_get_result(key.c_str(), last, n, p.bytes.data() + offset);
}

void LinuxContacts::WebserverGetSent(const char* key)
{
    if (photos.empty()) return;
    Photo& p = photos.front();
    // Only the photo being sent moves on: an acknowledgement for a request
    // that ended earlier must not advance the next one.
    if (!key || p.key != key) return;
    if (p.offset >= p.bytes.size()) photos.pop_front();
    // Serves both cases: the rest of the same photo, or the first chunk of the next one if the
    // front was just removed.
    if (!photos.empty()) Post([this] { NextChunk(); });
}
