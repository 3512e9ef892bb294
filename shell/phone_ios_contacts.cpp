// The delegate's address book: the vCard folder <documents>/Contacts behind
// the core's contacts search and lookup and the contact photos of the local
// web server. The folder is read only once the user has granted access (the
// permission chain of start-up); until then every request is answered by
// its final message alone and every photo by an empty last chunk.
#include "shell/phone_ios_delegate.h"

#include "bridge/ios_data.h"
#include "runtime/platform_log.h"

namespace {

// The folder as the module sees it: nothing before access was granted.
class GrantedAddressBook final : public AddressBookSource {
public:
    GrantedAddressBook(const PhoneIosDelegate& delegate, AddressBookFolder& folder) : delegate(delegate), folder(folder)
    {
    }
    bool Authorized() const override { return delegate.addressBook && folder.Authorized(); }
    const std::vector<AddressBookRecord>& People() override
    {
        static const std::vector<AddressBookRecord> none;
        return Authorized() ? folder.People() : none;
    }
    const VCardPerson* Person(int32_t recordID) override { return Authorized() ? folder.Person(recordID) : nullptr; }

private:
    const PhoneIosDelegate& delegate;
    AddressBookFolder& folder;
};

}  // namespace

void PhoneIosDelegate::wireContacts()
{
    addressBookFolder.reset(new AddressBookFolder(app->iomux(), app->documentsPath(),
                                                  [](const std::string& line) { ios_nslog_line(line.c_str()); }));
    addressBookAccess.reset(new GrantedAddressBook(*this, *addressBookFolder));
    contactsCalls.reset(new IosEventContactsCalls(writer.get()));
    contactsModule.reset(new AddressBookContacts(addressBookAccess.get(), contactsCalls.get()));
}

void PhoneIosDelegate::addressBookReload()
{
    if (contactsModule) contactsModule->addressBookReload();
}

void PhoneIosDelegate::registerAddressBookCallback()
{
    if (!addressBookFolder) return;
    // inotify reports on this loop already: the change reaches the module
    // directly.
    if (!addressBookFolder->RegisterExternalChangeCallback(
            [this] { addressBookChanged(addressBookFolder.get(), nullptr, this); }))
        ios_nslog_line("address book: the Contacts folder cannot be watched; changes are not seen");
}

void PhoneIosDelegate::unregisterAddressBookCallback()
{
    if (addressBookFolder) addressBookFolder->RegisterExternalChangeCallback(nullptr);
}

void PhoneIosDelegate::addressBookChanged(void*, void*, void*)
{
    if (contactsModule) contactsModule->addressBookChanged();
}

std::vector<Contact> PhoneIosDelegate::contactsForSearchString_(const std::string& pattern)
{
    std::vector<Contact> out;
    if (!contactsModule) return out;
    std::vector<uint32_t> hits = contactsModule->contactsForSearchString_(ios_utf16(pattern.c_str()));
    const std::vector<Contact>& list = contactsModule->allContactsFromAddressBook_();
    for (uint32_t i : hits) out.push_back(list[i]);
    return out;
}

const VCardPerson* PhoneIosDelegate::personForRecordID_(int recordID)
{
    return contactsModule ? contactsModule->personForRecordID_(recordID) : nullptr;
}

void PhoneIosDelegate::formsContactsSearch(const IosString& ref, const IosString& pattern)
{
    if (!contactsModule) return;
    // Photo addresses name the web server the core started last.
    contactsModule->webserver_url = state.webserver_url.value_or(u"");
    contactsModule->formsContactsSearch(ref.value_or(u""), pattern.value_or(u""));
}

void PhoneIosDelegate::formsContactsSearchMore()
{
    if (!contactsModule) return;
    contactsModule->webserver_url = state.webserver_url.value_or(u"");
    contactsModule->formsContactsSearchMore();
}

void PhoneIosDelegate::formsContactsLookup(const IosString& ref, const IosString& number, const IosString& prefixIntl,
                                           const IosString& prefixNtl, const IosString& prefixSubs,
                                           const IosString& areaCode, const IosString& countryCode)
{
    if (!contactsModule) return;
    contactsModule->webserver_url = state.webserver_url.value_or(u"");
    contactsModule->formsContactsLookup(ref.value_or(u""), number, prefixIntl, prefixNtl, prefixSubs, areaCode,
                                        countryCode);
}

void PhoneIosDelegate::formsWebserverGet(const IosString& context, const IosString& resourceName)
{
    if (contactsModule) contactsModule->formsWebserverGet(context.value_or(u""), resourceName.value_or(u""));
}

void PhoneIosDelegate::formsWebserverGetSent(const IosString& context)
{
    if (contactsModule) contactsModule->formsWebserverGetSent(context.value_or(u""));
}
