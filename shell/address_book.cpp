/*
 * Keeps a sorted, indexed copy of the address book, answers contact searches and number lookups
 * from it, and serves contact photos, all as events sent through a core interface. Address book
 * records become Contact entries, which ContactList sorts and indexes; searches then work with
 * positions in that list. Requests wait in two queues, one for searches and lookups and one for
 * photos, and the front entry is the one being answered. Output is paced: after a full turn of
 * hits the work stops until formsContactsSearchMore is called, and a photo goes out in chunks, the
 * next after formsWebserverGetSent.
 */
#include "shell/address_book.h"

#include <unicode/coleitr.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/tblcoll.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>

#include "bridge/ios_event.h"
#include "bridge/ios_tables.h"
#include "bridge/shell_json.h"
#include "client/linux_contacts.h"

namespace {

// InfoMessage builds photo addresses from this path and webserver_get_next parses them, so both
// must agree on the form: record 42 gives "/contactsphoto42.png".
const char16_t PHOTO_PATH[] = u"/contactsphoto";

bool IsFax(VCardLabel l)
{
    return l == VCardLabel::HOME_FAX || l == VCardLabel::WORK_FAX || l == VCardLabel::OTHER_FAX;
}

icu::Locale LocaleOf(const char* name)
{
    if (name) return icu::Locale(name);
    icu::Locale locale = icu::Locale::getDefault();
    // The C or POSIX locale becomes ICU's en_US_POSIX, whose order tells
    // capitals from small letters at the first level: "ann" would find no
    // "Ann". The root order stands in for it.
    if (strcmp(locale.getVariant(), "POSIX") == 0) return icu::Locale::getRoot();
    return locale;
}

// The first getSortKey call, without a buffer, measures the key; the second fills it. Comparing
// two keys byte by byte gives the collator's order of the two texts.
std::string SortKey(icu::Collator* c, const std::string& text)
{
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    int32_t n = c->getSortKey(u, nullptr, 0);
    std::string key(size_t(n), '\0');
    if (n > 0) c->getSortKey(u, reinterpret_cast<uint8_t*>(&key[0]), n);
    return key;
}

std::optional<std::string> Utf8(const std::optional<std::u16string>& s)
{
    if (!s) return std::nullopt;
    return ios_utf8(*s);
}

void AddText(JsonIo& j, uint16_t base, const char16_t* name, const std::optional<std::string>& value)
{
    if (value) j.add_string(base, std::u16string_view(name), std::u16string_view(ios_utf16(value->c_str())));
}

void AddList(JsonIo& j, uint16_t base, const char16_t* name, const std::vector<std::string>& values)
{
    if (values.empty()) return;
    uint16_t a = j.add_array(base, std::u16string_view(name));
    if (!a) return;
    for (const std::string& v : values) j.add_string(a, std::nullopt, std::u16string_view(ios_utf16(v.c_str())));
}

}  // namespace

