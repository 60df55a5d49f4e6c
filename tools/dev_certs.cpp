#include "dev_certs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dev_certs {
namespace {

namespace fs = std::filesystem;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct X509ExtFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// A short-lived test CA has no need for more than a year.
constexpr long VALIDITY_SECONDS = 365L * 24 * 3600;
// Clocks of a test machine and its containers may disagree a little.
constexpr long BACKDATE_SECONDS = 3600;

std::string openssl_error(const char* what) {
    std::string text = what;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    return text;
}

Pkey new_key() {
    // P-256 keys are made instantly, unlike RSA, which keeps the start-up fast.
    return Pkey(EVP_EC_gen("P-256"));
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, X509ExtFree> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool set_random_serial(X509* cert) {
    std::unique_ptr<BIGNUM, BnFree> bn(BN_new());
    if (!bn || BN_rand(bn.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
        return false;
    }
    return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

struct Extension {
    int nid;
    const char* value;
};

// Signs `key`'s certificate with `issuer_key`; a null issuer makes it self-signed.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               const std::vector<Extension>& extensions) {
    Cert cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !set_random_serial(cert.get())) {
        return nullptr;
    }
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -BACKDATE_SECONDS) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), VALIDITY_SECONDS) == nullptr) {
        return nullptr;
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("morvane dev"), -1, -1,
                                   0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) != 1) {
        return nullptr;
    }
    X509* signer = issuer != nullptr ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1) {
        return nullptr;
    }
    for (const auto& ext : extensions) {
        if (!add_extension(cert.get(), signer, ext.nid, ext.value)) {
            return nullptr;
        }
    }
    EVP_PKEY* signing_key = issuer_key != nullptr ? issuer_key : key;
    if (X509_sign(cert.get(), signing_key, EVP_sha256()) == 0) {
        return nullptr;
    }
    return cert;
}

// Writes through a temporary name and renames, so a reader never sees half a file.
bool write_pem(const fs::path& path, mode_t mode, const std::function<int(BIO*)>& emit,
               std::string& error) {
    const fs::path tmp = path.string() + ".tmp." + std::to_string(getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        error = "cannot create " + tmp.string() + ": " + std::strerror(errno);
        return false;
    }
    // The mode given to open() is filtered by the umask; keys must end up 0600 regardless.
    ::fchmod(fd, mode);
    std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
    bool ok = mem && emit(mem.get()) == 1;
    if (ok) {
        char* data = nullptr;
        const long len = BIO_get_mem_data(mem.get(), &data);
        std::size_t done = 0;
        while (ok && done < static_cast<std::size_t>(len)) {
            const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(len) - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ok = n > 0;
            if (ok) {
                done += static_cast<std::size_t>(n);
            }
        }
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path.string();
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool write_key(const fs::path& path, EVP_PKEY* key, std::string& error) {
    return write_pem(
        path, 0600,
        [key](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        },
        error);
}

bool write_cert(const fs::path& path, X509* cert, std::string& error) {
    return write_pem(
        path, 0644, [cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); }, error);
}

bool all_present(const fs::path& dir) {
    for (const char* name : {CA_CERT, CA_KEY, SERVER_CERT, SERVER_KEY, CLIENT_CERT, CLIENT_KEY}) {
        std::error_code ec;
        if (!fs::is_regular_file(dir / name, ec)) {
            return false;
        }
    }
    return true;
}

bool generate(const fs::path& dir, std::string& error) {
    Pkey ca_key = new_key();
    Pkey server_key = new_key();
    Pkey client_key = new_key();
    if (!ca_key || !server_key || !client_key) {
        error = openssl_error("key generation failed");
        return false;
    }
    Cert ca = make_cert(ca_key.get(), "morvane dev CA", nullptr, nullptr,
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
    if (!ca) {
        error = openssl_error("CA certificate failed");
        return false;
    }
    Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"}});
    Cert client = make_cert(client_key.get(), "morvane dev client", ca.get(), ca_key.get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                             {NID_ext_key_usage, "clientAuth"},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"}});
    if (!server || !client) {
        error = openssl_error("leaf certificate failed");
        return false;
    }
    // ca.crt last: its presence is what marks a complete set for the next reader.
    return write_key(dir / CA_KEY, ca_key.get(), error) &&
           write_key(dir / SERVER_KEY, server_key.get(), error) &&
           write_cert(dir / SERVER_CERT, server.get(), error) &&
           write_key(dir / CLIENT_KEY, client_key.get(), error) &&
           write_cert(dir / CLIENT_CERT, client.get(), error) &&
           write_cert(dir / CA_CERT, ca.get(), error);
}

}  // namespace

bool ensure(const std::string& dir_text, std::string& error) {
    const fs::path dir(dir_text);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir_text + ": " + ec.message();
        return false;
    }
    // Two servers started at once on one directory must not mix two CAs.
    const fs::path lock_path = dir / ".generate.lock";
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) {
        error = "cannot create " + lock_path.string() + ": " + std::strerror(errno);
        return false;
    }
    while (::flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    const bool ok = all_present(dir) || generate(dir, error);
    ::close(lock_fd);
    return ok;
}

}  // namespace dev_certs
