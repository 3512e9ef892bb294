// The platform's address book on Linux: the vCard files (".vcf", ".vcard")
// in "<documents>/Contacts", read in name order. Access is granted while the
// folder is readable. inotify on the folder (and on the documents folder, for
// a Contacts folder made later) gives the external-change callback on the
// event loop; the files are read again at the next use after a change.
// Record identifiers stay with their file and place in it for the life of the
// object, so a photo address handed out earlier still names its person.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shell/address_book_vcard.h"
#include "runtime/iomux.h"

class AddressBookFolder : public AddressBookSource, public UIoContext {
public:
    // iomux may be null: no change callbacks then.
    AddressBookFolder(IIoMux* iomux, const std::string& documents, VCardLog log);
    ~AddressBookFolder() override;

    // The external-change callback (ios_address_book_changed); starts the
    // watch. False when the folders cannot be watched.
    bool RegisterExternalChangeCallback(std::function<void()> callback);

    bool Authorized() const override;
    // Every person (re-read after a change); empty without access.
    const std::vector<AddressBookRecord>& People() override;
    // Nothing when the record is gone or access is not granted.
    const VCardPerson* Person(int32_t recordID) override;

    const std::string& Folder() const { return folder; }

    void IoContextNotify(bool readable, bool writable) override;

private:
    void Reload();
    void WatchFolder();

    IIoMux* iomux;
    std::string documents, folder;
    VCardLog log;
    std::function<void()> changed;
    int folderWatch = -1;
    bool dirty = true;
    std::vector<AddressBookRecord> people;
    std::map<int32_t, size_t> byId;
    std::map<std::string, int32_t> ids;   // "<file>\n<card>" -> record identifier
    int32_t nextId = 1;
};
