// Certificates the tests make with openssl: a test CA and a server
// certificate it signs, for peers the program must trust.
#pragma once

#include <string>

// The shell command that makes, in dir, a test CA (ca.pem, ca.key) and a
// server certificate it signs (srv.pem, srv.key) for CN=localhost and the
// subjectAltName value given ("DNS:localhost,IP:127.0.0.1"). It ends 0
// once all are made.
inline std::string TestCaCommand(const std::string& dir, const std::string& names = "DNS:localhost")
{
    return "cd '" + dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
           "-subj /CN=ordalis-test-ca 2>/dev/null && "
           "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null && "
           "printf 'subjectAltName=" + names + "\\n' > ext.cnf && "
           "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
           "-extfile ext.cnf 2>/dev/null";
}

// The shell command that makes file: a self-signed certificate for
// CN=localhost and the subjectAltName value given, followed by its key, as
// a person gives one with --https-cert. It ends 0 once made.
inline std::string OwnCertificateCommand(const std::string& file, const std::string& names)
{
    return "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
           " -addext 'subjectAltName=" + names + "' -keyout '" + file + ".key' -out '" + file +
           ".crt' 2>/dev/null && cat '" + file + ".crt' '" + file + ".key' > '" + file + "'";
}
