/* One SMTP reply read whole, for the benchmarks' small C clients. */
#ifndef QUILLRELAY_BENCH_SMTP_REPLY_H_
#define QUILLRELAY_BENCH_SMTP_REPLY_H_

#include <stdlib.h>
#include <string.h>

/* Reads bytes into `buf` (at most `size`) from `source`: the count read, or
 * 0 or less at the end or on failure (read(2), SSL_read). */
typedef long (*smtp_read_fn)(void *source, char *buf, size_t size);

/* Reads one SMTP reply, every line of it, into `text` (`size` bytes, kept
 * NUL-terminated); its code, or -1. */
static int read_smtp_reply(smtp_read_fn read_some, void *source, char *text, size_t size) {
  size_t have = 0;
  for (;;) {
    if (have + 1 >= size) return -1;
    long n = read_some(source, text + have, size - 1 - have);
    if (n <= 0) return -1;
    have += (size_t)n;
    text[have] = '\0';
    if (have < 2 || text[have - 1] != '\n') continue;
    /* The last line starts where the one before it ends; "250 " ends a
     * reply, "250-" goes on. */
    char *last = text;
    for (char *p = text; p < text + have - 1; p++) {
      if (*p == '\n') last = p + 1;
    }
    if (strlen(last) >= 4 && last[3] == ' ') return atoi(last);
  }
}

#endif /* QUILLRELAY_BENCH_SMTP_REPLY_H_ */
