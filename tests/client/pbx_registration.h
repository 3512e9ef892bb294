// The registration of a program with the scripted PBX, as a settings page
// leaves it in the state folder's config.json before the program starts.
#pragma once

#include <string>

#include "tests/webserver/server_process.h"

// Writes DIR/config.json registering user and hw ME at the PBX URL with the
// PBX password. False when the file could not be written.
inline bool WritePbxRegistration(const std::string& dir, const std::string& me, const std::string& url,
                                 const std::string& password)
{
    int status = -1;
    wstest::Shell("jq -n --arg url '" + url + "' --arg pwd '" + password + "' --arg me '" + me +
                      "' '{localStorage: {SignalingServiceUrl: $url, SignalingServiceApp: \"phoneapp\", "
                      "SignalingServiceUsr: $me, SignalingServicePwd: $pwd, SignalingServiceDomain: "
                      "\"example.com\", SignalingServiceHw: $me}}' > " +
                      dir + "/config.json",
                  &status);
    return status == 0;
}
