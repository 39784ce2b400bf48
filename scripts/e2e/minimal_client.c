/* The smallest client that does what a run does before its first request: connect to the
 * loopback provider and post a chat-completions body. Its start-to-request time is the floor
 * the real program is compared with.
 *
 *   minimal_client PORT BODY_FILE
 *
 * Exits 0 once the whole answer (Content-Length bytes after the headers) has been read. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PORT BODY_FILE\n", argv[0]);
    return 2;
  }
  FILE *f = fopen(argv[2], "rb");
  if (!f) {
    perror("open body");
    return 1;
  }
  static char body[1 << 20];
  size_t body_len = fread(body, 1, sizeof body, f);
  fclose(f);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    perror("socket");
    return 1;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    perror("connect");
    return 1;
  }

  static char request[(1 << 20) + 512];
  int head = snprintf(request, 512,
                      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n"
                      "Authorization: Bearer e2e\r\nContent-Type: application/json\r\n"
                      "Accept: text/event-stream\r\nContent-Length: %zu\r\n\r\n",
                      argv[1], body_len);
  memcpy(request + head, body, body_len);
  if (write_all(fd, request, (size_t)head + body_len) != 0) {
    perror("write");
    return 1;
  }

  /* Read the head, then the announced body. */
  static char answer[1 << 16];
  size_t have = 0;
  long want = -1;
  for (;;) {
    ssize_t r = read(fd, answer + have, sizeof answer - have - 1);
    if (r <= 0) break;
    have += (size_t)r;
    answer[have] = '\0';
    char *end = strstr(answer, "\r\n\r\n");
    if (end == NULL) continue;
    if (want < 0) {
      char *cl = strstr(answer, "Content-Length: ");
      if (cl == NULL || cl > end) break;
      want = atol(cl + 16);
    }
    if ((long)(have - (size_t)(end + 4 - answer)) >= want) {
      close(fd);
      return 0;
    }
  }
  fprintf(stderr, "incomplete answer\n");
  return 1;
}