// Reduces a number to the form used as index key: "+49 (30) 12-34" becomes "+49301234". Numbers
// are matched whole, so the set of characters kept here decides what a lookup finds.
std::string contacts_strip_number(const std::string& s)
{
    std::string out;
    for (char c : s)
        if ((c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+' || c == ',') out += c;
    return out;
}

Contact contacts_contact(int32_t recordID, const VCardPerson& p)
{
    Contact c;
    c.recordID = recordID;
    c.firstName = p.firstName.value_or("");
    c.lastName = p.lastName.value_or("");
    c.company = p.organization.value_or("");
    if (c.firstName.empty() && c.lastName.empty() && !p.emails.empty()) {
        // The last work address, else the first address stands for the person.
        c.firstName = p.emails[0].value;
        for (const VCardValue& e : p.emails)
            if (e.label == VCardLabel::WORK) c.firstName = e.value;
    }
    // Fax and pager numbers stay out of the index, so no contact is found by them; InfoMessage
    // still reports them from the full record.
    for (const VCardValue& t : p.phones)
        if (!IsFax(t.label) && t.label != VCardLabel::PAGER) c.numbers.push_back(contacts_strip_number(t.value));
    return c;
}

// The two collators have different jobs: order decides the sequence of the list, primary yields
// the keys for prefix matching. If ICU cannot create one for the locale, the root order takes its
// place.
ContactList::ContactList(const char* locale)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale loc = LocaleOf(locale);
    order.reset(icu::Collator::createInstance(loc, status));
    if (U_FAILURE(status) || !order) {
        status = U_ZERO_ERROR;
        order.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    // Secondary strength keeps accents apart but ignores capitals, and numeric collation puts
    // "Room 2" before "Room 10".
    order->setStrength(icu::Collator::SECONDARY);
    order->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    status = U_ZERO_ERROR;
    icu::Collator* p = icu::Collator::createInstance(loc, status);
    // PrimaryKey needs createCollationElementIterator, which RuleBasedCollator has and the
    // Collator base lacks.
    primary.reset(dynamic_cast<icu::RuleBasedCollator*>(p));
    if (!primary) {
        delete p;
        status = U_ZERO_ERROR;
        primary.reset(dynamic_cast<icu::RuleBasedCollator*>(icu::Collator::createInstance(icu::Locale::getRoot(), status)));
    }
    // Numeric collation is not turned on here, so digits keep separate weights and "1" remains a
    // prefix of "12".
    primary->setStrength(icu::Collator::PRIMARY);
}

ContactList::~ContactList() {}

// Collects the nonzero primary weights of the text. Elements without one, such as combining
// accents, are skipped, so "Élan" and "elan" get equal keys in the root order. A text with no
// primary weight gives an empty key, which as a prefix matches every contact.
ContactList::Key ContactList::PrimaryKey(const std::string& text) const
{
    Key key;
    if (text.empty()) return key;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::CollationElementIterator> it(primary->createCollationElementIterator(u));
    UErrorCode status = U_ZERO_ERROR;
    for (int32_t ce = it->next(status); U_SUCCESS(status) && ce != icu::CollationElementIterator::NULLORDER;
         ce = it->next(status)) {
        int32_t p = icu::CollationElementIterator::primaryOrder(ce);
        if (p) key += char16_t(p);
    }
    return key;
}

// Rebuilds the list and its indexes together. Everything in keys, sorted and numbers refers to
// positions in the new list, so positions handed out earlier lose their meaning. Field 0 is the
// first name, 1 the last name, 2 the company.
void ContactList::Assign(std::vector<Contact> contacts)
{
    // Sort keys once: a comparison of keys is a byte compare.
    std::vector<std::pair<std::string, std::string>> sortKeys(contacts.size());
    for (size_t i = 0; i < contacts.size(); i++)
        sortKeys[i] = {SortKey(order.get(), contacts[i].firstName), SortKey(order.get(), contacts[i].lastName)};
    std::vector<uint32_t> idx(contacts.size());
    for (size_t i = 0; i < idx.size(); i++) idx[i] = uint32_t(i);
    // Sorts positions instead of contacts: the first name decides, then the last name, and equal
    // names keep the order they came in.
    std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) { return sortKeys[a] < sortKeys[b]; });
    list.clear();
    list.reserve(contacts.size());
    for (uint32_t i : idx) list.push_back(std::move(contacts[i]));
    numbers.clear();
    for (int f = 0; f < 3; f++) {
        keys[f].assign(list.size(), Key());
        sorted[f].resize(list.size());
    }
    for (size_t i = 0; i < list.size(); i++) {
        keys[0][i] = PrimaryKey(list[i].firstName);
        keys[1][i] = PrimaryKey(list[i].lastName);
        keys[2][i] = PrimaryKey(list[i].company);
        for (const std::string& n : list[i].numbers) {
            std::vector<uint32_t>& v = numbers[n];
            // Positions arrive in ascending order, so checking the last one is enough to keep a
            // contact that lists a number twice from being indexed twice.
            if (v.empty() || v.back() != i) v.push_back(uint32_t(i));
        }
    }
    for (int f = 0; f < 3; f++) {
        for (size_t i = 0; i < list.size(); i++) sorted[f][i] = uint32_t(i);
        const std::vector<Key>& k = keys[f];
        std::stable_sort(sorted[f].begin(), sorted[f].end(), [&](uint32_t a, uint32_t b) { return k[a] < k[b]; });
    }
}

