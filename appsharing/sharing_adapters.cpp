/*
 * Hands each message on in the same call; timestamp, sequence difference, marker and mode are
 * dropped, while a sent message's value goes along.
 */
#include "appsharing/sharing_adapters.h"

void AppSharingEndpoint::Recv(const uint8* data, unsigned length, uint32, int, bool)
{
    owner->SctpRecvResult(data, length);
}

void AppSharingEndpoint::Send(const uint8* data, unsigned length, uint32, uint32 value, uint32, bool)
{
    owner->SctpSend(data, length, value);
}

void AppSharingContainer::PutSample(const uint8* data, unsigned length, uint32)
{
    user->ContainerSample(data, length);
}
