/*
 * Keeps a directory with a test CA and the server and client certificates it signs, and lists the
 * machine's own addresses. ensure checks the names, takes a file lock and then either generates a
 * whole set or, when all six files exist, replaces only a server certificate that lacks a wanted
 * name. Both ways meet in issue_server_cert, and each key or certificate is written by write_pem,
 * so it appears under its final name only when complete. Helpers report failure by a null pointer
 * or a bool with an error text, which ensure turns into its Result.
 */
#include "dev_certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/openssl_ptr.h"

namespace dev_certs {
namespace {

namespace fs = std::filesystem;

using Pkey = KeyPtr;
using Cert = X509Ptr;

// A short-lived test CA has no need for more than a year.
constexpr long VALIDITY_SECONDS = 365L * 24 * 3600;
// Clocks of a test machine and its containers may disagree a little.
constexpr long BACKDATE_SECONDS = 3600;

// Empties OpenSSL's error queue for this thread, oldest entry first, so the text holds each
// pending reason and none is left over to turn up in a later message. With an empty queue the
// result is just `what`.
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

// The result is null when generation fails, so callers test it before use.
Pkey new_key() {
    // P-256 keys are made instantly, unlike RSA, which keeps the start-up fast.
    return Pkey(EVP_EC_gen("P-256"));
}

// The context supplies the certificates that some values are computed from: "hash" digests the
// subject's public key, and "keyid:always" copies the issuer's key identifier. X509_add_ext stores
// a copy, so the local extension can be freed on return; -1 appends it after those already there.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate reissued by the same CA needs a serial of its own, hence a random one. At most 63
// bits keep it positive and within eight bytes. The number is written into the integer the
// certificate already owns, so nothing has to be freed here.
bool set_random_serial(X509* cert) {
    BignumPtr bn(BN_new());
    if (!bn || BN_rand(bn.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
        return false;
    }
    return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// `value` is only borrowed: the text must live until make_cert returns, as the local alt_names in
// issue_server_cert does.
struct Extension {
    int nid;
    const char* value;
};

// Signs `key`'s certificate with `issuer_key`; a null issuer makes it self-signed.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               const std::vector<Extension>& extensions) {
    Cert cert(X509_new());
    // The version field counts from zero, so 2 means X.509 version 3, the one that allows
    // extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !set_random_serial(cert.get())) {
        return nullptr;
    }
    // Both times are offsets from now: the certificate is valid from one hour ago until 31,536,000
    // seconds, or 365 days, ahead.
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -BACKDATE_SECONDS) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), VALIDITY_SECONDS) == nullptr) {
        return nullptr;
    }
    // This points into the certificate, which keeps ownership, so the entries below change the
    // subject in place and the name must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("morvane dev"), -1, -1,
                                   0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) != 1) {
        return nullptr;
    }
    // A self-signed certificate takes its own subject as issuer name, which is why the subject has
    // to be filled in before this point.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1) {
        return nullptr;
    }
    // The public key must already be set, because the "hash" identifier is computed from it. For a
    // certificate with a separate issuer, "keyid:always" also needs the issuer to carry a key
    // identifier, which is why the CA's own list includes one.
    for (const auto& ext : extensions) {
        if (!add_extension(cert.get(), signer, ext.nid, ext.value)) {
            return nullptr;
        }
    }
    EVP_PKEY* signing_key = issuer_key != nullptr ? issuer_key : key;
    // Signing comes last because the signature covers all the fields above; a change after it
    // would make the signature invalid. The call returns the signature's length, so 0 means
    // failure.
    if (X509_sign(cert.get(), signing_key, EVP_sha256()) == 0) {
        return nullptr;
    }
    return cert;
}