// Finds the half-open range of sorted[field] whose keys begin with prefix; from and to index
// sorted[field], not list. With keys a, an, ann, b (letters standing for weights) and prefix an,
// lo stops at 1 and past at 3, so an and ann match. Without a match, from equals to.
void ContactList::PrefixRange(int field, const Key& prefix, size_t* from, size_t* to) const
{
    const std::vector<Key>& k = keys[field];
    const std::vector<uint32_t>& s = sorted[field];
    auto lo = std::lower_bound(s.begin(), s.end(), prefix, [&](uint32_t i, const Key& p) { return k[i] < p; });
    auto hi = lo;
    // Everything that begins with the prefix sorts right after it.
    auto past = std::upper_bound(lo, s.end(), prefix, [&](const Key& p, uint32_t i) {
        return k[i].compare(0, p.size(), p) > 0;
    });
    hi = past;
    *from = size_t(lo - s.begin());
    *to = size_t(hi - s.begin());
}

bool ContactList::Begins(int field, uint32_t pos, const Key& prefix) const
{
    const Key& k = keys[field][pos];
    return k.size() >= prefix.size() && k.compare(0, prefix.size(), prefix) == 0;
}

// Matches the whole stripped number; an unknown one gives an empty vector.
std::vector<uint32_t> ContactList::WithNumber(const std::string& number) const
{
    auto it = numbers.find(number);
    return it == numbers.end() ? std::vector<uint32_t>() : it->second;
}

// Returns ascending list positions without duplicates, so hits keep the list's name order. An
// empty or blank pattern returns the whole list. One word is tried as the beginning of a first or
// last name, two parts as a name pair; the first word is also tried as the beginning of the
// company and as a complete phone number.
std::vector<uint32_t> ContactList::Search(const std::string& pattern) const
{
    // Blanks in front of the text start no empty word: they would make
    // every contact match.
    size_t start = pattern.find_first_not_of(' ');
    std::vector<uint32_t> hits;
    if (start == std::string::npos) {
        hits.resize(list.size());
        for (size_t i = 0; i < hits.size(); i++) hits[i] = uint32_t(i);
        return hits;
    }
    size_t blank = pattern.find(' ', start);
    std::string first = pattern.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    // The second part runs to the end of the pattern: "Ann van Dyk" splits into "Ann" and "van
    // Dyk". In "Ann " nothing follows the blank, so it stays a one-word search.
    size_t second = blank == std::string::npos ? std::string::npos : pattern.find_first_not_of(' ', blank);
    Key f = PrimaryKey(first);
    auto addRange = [&](int field, const Key& prefix) {
        size_t from, to;
        PrefixRange(field, prefix, &from, &to);
        hits.insert(hits.end(), sorted[field].begin() + long(from), sorted[field].begin() + long(to));
    };
    if (second == std::string::npos) {
        addRange(0, f);
        addRange(1, f);
    }
    else {
        Key s = PrimaryKey(pattern.substr(second));
        // First and last name either way round: walk the smaller range and
        // test the other name.
        for (int way = 0; way < 2; way++) {
            const Key& a = way ? s : f;   // first name
            const Key& b = way ? f : s;   // last name
            size_t af, at, bf, bt;
            PrefixRange(0, a, &af, &at);
            PrefixRange(1, b, &bf, &bt);
            // Both names must match, so either range leads to the same hits: with 3 first names
            // and 200 last names in range, 3 tests are enough.
            if (at - af <= bt - bf) {
                for (size_t i = af; i < at; i++)
                    if (Begins(1, sorted[0][i], b)) hits.push_back(sorted[0][i]);
            }
            else {
                for (size_t i = bf; i < bt; i++)
                    if (Begins(0, sorted[1][i], a)) hits.push_back(sorted[1][i]);
            }
        }
    }
    addRange(2, f);
    auto n = numbers.find(first);
    if (n != numbers.end()) hits.insert(hits.end(), n->second.begin(), n->second.end());
    // The passes above can overlap, for instance when first name and company begin alike. unique
    // removes only adjacent duplicates, hence the sort.
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    return hits;
}

void IosEventContactsCalls::ContactsResult(int event, const std::u16string& ref, const std::u16string& json)
{
    writer->enqueue(unsigned(event), {ref, json});
}

void IosEventContactsCalls::ContactsSearchMore()
{
    writer->enqueue(IOS_EVENT_CONTACTS_SEARCH_MORE, {});
}

void IosEventContactsCalls::WebserverGetResult(const std::u16string& context, bool last, int offset, int size,
                                               IosData* photo)
{
    writer->enqueue(IOS_EVENT_WEBSERVER_GET_RESULT, {context, last, offset, size, photo});
}

AddressBookContacts::AddressBookContacts(AddressBookSource* addressBook, ContactsCoreCalls* core, const char* locale)
    : addressBook(addressBook), core(core), contacts(locale)
{
}

