// Clipboard chunks from a peer (two-byte length before each message) into a
// transport whose completed objects feed a folder clipboard. Memory held for
// assembly stays within the kinds' limits, and no file ever appears outside
// the receiving folder.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "appsharing/clipboard/folder_clipboard.h"
#include "runtime/debug.h"

namespace {

struct Drop : UClipboardSender {
    void ClipboardSctpSend(const uint8*, unsigned n, uint32) override
    {
        if (n > SHARING_CHUNK_HEADER + SHARING_CHUNK_PAYLOAD) __builtin_trap();
    }
};

std::string root, folder;

std::vector<std::string> names(const std::string& dir)
{
    std::vector<std::string> r;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) r.push_back(e->d_name);
    if (d) closedir(d);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static IIoMux* iomux = [] {
        debug->SetLogging(false);
        char tmpl[] = "/tmp/ordalis-fuzz-clipboard-XXXXXX";
        root = mkdtemp(tmpl);
        folder = root + "/receive";
        mkdir(folder.c_str(), 0700);
        return IIoMux::Create(true, 0);
    }();
    {
        Drop drop;
        ClipboardHub hub(nullptr);
        ClipboardTransport transport(iomux, &drop, &hub, nullptr);
        FolderClipboard clipboard(&hub, nullptr, folder.c_str());
        hub.SetSource(&clipboard);
        hub.AddTransport(&transport);
        // Requests for file data need a clipboard channel.
        hub.RxClipboardFileFormats(&transport, reinterpret_cast<const uint8*>(""), 1);
        size_t at = 0;
        while (at + 2 <= size) {
            const unsigned n = unsigned(data[at] << 8 | data[at + 1]);
            at += 2;
            if (n > size - at) break;
            std::vector<uint8> m(data + at, data + at + n);
            at += n;
            transport.Recv(m.empty() ? nullptr : m.data(), n);
            if (transport.AssemblyBytes() > 2 * ClipboardTransport::MAX_FILE_DATA + ClipboardTransport::MAX_UPDATE +
                                                 ClipboardTransport::MAX_FILES + 3 * ClipboardTransport::MAX_CONTROL + 1)
                __builtin_trap();
        }
        hub.RemoveTransport(&transport);
    }
    // Only the receiving folder, and in it only plain names.
    const std::vector<std::string> top = names(root);
    if (top.size() != 1 || top[0] != "receive") abort();
    for (const std::string& n : names(folder)) {
        if (!FolderClipboard::NameAllowed(n.c_str())) abort();
        unlink((folder + "/" + n).c_str());
    }
    return 0;
}
