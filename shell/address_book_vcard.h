// vCard files (versions 2.1, 3.0 and 4.0, several cards a file) as the
// address book's persons. A card that cannot be read whole (no END, a
// malformed line, bad quoted-printable or base64, an unknown charset, text
// that is not UTF-8, a NUL byte) is skipped and told to the log with its
// file and line; the cards around it load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The address book's labels of phones, e-mail addresses, web and postal
// addresses, as the card's TYPE parameters give them.
enum class VCardLabel { OTHER, HOME, WORK, MOBILE, IPHONE, MAIN, HOME_FAX, WORK_FAX, OTHER_FAX, PAGER };

struct VCardValue {
    VCardLabel label = VCardLabel::OTHER;
    std::string value;
};

struct VCardAddress {
    VCardLabel label = VCardLabel::OTHER;
    std::string street, city, region, postalCode, country;
};

// One person of the address book; a text absent from the card stays absent.
struct VCardPerson {
    std::optional<std::string> firstName, lastName, organization, jobTitle;
    std::vector<VCardValue> phones, emails, urls;
    std::vector<VCardAddress> addresses;
    // The user names of the card's sip: instant-message entries.
    std::vector<std::string> sip;
    // The inline photo (image and thumbnail are the same bytes here).
    std::string image;
    // Where the card starts (for the log).
    unsigned line = 0;
};

// One line per skipped card or file.
typedef std::function<void(const std::string& line)> VCardLog;

// A file larger than this is not read: no address book holds one, and a
// runaway file must not take the shell's memory.
constexpr size_t VCARD_FILE_MAX = 64 * 1024 * 1024;

// Every readable card of the text; file names the source in log lines.
std::vector<VCardPerson> vcard_parse(const char* data, size_t size, const std::string& file, const VCardLog& log);

struct AddressBookRecord {
    int32_t recordID = 0;
    VCardPerson person;
};

// The platform's address book as the shell reads it.
class AddressBookSource {
public:
    virtual ~AddressBookSource() {}
    virtual bool Authorized() const = 0;
    // Every person of every source, in the book's own order.
    virtual const std::vector<AddressBookRecord>& People() = 0;
    // The person of a record; nothing when it is gone or access is withdrawn.
    virtual const VCardPerson* Person(int32_t recordID) = 0;
};