AddressBookContacts::~AddressBookContacts()
{
    DropPhoto();
}

// Without a source or authorization the list becomes empty but still counts as read, so
// allContactsFromAddressBook_ reads again only after the change counter moves.
void AddressBookContacts::addressBookReload()
{
    read = true;
    std::vector<Contact> list;
    if (addressBook && addressBook->Authorized())
        for (const AddressBookRecord& r : addressBook->People()) list.push_back(contacts_contact(r.recordID, r.person));
    contacts.Assign(std::move(list));
}

const std::vector<Contact>& AddressBookContacts::allContactsFromAddressBook_()
{
    if (!read || addressBookChangeCounter != addressBookChangeAck) {
        // Acknowledged before the read, so that a change counted during it leaves the two unequal
        // and the next call reads again.
        addressBookChangeAck = addressBookChangeCounter;
        addressBookReload();
    }
    return contacts.contacts();
}

std::vector<uint32_t> AddressBookContacts::contactsForSearchString_(const std::u16string& pattern)
{
    // The refresh must come first: the positions returned refer to the list as it stands now and
    // hold until the next reload.
    allContactsFromAddressBook_();
    return contacts.Search(ios_utf8(pattern));
}

const VCardPerson* AddressBookContacts::personForRecordID_(int32_t recordID)
{
    if (!addressBook || !addressBook->Authorized()) return nullptr;
    return addressBook->Person(recordID);
}

// Builds the message for one hit from the list entry c and the current record p, which is null
// when it can no longer be read. The display name comes from c, so a person known just by a mail
// address is shown with that address.
std::u16string AddressBookContacts::InfoMessage(const char* mt, const Contact& c, const VCardPerson* p) const
{
    JsonIo j;
    uint16_t o = j.add_object(JsonIo::NONE, std::nullopt);
    j.add_string(o, std::u16string_view(u"mt"), std::u16string_view(ios_utf16(mt)));
    std::string dn = c.firstName + (!c.firstName.empty() && !c.lastName.empty() ? " " : "") + c.lastName;
    j.add_string(o, std::u16string_view(u"dn"), std::u16string_view(ios_utf16(dn.c_str())));
    j.add_unsigned(o, std::u16string_view(u"relevance"), 2000);
    j.add_string(o, std::u16string_view(u"type"), std::u16string_view(u"contact"));
    j.add_bool(o, std::u16string_view(u"adjust"), true);
    if (p && !p->image.empty()) {
        std::u16string url = webserver_url + PHOTO_PATH + ios_utf16(std::to_string(uint32_t(c.recordID)).c_str()) + u".png";
        j.add_string(o, std::u16string_view(u"photourl"), std::u16string_view(url));
    }
    uint16_t contact = j.add_object(o, std::u16string_view(u"contact"));
    if (p) {
        AddText(j, contact, u"givenname", p->firstName);
        AddText(j, contact, u"sn", p->lastName);
        AddText(j, contact, u"company", p->organization);
        AddText(j, contact, u"position", p->jobTitle);
        for (const VCardValue& u : p->urls)
            if (u.label == VCardLabel::WORK) {
                AddText(j, contact, u"url", u.value);
                break;
            }
        for (const VCardAddress& a : p->addresses)
            if (a.label == VCardLabel::WORK) {
                auto set = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
                AddText(j, contact, u"street", set(a.street));
                AddText(j, contact, u"city", set(a.city));
                AddText(j, contact, u"country", set(a.country));
                AddText(j, contact, u"postalcode", set(a.postalCode));
                break;
            }
        std::vector<std::string> fax, mobile, home, other, email;
        // Numbers go out as written in the record, unstripped. Those that are not fax, mobile or
        // home, work and pager numbers included, are sent as telephonenumber.
        for (const VCardValue& t : p->phones) {
            if (IsFax(t.label)) fax.push_back(t.value);
            else if (t.label == VCardLabel::MOBILE || t.label == VCardLabel::IPHONE) mobile.push_back(t.value);
            else if (t.label == VCardLabel::HOME) home.push_back(t.value);
            else other.push_back(t.value);
        }
        for (const VCardValue& e : p->emails) email.push_back(e.value);
        AddList(j, contact, u"facsimiletelephonenumber", fax);
        AddList(j, contact, u"mobile", mobile);
        AddList(j, contact, u"homephone", home);
        AddList(j, contact, u"telephonenumber", other);
        AddList(j, contact, u"email", email);
        AddList(j, contact, u"sip", p->sip);
    }
    else {
        // The person is gone since the list was read: what the list holds.
        auto set = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
        AddText(j, contact, u"givenname", set(c.firstName));
        AddText(j, contact, u"sn", set(c.lastName));
        AddText(j, contact, u"company", set(c.company));
        AddList(j, contact, u"telephonenumber", c.numbers);
    }
    std::u16string out;
    j.encode(out);
    return out;
}

