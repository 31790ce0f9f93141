// The service's TLS key and self-signed server certificate: made once, kept
// owner-only in the data folder and reused at every start, so that a client
// that remembers the printer's certificate sees the same one after a restart.
#pragma once
#include <string>
#include <vector>
#include <openssl/types.h>

namespace pressbridge {
namespace certificate {

// Files in the kept folder.
extern const char* const certificateFile;  // "tls-certificate.pem"
extern const char* const keyFile;          // "tls-key.pem"

// Seconds a certificate is valid, and how near its end it is made again.
constexpr long lifetime = 315360000L;  // 3650 days
constexpr long renewBefore = 30L * 24 * 3600;

// The names the certificate is made for: the host's name and name.local.
std::vector<std::string> namesOf(const std::string& hostName);

// A new RSA key and a certificate for the names; false when any step fails
// (nothing is given then). Any thread.
bool make(const std::vector<std::string>& names, X509*& madeCertificate, EVP_PKEY*& madeKey);

// Whether a kept certificate and key still serve: they belong together, the
// certificate is not near its end and names every one of `names`.
bool stillServes(X509* kept, EVP_PKEY* key, const std::vector<std::string>& names);

// The kept pair from `folder` when it still serves, else a new one, written
// there (owner-only) before it is given. An empty folder keeps nothing. A
// pair that cannot be written is still given, for this run. Any thread.
bool loadOrMake(const std::string& folder, const std::string& hostName, X509*& madeCertificate, EVP_PKEY*& madeKey);

}  // namespace certificate
}  // namespace pressbridge
