// The first flight of a real TLS client (its ClientHello), as OpenSSL
// writes it: the bytes a peer sends that cost the service a handshake.
#pragma once
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace tlstest {

inline std::string clientHello() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* session = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(session, in, out);
  SSL_connect(session);  // wants to read the server's answer
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(length));
  SSL_free(session);
  SSL_CTX_free(context);
  ERR_clear_error();
  return hello;
}

}  // namespace tlstest