// Queues the request and starts the work unless the turn is full. In a full turn
// ContactsSearchMore has been sent, and the formsContactsSearchMore call that follows will get to
// this request.
void AddressBookContacts::formsContactsSearch(const std::u16string& ref, const std::u16string& pattern)
{
    ContactsSearchData d;
    d.ref = ref;
    d.resultEvent = SEARCH_RESULT;
    d.state = 0;
    d.pattern = pattern;
    contactsSearchQueue.push_back(std::move(d));
    if (contactsSearchResults < MESSAGES_PER_TURN) formsContactsSearchMore();
}

void AddressBookContacts::formsContactsLookup(const std::u16string& ref, const std::optional<std::u16string>& number,
                                              const std::optional<std::u16string>& prefixIntl,
                                              const std::optional<std::u16string>& prefixNtl,
                                              const std::optional<std::u16string>& prefixSubs,
                                              const std::optional<std::u16string>& areaCode,
                                              const std::optional<std::u16string>& countryCode)
{
    ContactsSearchData d;
    d.ref = ref;
    d.resultEvent = LOOKUP_RESULT;
    // A nonzero state means that the final message must wait for further forms of the number. With
    // three forms it goes from 1 to 2 and 3 as the first two are taken, and to 0 with the third.
    d.state = 1;
    d.number = number;
    d.prefixIntl = prefixIntl;
    d.prefixNtl = prefixNtl;
    d.prefixSubs = prefixSubs;
    d.areaCode = areaCode;
    d.countryCode = countryCode;
    // The converted strings stay in locals because LookupForms gets pointers into them; an absent
    // prefix is passed as null, not as an empty string.
    std::optional<std::string> i = Utf8(prefixIntl), n = Utf8(prefixNtl), s = Utf8(prefixSubs), a = Utf8(areaCode),
                               c = Utf8(countryCode);
    d.forms = LinuxContacts::LookupForms(Utf8(number).value_or(""), i ? i->c_str() : nullptr,
                                         n ? n->c_str() : nullptr, s ? s->c_str() : nullptr,
                                         a ? a->c_str() : nullptr, c ? c->c_str() : nullptr);
    contactsSearchQueue.push_back(std::move(d));
    if (contactsSearchResults < MESSAGES_PER_TURN) formsContactsSearchMore();
}

// Works through the queue until it is empty or MESSAGES_PER_TURN hits have gone out.
// contactsSearchResult and contactsSearchPos keep the place between turns, so a request with more
// hits than fit is resumed, not repeated. Final messages do not count against the limit.
void AddressBookContacts::formsContactsSearchMore()
{
    // A full count marks the start of a new turn. A smaller one is kept, so the hits of successive
    // requests add up until ContactsSearchMore is sent.
    if (contactsSearchResults == MESSAGES_PER_TURN) contactsSearchResults = 0;
    while (contactsSearchResults < MESSAGES_PER_TURN) {
        if (!contactsSearchResult) {
            if (contactsSearchQueue.empty()) break;
            ContactsSearchData& d = contactsSearchQueue.front();
            if (d.resultEvent == SEARCH_RESULT) {
                contactsSearchResult = contactsForSearchString_(d.pattern);
            }
            else {
                allContactsFromAddressBook_();
                contactsSearchResult = contacts.WithNumber(d.forms[d.form]);
                d.form++;
                d.state = d.form < d.forms.size() ? d.state + 1 : 0;
            }
            contactsSearchPos = 0;
        }
        ContactsSearchData& d = contactsSearchQueue.front();
        const char* mt = d.resultEvent == SEARCH_RESULT ? "SearchInfo" : "LookupInfo";
        while (contactsSearchPos < contactsSearchResult->size() && contactsSearchResults < MESSAGES_PER_TURN) {
            const Contact& c = contacts.contacts()[(*contactsSearchResult)[contactsSearchPos]];
            core->ContactsResult(d.resultEvent, d.ref, InfoMessage(mt, c, personForRecordID_(c.recordID)));
            contactsSearchPos++;
            contactsSearchResults++;
        }
        // Hits left over mean the turn is full; result and position stay for the next call.
        if (contactsSearchPos < contactsSearchResult->size()) break;
        contactsSearchResult.reset();
        if (d.resultEvent == LOOKUP_RESULT && d.state != 0) continue;
        // The final message goes the way of the request's hits: a lookup's
        // answer must reach the lookup provider.
        core->ContactsResult(d.resultEvent, d.ref,
                             d.resultEvent == SEARCH_RESULT ? u"{\"mt\":\"SearchResult\"}" : u"{\"mt\":\"LookupResult\"}");
        contactsSearchQueue.pop_front();
    }
    // Also needed when the last hit filled the turn and the queue is empty: until the next call
    // resets the count, new requests are queued but not started.
    if (contactsSearchResults == MESSAGES_PER_TURN) core->ContactsSearchMore();
}

