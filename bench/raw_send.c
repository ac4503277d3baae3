/* The raw send that bench/data_path.sh sets beside quillrelay's own
 * delivery: one SMTP transaction to 127.0.0.1:PORT in clear text (EHLO,
 * MAIL, RCPT, DATA), then a message already in its DATA form (dot-stuffed,
 * CR LF line ends, the end-of-data line included) handed to the socket
 * with sendfile(2), the reply to it read, QUIT. Nothing is read, encoded
 * or copied by the process itself: what is left is what the kernel and
 * the loopback sink cost.
 *
 * Usage: raw_send PORT FILE (exit status 0 when the server took the
 * message). */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "smtp_reply.h"

static int fd = -1;
static char reply_text[4096];

static long read_socket(void *source, char *buf, size_t size) {
  return (long)read(*(int *)source, buf, size);
}

static int read_reply(void) {
  return read_smtp_reply(read_socket, &fd, reply_text, sizeof reply_text);
}

static int command(const char *line, int want) {
  size_t size = strlen(line);
  if (write(fd, line, size) != (ssize_t)size) return 0;
  return read_reply() == want;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PORT FILE\n", argv[0]);
    return 2;
  }
  int file = open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (file < 0 || fstat(file, &st) != 0) {
    perror(argv[2]);
    return 1;
  }

  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  /* As quillrelay's own connection: no Nagle delay on the commands. */
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) return 1;
  if (read_reply() != 220) return 1;
  if (!command("EHLO bench.test\r\n", 250)) return 1;
  if (!command("MAIL FROM:<ana@example.com>\r\n", 250)) return 1;
  if (!command("RCPT TO:<bob@example.net>\r\n", 250)) return 1;
  if (!command("DATA\r\n", 354)) return 1;
  off_t offset = 0;
  while (offset < st.st_size) {
    ssize_t n = sendfile(fd, file, &offset, (size_t)(st.st_size - offset));
    if (n <= 0) return 1;
  }
  if (read_reply() != 250) return 1;
  if (!command("QUIT\r\n", 221)) return 1;
  close(fd);
  return 0;
}
