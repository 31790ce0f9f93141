// The kept TLS key and server certificate.
#include "core/certificate.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include "core/log.h"

namespace pressbridge {
namespace certificate {

const char* const certificateFile = "tls-certificate.pem";
const char* const keyFile = "tls-key.pem";

namespace {

constexpr int rsaBits = 2048;
// One bit short of 16 bytes: the encoded integer's sign bit stays clear, so the serial is positive
// and needs no padding byte.
constexpr int serialBits = 127;

// Gives the caller a key to free, or null when any step fails. The set1 call copies the exponent,
// so it is freed here on every path.
EVP_PKEY* makeKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  BIGNUM* exponent = BN_new();
  if (context != nullptr && exponent != nullptr && BN_set_word(exponent, RSA_F4) == 1 &&
      EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(context, rsaBits) == 1 &&
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context, exponent) == 1) {
    if (EVP_PKEY_keygen(context, &key) != 1) key = nullptr;
  }
  BN_free(exponent);
  EVP_PKEY_CTX_free(context);
  return key;
}

// The certificate is passed as both issuer and subject because it signs itself. Key identifiers
// are therefore computed from its own contents: the public key must be set before "hash", and the
// subject identifier added before "keyid:always" can refer to it. X509_add_ext stores a copy, so
// the local extension is freed either way.
bool addExtension(X509* x509, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(x509, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// Clients tell certificates of one issuer name apart by their serial: a
// random one, never 0.
bool setRandomSerial(X509* x509) {
  BIGNUM* number = BN_new();
  bool set = false;
  // BN_RAND_TOP_ONE sets the highest of the 127 bits, so the number is at least 2^126 and cannot
  // be zero.
  if (number != nullptr && BN_rand(number, serialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1)
    set = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x509)) != nullptr;
  BN_free(number);
  return set;
}

// Written beside, then renamed over: a reader finds the old file or the new
// one whole. Owner-only from its creation.
bool writeKept(const std::string& path, bool (*write)(BIO*, void*), void* what) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // BIO_NOCLOSE leaves the descriptor open after BIO_free, since it still has to be synced and
  // closed below.
  BIO* bio = BIO_new_fd(fd, BIO_NOCLOSE);
  bool written = bio != nullptr && write(bio, what) && BIO_flush(bio) == 1;
  BIO_free(bio);
  // Synced before the rename, or a crash could leave the final name pointing at contents that
  // never reached the disk.
  written = written && ::fsync(fd) == 0;
  // close() stands first so that it runs even when writing already failed; its own error counts as
  // a failed write.
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool writeCertificate(BIO* bio, void* what) { return PEM_write_bio_X509(bio, static_cast<X509*>(what)) == 1; }

bool writeKey(BIO* bio, void* what) {
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(what), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

// A kept file is trusted only when it is ours and nobody else may write it
// (the key: nor read it).
BIO* openKept(const std::string& path, bool secret) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  // Permission bits that rule a file out. Mode 0644 passes for the certificate (0644 & 022 is 0)
  // but not for the key (0644 & 077 is 044); 0600 passes for both.
  const mode_t forbidden = secret ? 077 : 022;
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // afterwards.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & forbidden) != 0 || status.st_size > 64 * 1024) {
    ::close(fd);
    return nullptr;
  }
  // From here the BIO owns the descriptor and BIO_free closes it; only a failed BIO_new_fd leaves
  // that to us.
  BIO* bio = BIO_new_fd(fd, BIO_CLOSE);
  if (bio == nullptr) ::close(fd);
  return bio;
}

// Gives both objects, owned by the caller, or neither: if one file is missing, refused or
// unreadable, the other's object is freed and both pointers are null.
bool load(const std::string& folder, X509*& kept, EVP_PKEY*& key) {
  BIO* certificateBio = openKept(folder + "/" + certificateFile, false);
  BIO* keyBio = openKept(folder + "/" + keyFile, true);
  kept = certificateBio != nullptr ? PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr) : nullptr;
  key = keyBio != nullptr ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(certificateBio);
  BIO_free(keyBio);
  // Errors left in the thread's OpenSSL queue could be taken for the failure of a later, unrelated
  // TLS call.
  ERR_clear_error();
  if (kept != nullptr && key != nullptr) return true;
  X509_free(kept);
  EVP_PKEY_free(key);
  kept = nullptr;
  key = nullptr;
  return false;
}

bool names(X509* x509, const std::string& name) {
  return X509_check_host(x509, name.c_str(), name.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) == 1;
}

}  // namespace

// "printer.example.com" gives itself and "printer.local"; "Printer.LOCAL" gives only itself; an
// empty name gives "localhost" and "localhost.local".
std::vector<std::string> namesOf(const std::string& hostName) {
  std::vector<std::string> result;
  const std::string name = hostName.empty() ? std::string("localhost") : hostName;
  result.push_back(name);
  const std::string suffix = ".local";
  // The size test comes first because the pointer arithmetic after it would start before the text
  // of a shorter name.
  const bool local = name.size() > suffix.size() &&
                     strcasecmp(name.c_str() + name.size() - suffix.size(), suffix.c_str()) == 0;
  if (!local) result.push_back(name.substr(0, name.find('.')) + suffix);
  return result;
}