// An entry stays queued until its last chunk is acknowledged, so size 1 means nothing else is in
// progress. Later requests are started by formsWebserverGetSent.
void AddressBookContacts::formsWebserverGet(const std::u16string& context, const std::u16string& resourceName)
{
    webserverGetQueue.push_back({context, resourceName});
    if (webserverGetQueue.size() == 1) webserver_get_next();
}

// Gives back the reference to the photo. The null pointer makes webserver_get_next load the photo
// of the request then at the front.
void AddressBookContacts::DropPhoto()
{
    if (webserverGetData) webserverGetData->Release();
    webserverGetData = nullptr;
    webserverGetPos = 0;
}

// Sends one chunk for the request at the front. The photo is loaded with the first chunk and held
// until the last is acknowledged.
void AddressBookContacts::webserver_get_next()
{
    const WebserverGetData& r = webserverGetQueue.front();
    if (!webserverGetData) {
        webserverGetPos = 0;
        const std::u16string& name = r.resourceName;
        const size_t prefix = sizeof(PHOTO_PATH) / sizeof(PHOTO_PATH[0]) - 1;
        if (name.compare(0, prefix, PHOTO_PATH) == 0) {
            // In "/contactsphoto42.png" the prefix takes 14 characters and the dot is at 16, which
            // leaves "42". Without a dot the whole rest counts as digits.
            size_t dot = name.find(u'.', prefix);
            std::u16string digits = name.substr(prefix, dot == std::u16string::npos ? std::u16string::npos : dot - prefix);
            // Only a decimal record identifier names a person.
            int64_t id = digits.empty() ? -1 : 0;
            for (char16_t ch : digits) {
                // Testing id before another digit is added keeps the int64_t from overflowing on
                // long input. 2147483648 passes the loop and is refused by the range test after
                // it.
                if (ch < u'0' || ch > u'9' || id > INT32_MAX) {
                    id = -1;
                    break;
                }
                id = id * 10 + (ch - u'0');
            }
            const VCardPerson* p = id >= 0 && id <= INT32_MAX ? personForRecordID_(int32_t(id)) : nullptr;
            if (p && !p->image.empty()) webserverGetData = IosData::Copy(p->image.data(), p->image.size());
        }
    }
    size_t length = webserverGetData ? webserverGetData->Length() : 0;
    size_t remaining = length - webserverGetPos;
    size_t chunk = std::min(remaining, PHOTO_CHUNK);
    // Without a photo this sends a single empty answer marked as last, so the request still ends.
    // A photo of two and a half chunks takes three calls, with 2.5, 1.5 and 0.5 chunks remaining,
    // and the third is marked last.
    core->WebserverGetResult(r.context, remaining <= PHOTO_CHUNK, int(webserverGetPos), int(chunk), webserverGetData);
    webserverGetPos += chunk;
}

void AddressBookContacts::formsWebserverGetSent(const std::u16string& context)
{
    if (webserverGetQueue.empty()) return;
    // Only the request being answered moves on: an acknowledgement left over
    // from a request that ended must not skip a chunk of the next.
    if (context != webserverGetQueue.front().context) return;
    // The position already lies past the chunk just acknowledged, so reaching the length means
    // that the photo is complete. It must be dropped before the next request starts, or that one
    // would be answered with it.
    if (!webserverGetData || webserverGetPos >= webserverGetData->Length()) {
        DropPhoto();
        webserverGetQueue.pop_front();
    }
    if (!webserverGetQueue.empty()) webserver_get_next();
}
