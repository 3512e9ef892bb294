/*
 * Keeps an in-memory list of vCard persons in step with a folder on disk. Inotify events mark the
 * list dirty and call the registered callback; the files are parsed later, when People or Person
 * is next called, so a burst of changes costs one read. Reload rebuilds the list and its index
 * from scratch, while the map from file and card position to identifier is only added to, which
 * keeps identifiers stable across reloads.
 */
#include "shell/platform/address_book_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// The two SELF events tell that the folder itself went away, which IoContextNotify uses to drop
// its watch.
constexpr uint32_t FOLDER_EVENTS = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// The extension is matched without regard to case and needs something before it: "Anna.VCF"
// passes, ".vcf" and hidden files do not. The name must not be empty.
bool IsVCardName(const std::string& name)
{
    auto ends = [&](const char* ext) {
        size_t n = strlen(ext);
        return name.size() > n && !strcasecmp(name.c_str() + name.size() - n, ext);
    };
    return name[0] != '.' && (ends(".vcf") || ends(".vcard"));
}

}  // namespace

AddressBookFolder::AddressBookFolder(IIoMux* iomux, const std::string& documents, VCardLog log)
    : iomux(iomux), documents(documents), folder(documents + "/Contacts"), log(std::move(log))
{
}

AddressBookFolder::~AddressBookFolder()
{
    if (fd >= 0 && iomux) iomux->FDClose(this);
}

bool AddressBookFolder::RegisterExternalChangeCallback(std::function<void()> callback)
{
    changed = std::move(callback);
    // A second call only swaps the callback; the running watch is kept.
    if (fd >= 0 || !iomux) return fd >= 0;
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0) return false;
    // The documents folder must be watchable, but Contacts may be absent: its later creation shows
    // up as an event here.
    if (inotify_add_watch(in, documents.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB) <
            0 ||
        !iomux->CanAcceptFD()) {
        close(in);
        return false;
    }
    // WatchFolder does nothing while fd is negative, so the descriptor is handed to the loop
    // first.
    iomux->FDAdd(in, this, false);
    WatchFolder();
    return true;
}

void AddressBookFolder::WatchFolder()
{
    if (fd < 0) return;
    int w = inotify_add_watch(fd, folder.c_str(), FOLDER_EVENTS | IN_ONLYDIR);
    folderWatch = w >= 0 ? w : -1;
}

void AddressBookFolder::IoContextNotify(bool, bool)
{
    alignas(struct inotify_event) char buf[4096];
    bool any = false;
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        any = true;
        for (char* p = buf; p < buf + n;) {
            const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(p);
            // The watch follows the old directory, not the path, so after a delete or move it no
            // longer stands for Contacts and a new one is needed.
            if (e->wd == folderWatch && (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) folderWatch = -1;
            p += sizeof(struct inotify_event) + e->len;
        }
    }
    if (!any) return;
    // A Contacts folder made, moved in or replaced: watch the new one.
    if (folderWatch < 0) WatchFolder();
    dirty = true;
    if (changed) changed();
}

bool AddressBookFolder::Authorized() const
{
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(folder.c_str(), R_OK | X_OK) == 0;
}

const std::vector<AddressBookRecord>& AddressBookFolder::People()
{
    if (dirty) Reload();
    return people;
}

// The pointer leads into the people list and holds only until the next reload, which this call
// itself may trigger.
const VCardPerson* AddressBookFolder::Person(int32_t recordID)
{
    People();
    auto it = byId.find(recordID);
    return it == byId.end() ? nullptr : &people[it->second].person;
}

void AddressBookFolder::Reload()
{
    dirty = false;
    people.clear();
    byId.clear();
    if (!Authorized()) return;
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (struct dirent* e = readdir(d))
            if (IsVCardName(e->d_name)) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = folder + "/" + name;
        // O_NONBLOCK keeps the open from hanging on a FIFO with a vCard name; the regular-file
        // check below then skips it.
        int f = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (f < 0) continue;
        struct stat st;
        if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(f);
            continue;
        }
        if (size_t(st.st_size) > VCARD_FILE_MAX) {
            close(f);
            if (log) log("address book: " + path + " line 1: file of " + std::to_string(st.st_size) +
                         " bytes too large, file skipped");
            continue;
        }
        std::string text(size_t(st.st_size), '\0');
        size_t got = 0;
        ssize_t r;
        while (got < text.size() && (r = read(f, &text[got], text.size() - got)) > 0) got += size_t(r);
        close(f);
        // The file may have shrunk since fstat, so only the bytes really read are parsed.
        text.resize(got);
        std::vector<VCardPerson> cards = vcard_parse(text.data(), text.size(), path, log);
        for (size_t i = 0; i < cards.size(); i++) {
            // The second card of "a.vcf" has the key "a.vcf", newline, "1". File names may hold
            // spaces or digits, so a newline sets the two parts apart.
            std::string key = name + "\n" + std::to_string(i);
            auto it = ids.find(key);
            if (it == ids.end()) {
                // With the identifiers used up, new cards are left out; known ones keep theirs.
                if (nextId == INT32_MAX) continue;
                it = ids.emplace(key, nextId++).first;
            }
            byId[it->second] = people.size();
            people.push_back({it->second, std::move(cards[i])});
        }
    }
}
