// A clipboard made of two folders, standing in for the platform clipboard
// where the image source does not read one: it offers the files of one
// folder (a JSON list of names and sizes, the data read from the files) and
// writes the files the peer offers into another. Received names must be one
// path component; files are created inside the folder only, never over an
// existing one and never through a symbolic link.
#pragma once

#include <string>
#include <vector>

#include "appsharing/clipboard/clipboard_hub.h"

class FolderClipboard : public IClipboardSource {
public:
    // Bytes asked for with each data request (four requests for 1 MiB).
    static constexpr uint32 PIECE = 262144;

    // offerFolder, receiveFolder: either may be null.
    FolderClipboard(UClipboardRdr* reader, const char* offerFolder, const char* receiveFolder);
    ~FolderClipboard();
    FolderClipboard(const FolderClipboard&) = delete;
    FolderClipboard& operator=(const FolderClipboard&) = delete;

    // The local side copied the offer folder: offers it to the peer.
    void Offer();
    // A name the peer may give a file: one path component.
    static bool NameAllowed(const char* name);

    void RemoteClipboardUpdate(const uint8* bytes, unsigned length, int flag) override;
    void RemoteClipboardFileFormats(const uint8* bytes, unsigned size) override;
    void RemoteClipboardFileRequest(const uint8* bytes, unsigned length) override;
    void RemoteClipboardFiles(const uint8* bytes, unsigned length) override;
    void RemoteClipboardFileDataRequest(const uint8* bytes, unsigned length) override;
    void RemoteClipboardFileData(const uint8* bytes, unsigned length) override;

    // What arrived, for the owner.
    const std::vector<uint8>& LastUpdate() const { return lastUpdate; }
    unsigned FilesDone() const { return filesDone; }
    unsigned NamesRefused() const { return namesRefused; }
    unsigned DataRequestsSent() const { return dataRequests; }
    unsigned DataRequestsAnswered() const { return dataAnswers; }
    // Every file of the last list is complete (or was refused).
    bool Idle() const { return incoming.empty(); }

private:
    struct Offered {
        std::string name;
        uint64 size;
    };
    struct Incoming {
        uint32 index;
        int fd;
        uint64 size;
        uint64 written;
    };
    void ListOffer();
    void RequestNext();

    UClipboardRdr* reader;
    int offerFd = -1;
    int receiveFd = -1;
    std::vector<Offered> offered;
    std::vector<Incoming> incoming;
    std::vector<uint8> lastUpdate;
    unsigned filesDone = 0;
    unsigned namesRefused = 0;
    unsigned dataRequests = 0;
    unsigned dataAnswers = 0;
};
