// The Linux stand-in for the phone's address book: contacts come from
// "<documents>/contacts.json" (none there: no hits), photos from
// "<documents>/contactsphotos/". Answers reach the core on a later loop
// turn, as a phone's shell would post them.
//
// contacts.json is an array of objects, each with any of:
//   "id" (number), "givenname", "sn", "company", "position", "url",
//   "street", "city", "country", "postalcode" (texts), "mobile",
//   "homephone", "telephonenumber", "facsimiletelephonenumber", "email",
//   "sip" (arrays of texts), "photo" (the extension of the contact's photo
//   file, "contactsphotos/contactsphoto<id>.<photo>").
// Searches match first name, last name and company by prefix (two words:
// first and last name either way round, or the company), or a phone number
// (fax numbers excepted) equal to the text after stripping separators.
// Lookups try the number's international, national and local written forms.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "runtime/iomux.h"

class LinuxContacts : public UIoExec {
public:
    LinuxContacts(IIoMux* iomux, const std::string& dataDirectory);
    ~LinuxContacts();

    // Where photo addresses point (the client's address).
    void SetWebserverUrl(const char* url) { webserverUrl = url ? url : ""; }

    void Search(const char* ref, const char* pattern);
    void Lookup(const char* ref, const char* number, const char* intl, const char* ntl, const char* subscriber,
                const char* area, const char* country);
    void WebserverGet(const char* key, const char* resource);
    void WebserverGetSent(const char* key);

    void IoExec(void* context) override;

    // The written forms a lookup tries for a number, in order.
    static std::vector<std::string> LookupForms(const std::string& number, const char* intl, const char* ntl,
                                                const char* subscriber, const char* area, const char* country);
    // Photo requests still queued (tests).
    size_t PhotoRequests() const { return photos.size(); }

    static constexpr size_t CHUNK = 64000;

private:
    struct Photo {
        std::string key, resource;
        bool loaded = false;
        std::string bytes;
        size_t offset = 0;
    };
    void Post(std::function<void()> fn);
    void NextChunk();
    std::string Answers(const char* mt, const std::vector<std::string>& forms, const std::string& pattern,
                        bool search, std::vector<std::string>* out);

    IIoMux* iomux;
    std::string dataDirectory;
    std::string webserverUrl;
    std::deque<std::function<void()>> posted;
    std::deque<Photo> photos;
};