// Writes through a temporary name and renames, so a reader never sees half a file.
bool write_pem(const fs::path& path, mode_t mode, const std::function<int(BIO*)>& emit,
               std::string& error) {
    // The process id keeps two processes from sharing a temporary file, as in server.key.tmp.4711.
    // Staying in the target's directory keeps the rename within one file system, where it replaces
    // the old file in a single step.
    const fs::path tmp = path.string() + ".tmp." + std::to_string(getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        error = "cannot create " + tmp.string() + ": " + std::strerror(errno);
        return false;
    }
    // The mode given to open() is filtered by the umask; keys must end up 0600 regardless.
    ::fchmod(fd, mode);
    // The PEM text is built in memory first, so the loop below can deal with interrupted and
    // partial writes itself. `data` points into this buffer, which therefore has to outlive the
    // loop.
    BioPtr mem(BIO_new(BIO_s_mem()));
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
            // A short write is progress: of 1000 bytes, a write of 600 leaves 400 for the next
            // round. Zero or an error other than an interruption ends the loop as a failure.
            ok = n > 0;
            if (ok) {
                done += static_cast<std::size_t>(n);
            }
        }
    }
    // close stands first so that it runs even when `ok` is already false; the other order would
    // leak the descriptor after a failed write. An error from close itself also counts as a failed
    // write.
    ok = ::close(fd) == 0 && ok;
    // After a failed write the rename is not attempted, so a file already at `path` keeps its old
    // content.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path.string();
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// No cipher or passphrase is passed, so the key is stored unencrypted and the file mode alone
// limits who can read it.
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

// Looks only at whether the files exist, not at their content. A single missing file makes ensure
// generate the whole set anew, with a new CA. The error_code overload makes a path that cannot be
// examined count as missing instead of throwing.
bool all_present(const fs::path& dir) {
    for (const char* name : {CA_CERT, CA_KEY, SERVER_CERT, SERVER_KEY, CLIENT_CERT, CLIENT_KEY}) {
        std::error_code ec;
        if (!fs::is_regular_file(dir / name, ec)) {
            return false;
        }
    }
    return true;
}

bool is_address(const std::string& name) {
    // Sized for the larger family, 16 bytes, so it also holds the 4 bytes of an IPv4 address.
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Host names go into an OpenSSL configuration string: only name characters may pass.
bool is_host_name(const std::string& name) {
    // The comma matters most, since it separates entries in the alternative names: "a,DNS:b" would
    // otherwise become two names. 253 is the longest a DNS name can be as text.
    return !name.empty() && name.size() <= 253 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_';
    });
}

// The three local names come first and are present even when `extra` is empty. Duplicates are
// found by exact text, so "Localhost" would be added beside "localhost".
std::vector<std::string> all_server_names(const std::vector<std::string>& extra) {
    std::vector<std::string> names = {"127.0.0.1", "::1", "localhost"};
    for (const auto& name : extra) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
    return names;
}

// Builds the value in OpenSSL's own syntax: "localhost" and "::1" give "DNS:localhost,IP:::1". The
// prefix decides how a client matches the entry, so an address must not be written as a DNS name.
std::string subject_alt_names(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        text += (text.empty() ? "" : ",") + std::string(is_address(name) ? "IP:" : "DNS:") + name;
    }
    return text;
}

// Only a result of 1 counts as a match; 0 for no match and negative values for errors both mean
// that the name is not covered.
bool names_all(X509* cert, const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), [cert](const std::string& name) {
        return is_address(name) ? X509_check_ip_asc(cert, name.c_str(), 0) == 1
                                : X509_check_host(cert, name.c_str(), name.size(), 0, nullptr) == 1;
    });
}

