/*
 * Offers the regular files of one folder to the peer and fetches the peer's files into another,
 * exchanging JSON messages through the reader. An offer leads to a file request, then a list of
 * names and sizes, then data requests that name a file by its position in that list. When
 * receiving, the list opens an output file for each accepted name; RequestNext and
 * RemoteClipboardFileData then alternate, one piece asked for and written at a time, filling the
 * front entry of incoming first.
 */
#include "appsharing/clipboard/folder_clipboard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "runtime/json_io.h"

namespace {

const char FORMATS[] = "{\"formats\":[\"files\"]}";

// A NUL-terminated copy for the JSON reader, which parses in place.
std::unique_ptr<char[]> text_of(const uint8* bytes, unsigned length)
{
    std::unique_ptr<char[]> t(new char[length + 1]);
    memcpy(t.get(), bytes, length);
    t[length] = 0;
    return t;
}

}  // namespace

FolderClipboard::FolderClipboard(UClipboardRdr* reader, const char* offerFolder, const char* receiveFolder)
    : reader(reader)
{
    // A descriptor stays -1 when its folder is null or cannot be opened, and the methods test for
    // that before using it.
    if (offerFolder) offerFd = open(offerFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (receiveFolder) receiveFd = open(receiveFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

FolderClipboard::~FolderClipboard()
{
    for (Incoming& i : incoming) close(i.fd);
    if (offerFd >= 0) close(offerFd);
    if (receiveFd >= 0) close(receiveFd);
}

bool FolderClipboard::NameAllowed(const char* name)
{
    const size_t n = name ? strlen(name) : 0;
    if (n == 0 || n > NAME_MAX) return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    return strchr(name, '/') == nullptr;
}

void FolderClipboard::ListOffer()
{
    offered.clear();
    if (offerFd < 0) return;
    // closedir also closes the descriptor given to fdopendir, so it gets a duplicate and offerFd
    // stays open for later calls.
    int fd = dup(offerFd);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return;
    }
    // A duplicate shares its read position with offerFd; without the rewind a second listing would
    // start where the first one ended.
    rewinddir(d);
    while (dirent* e = readdir(d)) {
        struct stat st;
        if (fstatat(offerFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        offered.push_back({e->d_name, uint64(st.st_size)});
    }
    closedir(d);
    // readdir promises no order. Sorting gives an unchanged folder the same positions each time,
    // and data requests carry only a position.
    std::sort(offered.begin(), offered.end(), [](const Offered& a, const Offered& b) { return a.name < b.name; });
}

void FolderClipboard::Offer()
{
    ListOffer();
    const char text[] = "files";
    reader->ClipboardUpdate(reinterpret_cast<const uint8*>(text), sizeof(text) - 1);
    reader->ClipboardFileFormats(reinterpret_cast<const uint8*>(FORMATS), sizeof(FORMATS) - 1);
}

void FolderClipboard::RemoteClipboardUpdate(const uint8* bytes, unsigned length, int)
{
    lastUpdate.assign(bytes, bytes + length);
}

void FolderClipboard::RemoteClipboardFileFormats(const uint8*, unsigned)
{
    // Files on the peer's clipboard: fetch them when there is a place for
    // them.
    if (receiveFd < 0) return;
    const char request[] = "{}";
    reader->ClipboardFileRequest(reinterpret_cast<const uint8*>(request), sizeof(request) - 1);
}

void FolderClipboard::RemoteClipboardFileRequest(const uint8*, unsigned)
{
    // The folder may have changed since the offer; data requests that follow index this fresh
    // list.
    ListOffer();
    // Names come from our own folder; the composer escapes them.
    std::vector<char> out(64 + offered.size() * (NAME_MAX * 6 + 64));
    // Room for the sizes as text: a 64-bit number has at most 20 decimal digits, so 24 bytes per
    // file suffice.
    std::vector<char> scratch(offered.size() * 24 + 16);
    char* cursor = scratch.data();
    std::unique_ptr<json_io> json(new json_io(out.data()));
    const uint16 base = json->add_object(JSON_ID_NONE, nullptr);
    const uint16 files = json->add_array(base, "files");
    for (const Offered& o : offered) {
        const uint16 f = json->add_object(files, nullptr);
        json->add_string(f, "name", o.name.c_str());
        json->add_ulong64(f, "size", o.size, &cursor);
    }
    const unsigned n = json->encode();
    reader->ClipboardFiles(reinterpret_cast<const uint8*>(out.data()), n);
}

void FolderClipboard::RemoteClipboardFiles(const uint8* bytes, unsigned length)
{
    for (Incoming& i : incoming) close(i.fd);
    incoming.clear();
    if (receiveFd < 0) return;
    std::unique_ptr<char[]> text = text_of(bytes, length);
    std::unique_ptr<json_io> json(new json_io(text.get()));
    if (!json->decode()) return;
    const uint16 files = json->get_array(json->get_object(JSON_ID_NONE, nullptr), "files");
    if (files == JSON_ID_NONE) return;
    uint16 cursor = files;
    uint32 index = 0;
    // index also advances past refused entries, because it must match the position in the peer's
    // list: when the second of three names is refused, entries 0 and 2 remain.
    for (uint16 f = json->get_next_object(files, &cursor); f != JSON_ID_NONE;
         f = json->get_next_object(files, &cursor), index++) {
        const char* name = json->get_string(f, "name");
        if (!NameAllowed(name)) {
            namesRefused++;
            continue;
        }
        const int fd = openat(receiveFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            namesRefused++;
            continue;
        }
        incoming.push_back({index, fd, json->get_ulong64(f, "size"), 0});
    }
    RequestNext();
}

void FolderClipboard::RequestNext()
{
    // Closes front entries until one still needs data. Empty files finish here without a request,
    // and a file cut short has its size lowered to written, so filesDone counts it too.
    while (!incoming.empty() && incoming.front().written >= incoming.front().size) {
        close(incoming.front().fd);
        incoming.erase(incoming.begin());
        filesDone++;
    }
    if (incoming.empty()) return;
    const Incoming& i = incoming.front();
    const uint64 left = i.size - i.written;
    char out[256], scratch[96];
    char* cursor = scratch;
    std::unique_ptr<json_io> json(new json_io(out));
    const uint16 base = json->add_object(JSON_ID_NONE, nullptr);
    json->add_unsigned(base, "index", i.index, &cursor);
    json->add_ulong64(base, "fileOffset", i.written, &cursor);
    // A file of 600000 bytes is asked for as 262144, 262144 and 75712.
    json->add_unsigned(base, "sizeRequested", unsigned(left < PIECE ? left : PIECE), &cursor);
    const unsigned n = json->encode();
    dataRequests++;
    reader->ClipboardFileDataRequest(reinterpret_cast<const uint8*>(out), n);
}

void FolderClipboard::RemoteClipboardFileData(const uint8* bytes, unsigned length)
{
    if (incoming.empty()) return;
    dataAnswers++;
    Incoming& i = incoming.front();
    if (length == 0) {
        // The peer has nothing more of this file: keep what arrived.
        i.size = i.written;
    }
    else {
        // Cannot underflow: RequestNext leaves an entry in front only while written is below size.
        // Bytes beyond the announced size are dropped.
        const uint64 left = i.size - i.written;
        const size_t n = size_t(length < left ? length : left);
        // A failed or short write ends this file at what earlier pieces stored, and the next file
        // follows.
        if (pwrite(i.fd, bytes, n, off_t(i.written)) != ssize_t(n)) i.size = i.written;
        else i.written += n;
    }
    RequestNext();
}

void FolderClipboard::RemoteClipboardFileDataRequest(const uint8* bytes, unsigned length)
{
    std::unique_ptr<char[]> text = text_of(bytes, length);
    std::unique_ptr<json_io> json(new json_io(text.get()));
    std::vector<uint8> data;
    if (json->decode()) {
        const uint16 base = json->get_object(JSON_ID_NONE, nullptr);
        const uint32 index = json->get_unsigned(base, "index");
        const uint64 offset = json->get_ulong64(base, "fileOffset");
        uint32 size = json->get_unsigned(base, "sizeRequested");
        // Bounds the allocation below, whatever number the peer sends, to what one file-data
        // object can hold.
        if (size > ClipboardTransport::MAX_FILE_DATA) size = ClipboardTransport::MAX_FILE_DATA;
        if (index < offered.size() && offerFd >= 0) {
            const int fd = openat(offerFd, offered[index].name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                data.resize(size);
                // An offset at or past the end reads 0 bytes and an error gives -1; both become an
                // empty answer, which RemoteClipboardFileData treats as the end of the file.
                const ssize_t r = size ? pread(fd, data.data(), size, off_t(offset)) : 0;
                data.resize(r > 0 ? size_t(r) : 0);
                close(fd);
            }
        }
    }
    // Always answered, so the requester never waits for a piece that is
    // not there.
    static const uint8 none = 0;
    reader->ClipboardFileData(data.empty() ? &none : data.data(), unsigned(data.size()));
}