// Builds the certificate in a fixed order: public key, names, extensions, and the signature last,
// because it covers all the rest. The out parameters are assigned only on success, and the caller
// then owns both objects.
bool make(const std::vector<std::string>& forNames, X509*& madeCertificate, EVP_PKEY*& madeKey) {
  EVP_PKEY* key = makeKey();
  if (key == nullptr) {
    ERR_clear_error();
    return false;
  }
  std::string alternatives;
  // Two names become "DNS:printer,DNS:printer.local", the list form the extension parser takes.
  for (const std::string& name : forNames) alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + name;
  X509* x509 = X509_new();
  bool made = false;
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  if (x509 != nullptr && X509_set_version(x509, 2) == 1 && setRandomSerial(x509) &&
      X509_gmtime_adj(X509_getm_notBefore(x509), 0) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(x509), lifetime) != nullptr && X509_set_pubkey(x509, key) == 1) {
    // The subject is the same fixed text for every host; the host names go into the subject
    // alternative names. Using it as issuer too makes the certificate self-issued.
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("OpenSSL Group"), -1,
                               -1, 0);
    X509_set_issuer_name(x509, name);
    // A server certificate: clients that check its purpose (openssl verify
    // -purpose sslserver, GnuTLS) take nothing else.
    made = addExtension(x509, NID_basic_constraints, "critical,CA:FALSE") &&
           addExtension(x509, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
           addExtension(x509, NID_ext_key_usage, "serverAuth") &&
           addExtension(x509, NID_subject_key_identifier, "hash") &&
           addExtension(x509, NID_authority_key_identifier, "keyid:always") &&
           (alternatives.empty() || addExtension(x509, NID_subject_alt_name, alternatives)) &&
           X509_sign(x509, key, EVP_sha256()) > 0;
  }
  if (!made) {
    ERR_clear_error();
    X509_free(x509);
    EVP_PKEY_free(key);
    return false;
  }
  madeCertificate = x509;
  madeKey = key;
  return true;
}

bool stillServes(X509* kept, EVP_PKEY* key, const std::vector<std::string>& forNames) {
  // The two files are replaced one after the other, so a stop in between leaves a new key beside
  // the old certificate. This test rejects such a pair.
  if (kept == nullptr || key == nullptr || X509_check_private_key(kept, key) != 1) {
    ERR_clear_error();
    return false;
  }
  time_t soon = std::time(nullptr) + renewBefore;
  // With 3650 days of validity and a 30-day margin, renewal starts about day 3620. X509_cmp_time
  // returns 0 on error, so an unreadable end date also counts as expired.
  if (X509_cmp_time(X509_get0_notAfter(kept), &soon) <= 0) return false;
  if (X509_check_purpose(kept, X509_PURPOSE_SSL_SERVER, 0) != 1) return false;
  // A changed host name fails here, which leads loadOrMake to make a new pair.
  for (const std::string& name : forNames)
    if (!names(kept, name)) return false;
  return true;
}

bool loadOrMake(const std::string& folder, const std::string& hostName, X509*& madeCertificate,
                EVP_PKEY*& madeKey) {
  static const char* const function = "pressbridge::certificate::loadOrMake";
  const std::vector<std::string> forNames = namesOf(hostName);
  if (!folder.empty()) {
    X509* kept = nullptr;
    EVP_PKEY* key = nullptr;
    if (load(folder, kept, key)) {
      if (stillServes(kept, key, forNames)) {
        madeCertificate = kept;
        madeKey = key;
        return true;
      }
      PB_LOG(log::info, function, "the kept TLS certificate is near its end or names another host: making a new one");
      X509_free(kept);
      EVP_PKEY_free(key);
    }
  }
  X509* x509 = nullptr;
  EVP_PKEY* key = nullptr;
  if (!make(forNames, x509, key)) return false;
  if (!folder.empty()) {
    // The key first: a certificate without its key is never kept.
    const std::string keyPath = folder + "/" + keyFile;
    const std::string certificatePath = folder + "/" + certificateFile;
    // When the key cannot be written the certificate write is skipped, so a kept certificate is
    // not replaced by one whose key is not on disk.
    if (!writeKept(keyPath, writeKey, key) || !writeKept(certificatePath, writeCertificate, x509)) {
      PB_LOG(log::warning, function, "unable to keep the TLS certificate in %s: %d", folder.c_str(), errno);
      ERR_clear_error();
    }
  }
  // As with a kept pair, the caller now owns both objects and must free them.
  madeCertificate = x509;
  madeKey = key;
  return true;
}

}  // namespace certificate
}  // namespace pressbridge
