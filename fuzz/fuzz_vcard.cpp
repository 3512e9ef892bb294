// Any bytes as a vCard file: unfolding, quoted-printable, charsets, base64
// photos and parameters must never read outside the input; every card read
// becomes a list entry and an info message.
#include <cstddef>
#include <cstdint>

#include "shell/address_book.h"
#include "shell/address_book_vcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<VCardPerson> people = vcard_parse(reinterpret_cast<const char*>(data), size, "fuzz.vcf", VCardLog());
    for (size_t i = 0; i < people.size(); i++) contacts_contact(int32_t(i), people[i]);
    return 0;
}