// Null stands both for a file that cannot be opened and for one that does not parse. extend treats
// the two alike: a null server certificate is reissued, while a null CA is an error.
Cert read_cert(const fs::path& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Pkey read_key(const fs::path& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    return Pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Makes a new key on each call, so a reissue replaces the server's key as well as its certificate.
// The common name stays "localhost"; the names asked for go into the alternative names.
bool issue_server_cert(const fs::path& dir, X509* ca, EVP_PKEY* ca_key,
                       const std::vector<std::string>& names, std::string& error) {
    Pkey server_key = new_key();
    if (!server_key) {
        error = openssl_error("key generation failed");
        return false;
    }
    const std::string alt_names = subject_alt_names(names);
    Cert server = make_cert(server_key.get(), "localhost", ca, ca_key,
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, alt_names.c_str()},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"}});
    if (!server) {
        error = openssl_error("server certificate failed");
        return false;
    }
    // The key first: a reader that sees the new certificate also finds its key.
    return write_key(dir / SERVER_KEY, server_key.get(), error) &&
           write_cert(dir / SERVER_CERT, server.get(), error);
}

// The CA and client certificates are finished in memory before the first write, so a failure in
// making them leaves the directory as it was. The chain of writes stops at the first failure, and
// ca.crt is then not written.
bool generate(const fs::path& dir, const std::vector<std::string>& names, std::string& error) {
    Pkey ca_key = new_key();
    Pkey client_key = new_key();
    if (!ca_key || !client_key) {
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
    Cert client = make_cert(client_key.get(), "morvane dev client", ca.get(), ca_key.get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                             {NID_ext_key_usage, "clientAuth"},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"}});
    if (!client) {
        error = openssl_error("client certificate failed");
        return false;
    }
    // ca.crt last: its presence is what marks a complete set for the next reader.
    return write_key(dir / CA_KEY, ca_key.get(), error) &&
           issue_server_cert(dir, ca.get(), ca_key.get(), names, error) &&
           write_key(dir / CLIENT_KEY, client_key.get(), error) &&
           write_cert(dir / CLIENT_CERT, client.get(), error) &&
           write_cert(dir / CA_CERT, ca.get(), error);
}

// A complete set whose server certificate lacks a name gets a new one from the same CA.
bool extend(const fs::path& dir, const std::vector<std::string>& names, std::string& error) {
    Cert server = read_cert(dir / SERVER_CERT);
    // An unreadable server certificate is handled like one that lacks a name: both go on to a
    // reissue, for which the CA's certificate and key must be readable.
    if (server && names_all(server.get(), names)) {
        return true;
    }
    Cert ca = read_cert(dir / CA_CERT);
    Pkey ca_key = read_key(dir / CA_KEY);
    if (!ca || !ca_key) {
        error = openssl_error(("cannot read the CA in " + dir.string()).c_str());
        return false;
    }
    return issue_server_cert(dir, ca.get(), ca_key.get(), names, error);
}

}  // namespace

Result<void> ensure(const std::string& dir_text, const std::vector<std::string>& server_names) {
    // Names are checked before anything is created, so a bad one leaves no trace on disk.
    for (const auto& name : server_names) {
        if (!is_address(name) && !is_host_name(name)) {
            return Error{0, "not an address or host name for the server certificate: " + name};
        }
    }
    const std::vector<std::string> names = all_server_names(server_names);
    const fs::path dir(dir_text);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return Error{ec.value(), "cannot create " + dir_text + ": " + ec.message()};
    }
    // Two servers started at once on one directory must not mix two CAs.
    const fs::path lock_path = dir / ".generate.lock";
    // The lock belongs to this open descriptor, so the system drops it on close or when the
    // process dies. The file itself stays behind, and its mere presence blocks nobody.
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) {
        return errno_error(errno, "cannot create " + lock_path.string());
    }
    // Blocks while another process holds the lock; a signal that interrupts the wait only starts
    // it again.
    while (::flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string error;
    // The files are looked at only now, after the wait for the lock: a second process then finds
    // the set the first one finished and extends it instead of generating another CA.
    const bool ok = all_present(dir) ? extend(dir, names, error) : generate(dir, names, error);
    ::close(lock_fd);
    if (!ok) {
        return Error{0, std::move(error)};
    }
    return {};
}

// Returns an empty list when the interfaces cannot be read, so a caller cannot tell that from a
// machine without usable addresses.
std::vector<std::string> local_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return out;
    }
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An interface can be listed without an address, so this test must come before the family
        // is read.
        if (a->ifa_addr == nullptr) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        const int family = a->ifa_addr->sa_family;
        if (family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                      sizeof text);
        } else if (family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
                continue;  // needs a scope, which no certificate can name
            }
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        // An address found on two interfaces is listed once, at its first position.
        if (std::find(out.begin(), out.end(), text) == out.end()) {
            out.emplace_back(text);
        }
    }
    freeifaddrs(list);
    return out;
}

}  // namespace dev_certs
