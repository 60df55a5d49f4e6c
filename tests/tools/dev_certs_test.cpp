// The development back end's throw-away certificates: the server certificate names what
// clients on other nodes connect to, and a shared directory keeps its CA.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dev_certs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// X509 is an opaque OpenSSL type that only X509_free can release, so Cert needs this deleter in
// place of the default one.
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Gives an empty Cert both when the file cannot be opened and when it holds no readable PEM
// certificate, so a test asserts on the result before it looks inside. The file is closed on
// either outcome of the parse.
Cert read_cert(const fs::path& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        return nullptr;
    }
    Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

// Reads the raw bytes, so equal results mean that the file was not reissued. A file that cannot be
// opened reads as an empty string.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// OpenSSL matches addresses and host names by separate calls, so the form of the name picks one.
// "2001:db8::10" has only hex digits and colons and goes to the address check; "login.example"
// fails on its "l" and goes to the host check. Both return 1 for a match, 0 for none and a
// negative number for an error, hence the comparison with 1.
bool names(X509* cert, const std::string& name) {
    const bool ip = name.find_first_not_of("0123456789.:abcdef") == std::string::npos &&
                    (name.find('.') != std::string::npos || name.find(':') != std::string::npos);
    return ip ? X509_check_ip_asc(cert, name.c_str(), 0) == 1
              : X509_check_host(cert, name.c_str(), name.size(), 0, nullptr) == 1;
}

// Checks the signature alone, not dates or names. The key is borrowed from ca and must not be
// freed here.
bool signed_by(X509* cert, X509* ca) {
    EVP_PKEY* key = X509_get0_pubkey(ca);
    return key != nullptr && X509_verify(cert, key) == 1;
}

class DevCerts : public ::testing::Test {
  protected:
    Cert server() const { return read_cert(dir_ / dev_certs::SERVER_CERT); }
    Cert ca() const { return read_cert(dir_ / dev_certs::CA_CERT); }

    test_support::TempDir scratch_{"devcerts"};
    // Declared after scratch_, because members are initialised in that order and this one copies
    // its path.
    const fs::path dir_ = scratch_.path();
};

TEST_F(DevCerts, TheServerCertificateNamesLoopbackAndEveryGivenAddressAndHost) {
    const auto made = dev_certs::ensure(dir_, {"192.0.2.10", "2001:db8::10", "login.example"});
    ASSERT_TRUE(made) << made.error().text;
    const Cert cert = server();
    ASSERT_TRUE(cert);
    for (const char* name :
         {"127.0.0.1", "::1", "localhost", "192.0.2.10", "2001:db8::10", "login.example"}) {
        EXPECT_TRUE(names(cert.get(), name)) << name;
    }
    EXPECT_FALSE(names(cert.get(), "192.0.2.11"));
    EXPECT_TRUE(signed_by(cert.get(), ca().get()));
}

TEST_F(DevCerts, AReusedDirectoryKeepsItsCaAndIssuesANewServerCertificateOnlyForNewNames) {
    const auto made = dev_certs::ensure(dir_, {});
    ASSERT_TRUE(made) << made.error().text;
    const std::string ca_before = contents(dir_ / dev_certs::CA_CERT);
    const std::string client_before = contents(dir_ / dev_certs::CLIENT_CERT);
    const std::string server_before = contents(dir_ / dev_certs::SERVER_CERT);

    // A server certificate already names localhost, so asking for it again must leave the file
    // byte for byte the same.
    const auto again = dev_certs::ensure(dir_, {"localhost"});
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(contents(dir_ / dev_certs::SERVER_CERT), server_before);

    const auto extended = dev_certs::ensure(dir_, {"192.0.2.10"});
    ASSERT_TRUE(extended) << extended.error().text;
    EXPECT_EQ(contents(dir_ / dev_certs::CA_CERT), ca_before);
    EXPECT_EQ(contents(dir_ / dev_certs::CLIENT_CERT), client_before);
    const Cert cert = server();
    ASSERT_TRUE(cert);
    EXPECT_TRUE(names(cert.get(), "192.0.2.10"));
    // The reissued certificate must carry the loopback names as well as the new address.
    EXPECT_TRUE(names(cert.get(), "127.0.0.1"));
    EXPECT_TRUE(signed_by(cert.get(), ca().get()));
}

TEST_F(DevCerts, NamesThatAreNeitherAddressNorHostNameAreRefused) {
    // A comma or a prefix such as "IP:" has a meaning of its own in OpenSSL's list of alternative
    // names, so such a name must not reach it.
    for (const char* bad : {"a,DNS:evil.example", "", "host name", "x\ny", "IP:1.2.3.4"}) {
        const auto made = dev_certs::ensure(dir_, {bad});
        ASSERT_FALSE(made) << bad;
        EXPECT_NE(made.error().text.find("not an address or host name"), std::string::npos)
            << made.error().text;
    }
    // All five calls used this directory, so a refusal must come before the CA is written.
    EXPECT_FALSE(fs::exists(dir_ / dev_certs::CA_CERT));
}

TEST(LocalAddresses, IncludeLoopbackAndNoLinkLocalAddress) {
    const auto addresses = dev_certs::local_addresses();
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
    for (const auto& a : addresses) {
        // rfind with position 0 looks only at the start, so the result is 0 exactly when the
        // address begins with "fe80:".
        EXPECT_NE(a.rfind("fe80:", 0), 0U) << a;
    }
}

}  // namespace
