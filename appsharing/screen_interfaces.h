// What a shared screen's store and its senders say to each other: the screen
// buffer keeps cell images, the screen sinks learn what changed and fetch the
// images when they are about to send them.
#pragma once

#include "runtime/int_types.h"

// One cell image: its place in the grid, its place inside the cell, and the
// version and update number it belongs to (0: the complete cell image of the
// version). Owns its data.
class ImageUpdate {
public:
    ImageUpdate() {}
    ~ImageUpdate() { delete[] (storage ? storage : data); }
    ImageUpdate(const ImageUpdate&) = delete;
    ImageUpdate& operator=(const ImageUpdate&) = delete;

    int32 column = 0, row = 0;
    int32 x = 0, y = 0, width = 0, height = 0;
    int32 version = 0;
    int32 update = 0;
    int32 kind = 0;
    uint8* data = nullptr;   // new[], unless storage is set
    uint32 length = 0;
    // Where data lies inside a larger block (new[]), the block; the
    // `headroom` bytes in front of data are the senders' to write a message
    // header into, so the image goes as a message without a copy of its
    // bytes.
    uint8* storage = nullptr;
    uint32 headroom = 0;
    // Fields of the image-block path; 0 for a record from an IMAGE_UPDATE.
    uint16 blockValue = 0;
    uint8 blockFlags = 0;
    uint8 blockFormat = 0;
    uint32 references = 0;
};

// The low-quality picture of the whole screen. Owns its bytes.
class LowQualityImage {
public:
    LowQualityImage() {}
    ~LowQualityImage() { delete[] data; }
    LowQualityImage(const LowQualityImage&) = delete;
    LowQualityImage& operator=(const LowQualityImage&) = delete;

    int32 version = 0;
    uint8* data = nullptr;   // new[]
    uint32 length = 0;
};

// A sender of one screen to one party. Column, row, version and update
// numbers arrive as their low 8 bits.
class IScreenSink {
public:
    virtual ~IScreenSink() {}
    virtual void ImageUpdateAdded(uint8 column, uint8 row, uint8 version) = 0;
    virtual void LowQualityImageAdded() = 0;
    virtual void KeyedImageUpdateAdded(uint8 column, uint8 row, uint8 update) = 0;
    virtual void UpdateAppResolution(uint32 width, uint32 height) = 0;
    // A message of this sink's session from the party.
    virtual void Recv(const uint8* message, unsigned length) = 0;
    // The data channel's acknowledgement of a message sent with this tag.
    virtual void SctpRecvAck(uint32 tag) = 0;
    virtual void Stop() = 0;
};

// The user of the senders (in practice the sharing channel).
class UScreenSink {
public:
    virtual void SctpSend(const uint8* message, unsigned length, uint32 tag) = 0;
    virtual void SctpRecvUi(const uint8* message, unsigned length) = 0;
    virtual void ResendRegion(uint8 applicationId, int x, int y, int width, int height)
    {
        (void)applicationId, (void)x, (void)y, (void)width, (void)height;
    }
    virtual void ResendPicture(uint8 applicationId) { (void)applicationId; }

protected:
    ~UScreenSink() {}
};

// The store of one shared screen.
class IScreenBuffer {
public:
    virtual ~IScreenBuffer() {}
    // Both take ownership, also when the record is refused.
    virtual void AddImageUpdate(ImageUpdate* update) = 0;
    virtual void SetLowQualityImage(LowQualityImage* image) = 0;
    virtual int Unused() { return 0; }
    virtual const ImageUpdate* GetImageUpdate(unsigned column, unsigned row) = 0;
    virtual const LowQualityImage* GetLowQualityImage() = 0;
    virtual const ImageUpdate* FindImageUpdate(unsigned column, unsigned row, unsigned update) = 0;
    virtual void RegisterScreenSink(IScreenSink* sink) = 0;
    virtual void UnregisterScreenSink(IScreenSink* sink) = 0;
    virtual void UpdateAppResolution(uint32 width, uint32 height) = 0;
    virtual void Clear() = 0;
};
