// How remote call control and the RTP-to-phone bridges follow one call.
#pragma once

#include "runtime/int_types.h"
#include "runtime/istd_list.h"

class json_io;
class SignalingCall;

class SignalingCallMonitor : public istd::listElement<SignalingCallMonitor> {
public:
    explicit SignalingCallMonitor(SignalingCall* call) : call(call) {}
    ~SignalingCallMonitor() override {}
    virtual void MonitorXmit(const char* type, json_io* msg, uint16 node) = 0;
    virtual void MonitorRecv(const char* type, json_io* msg, uint16 node) = 0;
    virtual void MonitorSync() = 0;

    SignalingCall* call;
};

// Moves a monitor onto another call's monitor list.
void SignalingCallMonitorAttach(SignalingCallMonitor* monitor, SignalingCall* call);
