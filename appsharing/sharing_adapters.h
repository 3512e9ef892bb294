// Sharing messages travel as whole SCTP user messages both ways, so the
// media channel's endpoint and the web session's container of a sharing
// stream only pass them on: one call each, nothing copied or kept.
#pragma once

#include "media/media.h"
#include "media/record/media_container.h"
#include "media/rtp/media_endpoint.h"

class AppSharingEndpoint : public IMediaEndpoint {
public:
    AppSharingEndpoint(uint32 coder, UMediaEndpoint* owner, void* userValue)
        : owner(owner), userValue(userValue), coder(coder)
    {
    }
    // One received SCTP user message of the sharing stream.
    void Recv(const uint8* data, unsigned length, uint32 timestamp, int sequenceDifference, bool marker) override;
    // One sharing message to send; value is its tag.
    void Send(const uint8* data, unsigned length, uint32 timestamp, uint32 value, uint32 mode,
              bool conference) override;
    uint32 Coder() const { return coder; }
    void* UserValue() const { return userValue; }

private:
    UMediaEndpoint* owner;
    void* userValue;
    uint32 coder;
};

class AppSharingContainer : public IMediaContainer {
public:
    AppSharingContainer(UMediaContainer* user, void* userValue) : user(user), userValue(userValue) {}
    void PutSample(const uint8* data, unsigned length, uint32 timestamp) override;
    void Initialize() override {}
    void* UserValue() const { return userValue; }

private:
    UMediaContainer* user;
    void* userValue;
};
