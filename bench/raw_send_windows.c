/* The raw send of bench/raw_send.c for Windows, to run under Wine beside
 * quillrelay.exe (bench/wine_data_path.sh): one SMTP transaction to
 * 127.0.0.1:PORT in clear text, then a message already in its DATA form
 * handed to the socket, the reply to it read, QUIT. How the message goes
 * is chosen, so that each way a Windows program can send a file is timed
 * on its own:
 *   BLOCK 0    TransmitFile, the system sending the file itself;
 *   BLOCK > 0  ReadFile of BLOCK bytes and send of the same, in turn.
 * SNDBUF, when above 0, sets the socket's send buffer (SO_SNDBUF) first.
 *
 * Usage: raw_send_windows PORT FILE BLOCK SNDBUF (exit status 0 when the
 * server took the message). */
#include <mswsock.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <winsock2.h>

#include "smtp_reply.h"

static SOCKET sock = INVALID_SOCKET;
static char reply_text[4096];

static long read_socket(void *source, char *buf, size_t size) {
  return (long)recv(*(SOCKET *)source, buf, (int)size, 0);
}

static int read_reply(void) {
  return read_smtp_reply(read_socket, &sock, reply_text, sizeof reply_text);
}

static int send_all(const char *data, size_t size) {
  while (size > 0) {
    int n = send(sock, data, size > 0x40000000 ? 0x40000000 : (int)size, 0);
    if (n <= 0) return 0;
    data += n;
    size -= (size_t)n;
  }
  return 1;
}

static int command(const char *line, int want) {
  return send_all(line, strlen(line)) && read_reply() == want;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s PORT FILE BLOCK SNDBUF\n", argv[0]);
    return 2;
  }
  const long block = atol(argv[3]);
  const int sndbuf = atoi(argv[4]);
  HANDLE file = CreateFileA(argv[2], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "%s: cannot open (%lu)\n", argv[2], GetLastError());
    return 1;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) return 1;
  BOOL one = TRUE;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
  if (sndbuf > 0) setsockopt(sock, SOL_SOCKET, SO_SNDBUF, (const char *)&sndbuf, sizeof sndbuf);
  if (connect(sock, (struct sockaddr *)&addr, sizeof addr) != 0) return 1;
  if (read_reply() != 220) return 1;
  if (!command("EHLO bench.test\r\n", 250)) return 1;
  if (!command("MAIL FROM:<ana@example.com>\r\n", 250)) return 1;
  if (!command("RCPT TO:<bob@example.net>\r\n", 250)) return 1;
  if (!command("DATA\r\n", 354)) return 1;
  if (block == 0) {
    /* One call for the whole file: TransmitFile takes at most 2^31 - 2
     * bytes a call, more than any message here. */
    if (!TransmitFile(sock, file, 0, 0, NULL, NULL, TF_USE_DEFAULT_WORKER)) {
      fprintf(stderr, "TransmitFile failed (%d)\n", WSAGetLastError());
      return 1;
    }
  } else {
    char *buf = malloc((size_t)block);
    if (buf == NULL) return 1;
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file, buf, (DWORD)block, &got, NULL)) return 1;
      if (got == 0) break;
      if (!send_all(buf, got)) return 1;
    }
    free(buf);
  }
  if (read_reply() != 250) return 1;
  if (!command("QUIT\r\n", 221)) return 1;
  closesocket(sock);
  CloseHandle(file);
  return 0;
}
