// Search texts, lookup numbers and photo paths from the core against a small
// address book: hits stay inside the list, paging and photo chunks stay
// inside their data.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shell/address_book.h"
#include "bridge/ios_data.h"

namespace {

// The first and third cards hold one number in two spellings, +49 and 0049. The third name is
// UTF-8; its literal is split before "a" because a hex escape would take that letter as another
// digit.
const char BOOK[] =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Leeds;Ann;;;\r\nORG:Smithers\r\nTEL;TYPE=CELL:+49 (30) 1234\r\n"
    "PHOTO;ENCODING=b;TYPE=PNG:iVBORw0KGgo=\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:4.0\r\nN:Annan;Lee;;;\r\nTEL;TYPE=home:030 5678\r\nEMAIL;TYPE=work:l@x\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:\xc3\x96zt\xc3\xbcrk;\xc3\x87" "a\xc4\x9f" "la;;;\r\nTEL:0049301234\r\nEND:VCARD\r\n";

class Book : public AddressBookSource {
public:
    Book()
    {
        std::vector<VCardPerson> p = vcard_parse(BOOK, sizeof(BOOK) - 1, "book", VCardLog());
        // Ids start at 1, so the record at index i has id i + 1 and Person() subtracts one again.
        for (size_t i = 0; i < p.size(); i++) people.push_back({int32_t(i + 1), p[i]});
    }
    bool Authorized() const override { return true; }
    const std::vector<AddressBookRecord>& People() override { return people; }
    const VCardPerson* Person(int32_t id) override
    {
        // The lower bound is tested first: a negative id cast to size_t would turn into a huge
        // number.
        return id >= 1 && size_t(id) <= people.size() ? &people[size_t(id) - 1].person : nullptr;
    }
    std::vector<AddressBookRecord> people;
};

class Core : public ContactsCoreCalls {
public:
    void ContactsResult(int, const std::u16string&, const std::u16string&) override {}
    void ContactsSearchMore() override { more = true; }
    void WebserverGetResult(const std::u16string&, bool l, int offset, int size, IosData* photo) override
    {
        last = l;
        // Signs are checked before the casts, which would wrap a negative value. A chunk may end
        // exactly at Length().
        if (photo && (offset < 0 || size < 0 || size_t(offset) + size_t(size) > photo->Length())) __builtin_trap();
        if (!photo && size) __builtin_trap();
    }
    bool more = false, last = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Book book;
    Core core;
    AddressBookContacts contacts(&book, &core, "en_US");
    std::string in(reinterpret_cast<const char*>(data), size);
    std::u16string text = ios_utf16(in.c_str());
    // The text as search, as number with itself as every prefix, as photo path.
    contacts.formsContactsSearch(u"r", text);
    std::u16string half = text.substr(0, text.size() / 2);
    // For the text "0049301234" the prefixes are "00493", "00" and "0"; substr() shortens them for
    // shorter texts, down to empty ones.
    contacts.formsContactsLookup(u"l", text, half, half.substr(0, 2), half.substr(0, 1), half, half);
    while (core.more) {
        // Cleared before the call, so that a ContactsSearchMore() arriving during it is kept and
        // starts another round.
        core.more = false;
        contacts.formsContactsSearchMore();
    }
    contacts.formsWebserverGet(u"c", u"/contactsphoto" + text);
    // Ten rounds at most, so a long photo cannot hold up the run; the call after the loop also
    // covers a send report after the last chunk.
    for (int i = 0; i < 10 && !core.last; i++) contacts.formsWebserverGetSent(u"c");
    contacts.formsWebserverGetSent(u"c");
    return 0;
}
