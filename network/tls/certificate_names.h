// Which host names a certificate serves, as a browser checks them.
#pragma once

#include <string>

#include "network/tls/ssl.h"

// The certificate whose subject alternative names info holds serves host
// (as it stands in an address: an IPv6 literal in brackets) the way a
// browser checks it: an address only by an IP entry of the same bytes, a
// name only by a DNS entry, compared without regard to case, where "*" may
// stand for the whole first label of a name of at least three labels
// (never for an address, nor for more or less than one label). The
// subject's common name is not looked at.
bool CertificateNamesHost(const CertificateInfo& info, const std::string& host);
