/* The least an OpenSSL 3 client does for one STARTTLS session, for
 * bench/startup.sh to set beside quillrelay's own STARTTLS run: connect to
 * 127.0.0.1:PORT, EHLO, STARTTLS, a verified handshake (SNI and name check
 * for "localhost", issuers from SSL_CERT_DIR or OpenSSL's default
 * directory), EHLO again, QUIT. No message, no log, no name resolution, no
 * second thread, and OpenSSL's exit-time clean-up skipped as quillrelay
 * skips it: what is left is the library's own cost.
 *
 * Usage: openssl_starttls_floor PORT (exit status 0 when the session went
 * through). */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "smtp_reply.h"

static int fd = -1;
static char reply_text[4096];

static long read_socket(void *source, char *buf, size_t size) {
  return (long)read(*(int *)source, buf, size);
}

static long read_tls(void *source, char *buf, size_t size) {
  return SSL_read((SSL *)source, buf, (int)size);
}

/* Reads one SMTP reply, in clear text or through `ssl`; its code, or -1. */
static int read_reply(SSL *ssl) {
  if (ssl != NULL) return read_smtp_reply(read_tls, ssl, reply_text, sizeof reply_text);
  return read_smtp_reply(read_socket, &fd, reply_text, sizeof reply_text);
}

static int say(SSL *ssl, const char *command) {
  size_t size = strlen(command);
  if (ssl != NULL) return SSL_write(ssl, command, (int)size) == (int)size;
  return write(fd, command, size) == (ssize_t)size;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, NULL) != 1) return 1;

  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) return 1;
  if (read_reply(NULL) != 220) return 1;
  if (!say(NULL, "EHLO localhost\r\n") || read_reply(NULL) != 250) return 1;
  if (!say(NULL, "STARTTLS\r\n") || read_reply(NULL) != 220) return 1;

  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == NULL) return 1;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  const char *dir = getenv("SSL_CERT_DIR");
  if (SSL_CTX_load_verify_locations(ctx, NULL, dir != NULL ? dir : X509_get_default_cert_dir()) !=
      1) {
    return 1;
  }
  SSL *ssl = SSL_new(ctx);
  if (ssl == NULL || SSL_set_tlsext_host_name(ssl, "localhost") != 1 ||
      SSL_set1_host(ssl, "localhost") != 1 || SSL_set_fd(ssl, fd) != 1) {
    return 1;
  }
  if (SSL_connect(ssl) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  if (!say(ssl, "EHLO localhost\r\n") || read_reply(ssl) != 250) return 1;
  if (!say(ssl, "QUIT\r\n") || read_reply(ssl) != 221) return 1;
  (void)SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return 0;
}
