// Certificates and keys for TLS tests, made with the `openssl` command in a
// scratch directory at test time: a CA, leaf certificates it signs (for
// "localhost" and 127.0.0.1) with RSA or EC keys, intermediates, and the
// legacy encrypted form of a key. Nothing is kept after the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testutil/temp_dir.h"

namespace vorex::testutil {

class OpenSSLCerts {
public:
    OpenSSLCerts() {
        write("leaf.ext",
              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
        write("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
        ok_ = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt "
                  "-days 3650 -subj /CN=vorex-test-ca");
    }

    bool ok() const { return ok_; }
    std::string path(const std::string& name) const { return dir_ / name; }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write(const std::string& name, const std::string& data) const {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out << data;
    }

    // A key: "rsa" (2048 bits) or an EC curve name ("P-256", "P-384").
    bool key(const std::string& name, const std::string& kind) const {
        if (kind == "rsa") return run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + name);
        return run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + kind + " -out " + name);
    }

    // `name`.crt signed by `issuer` (its .crt and .key) for the key `keyName`,
    // valid for `days`; a CA when `ca` is set.
    bool sign(const std::string& name, const std::string& keyName, const std::string& cn, int days,
              const std::string& issuer = "ca", bool ca = false) const {
        return run("openssl req -new -key " + keyName + " -subj /CN=" + cn + " -out " + name + ".csr") &&
               run("openssl x509 -req -in " + name + ".csr -CA " + issuer + ".crt -CAkey " + issuer +
                   ".key -CAcreateserial -days " + std::to_string(days) + " -extfile " +
                   (ca ? "ca.ext" : "leaf.ext") + " -out " + name + ".crt");
    }

    // name.key and name.crt for "localhost", signed by the CA.
    bool leaf(const std::string& name, const std::string& kind, int days = 365) const {
        return key(name + ".key", kind) && sign(name, name + ".key", "localhost", days);
    }

    // The legacy PEM encryption (DEK-Info) of key `in` with `password`.
    bool encrypt(const std::string& in, const std::string& out, const std::string& password) const {
        return run("openssl rsa -in " + in + " -aes256 -traditional -passout pass:" + password + " -out " + out);
    }

    // Runs `cmd` in the directory, its output dropped; true on exit code 0.
    bool run(const std::string& cmd) const {
        std::string full = "cd '" + dir_.path() + "' && " + cmd + " >/dev/null 2>&1";
        int rc = std::system(full.c_str());
        if (rc != 0) ADD_FAILURE() << "failed: " << cmd;
        return rc == 0;
    }

    const std::string& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    bool ok_ = false;
};

}  // namespace vorex::testutil
