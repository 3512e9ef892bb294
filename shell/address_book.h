// The shell's side of the core's contacts search and lookup: the address
// book as a contact list ordered by first and last name (ICU, the locale's
// order with digits by value, case aside), searches by name prefix (case and
// diacritics aside) or full number, lookups of a number in its written
// forms, each hit sent to the core as one message and a final message per
// request, and contact photos in chunks for the local web server. The core
// paces both: after 100 messages the shell waits for its "more", and each
// photo chunk waits for the one before to be taken.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <unicode/uversion.h>

#include "shell/address_book_vcard.h"
#include "bridge/ios_data.h"

class IosEventWriter;
U_NAMESPACE_BEGIN
class Collator;
class RuleBasedCollator;
U_NAMESPACE_END

// One address-book person in the list.
struct Contact {
    int32_t recordID = 0;
    std::string firstName, lastName, company;
    // Dialable numbers (faxes and pagers excepted) with separators stripped.
    std::vector<std::string> numbers;
};

// What a number keeps when dialled: digits, "#", "*", "+" and ",".
std::string contacts_strip_number(const std::string& number);
// The list entry of a person.
Contact contacts_contact(int32_t recordID, const VCardPerson& person);

// The ordered list with its search indexes.
class ContactList {
public:
    // locale: an ICU locale name; null for the process's default.
    explicit ContactList(const char* locale = nullptr);
    ~ContactList();

    // Orders the contacts: first name, then last name; equal ones keep
    // their order.
    void Assign(std::vector<Contact> contacts);
    const std::vector<Contact>& contacts() const { return list; }

    // Positions of the hits of a search text, in list order.
    std::vector<uint32_t> Search(const std::string& pattern) const;
    // Positions of the contacts with that (stripped) number, in list order.
    std::vector<uint32_t> WithNumber(const std::string& number) const;

private:
    typedef std::u16string Key;   // primary collation weights
    Key PrimaryKey(const std::string& text) const;
    // Positions whose key in field begins with prefix.
    void PrefixRange(int field, const Key& prefix, size_t* from, size_t* to) const;
    bool Begins(int field, uint32_t pos, const Key& prefix) const;

    std::unique_ptr<icu::Collator> order;
    std::unique_ptr<icu::RuleBasedCollator> primary;
    std::vector<Contact> list;
    // first name, last name, company
    std::vector<Key> keys[3];
    std::vector<uint32_t> sorted[3];
    std::unordered_map<std::string, std::vector<uint32_t>> numbers;
};

// The shell-to-core calls that carry the answers (13, 14, 15 and 16).
class ContactsCoreCalls {
public:
    virtual ~ContactsCoreCalls() {}
    // Call 13 (search) or 15 (lookup): the request's reference and one JSON text.
    virtual void ContactsResult(int event, const std::u16string& ref, const std::u16string& json) = 0;
    // Call 14: 100 messages wait for the core.
    virtual void ContactsSearchMore() = 0;
    // Call 16: a chunk of size bytes at offset of the photo (all its bytes,
    // or none).
    virtual void WebserverGetResult(const std::u16string& context, bool last, int offset, int size,
                                    IosData* photo) = 0;
};

// The calls written into the bridge's ring towards the core.
class IosEventContactsCalls : public ContactsCoreCalls {
public:
    explicit IosEventContactsCalls(IosEventWriter* writer) : writer(writer) {}
    void ContactsResult(int event, const std::u16string& ref, const std::u16string& json) override;
    void ContactsSearchMore() override;
    void WebserverGetResult(const std::u16string& context, bool last, int offset, int size, IosData* photo) override;

private:
    IosEventWriter* writer;
};

class AddressBookContacts {
public:
    // The queued requests, with what this module keeps of each (nested: the
    // delegate's state has value classes of the same names).
    struct ContactsSearchData {
        std::u16string ref;
        int resultEvent = 13;   // 13 search, 15 lookup
        int state = 0;          // lookup: the next written form (1 to 4), 0 after the last
        std::u16string pattern;
        std::optional<std::u16string> number, prefixIntl, prefixNtl, prefixSubs, areaCode, countryCode;
        // The lookup's written forms, in order, and the one searched next.
        std::vector<std::string> forms;
        size_t form = 0;
    };

    struct WebserverGetData {
        std::u16string context;
        std::u16string resourceName;
    };

    static constexpr unsigned MESSAGES_PER_TURN = 100;
    static constexpr size_t PHOTO_CHUNK = 64000;
    static constexpr int SEARCH_RESULT = 13, SEARCH_MORE = 14, LOOKUP_RESULT = 15;

    // addressBook may be null (no address book on this device).
    AddressBookContacts(AddressBookSource* addressBook, ContactsCoreCalls* core, const char* locale = nullptr);
    ~AddressBookContacts();

    // Core-to-shell calls.
    void formsContactsSearch(const std::u16string& ref, const std::u16string& pattern);
    void formsContactsLookup(const std::u16string& ref, const std::optional<std::u16string>& number,
                             const std::optional<std::u16string>& prefixIntl,
                             const std::optional<std::u16string>& prefixNtl,
                             const std::optional<std::u16string>& prefixSubs,
                             const std::optional<std::u16string>& areaCode,
                             const std::optional<std::u16string>& countryCode);
    void formsContactsSearchMore();
    void formsWebserverGet(const std::u16string& context, const std::u16string& resourceName);
    void formsWebserverGetSent(const std::u16string& context);

    // The platform's external-change callback.
    void addressBookChanged() { addressBookChangeCounter++; }

    void addressBookReload();
    const std::vector<Contact>& allContactsFromAddressBook_();
    // Positions in the list of the contacts matching a search text.
    std::vector<uint32_t> contactsForSearchString_(const std::u16string& pattern);
    const VCardPerson* personForRecordID_(int32_t recordID);

    // The info message of a hit ("SearchInfo" or "LookupInfo").
    std::u16string InfoMessage(const char* mt, const Contact& contact, const VCardPerson* person) const;

    // Delegate state of this part.
    std::u16string webserver_url;
    uint32_t addressBookChangeCounter = 0;
    uint32_t addressBookChangeAck = 0;
    std::deque<ContactsSearchData> contactsSearchQueue;
    std::optional<std::vector<uint32_t>> contactsSearchResult;
    size_t contactsSearchPos = 0;
    unsigned contactsSearchResults = 0;
    std::deque<WebserverGetData> webserverGetQueue;
    IosData* webserverGetData = nullptr;
    size_t webserverGetPos = 0;

private:
    void webserver_get_next();
    void DropPhoto();

    AddressBookSource* addressBook;
    ContactsCoreCalls* core;
    ContactList contacts;
    bool read = false;
};
