/* authwrite ATTRIBUTES FILE VARIABLE: one write(2) of the 4-byte attributes
 * (e.g. 0x27, NV|BS|RT|TIME_BASED_AUTHENTICATED_WRITE_ACCESS; 0x67 appends)
 * followed by the bytes of FILE (an .auth file) to VARIABLE, a file of
 * efivarfs, as efi-updatevar -f does.  Prints "ok", or the errno's name and
 * number when the write is refused (exit status 1). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: authwrite ATTRIBUTES FILE VARIABLE\n");
    return 2;
  }
  static unsigned char buf[4 + 65536];
  uint32_t attributes = (uint32_t)strtoul(argv[1], NULL, 0);
  memcpy(buf, &attributes, 4);
  FILE *in = fopen(argv[2], "rb");
  if (!in) {
    perror(argv[2]);
    return 2;
  }
  size_t n = fread(buf + 4, 1, sizeof buf - 4, in);
  fclose(in);
  int fd = open(argv[3], O_WRONLY | O_CREAT, 0644);
  if (fd < 0) {
    printf("%s (%d) at open\n", strerrorname_np(errno), errno);
    return 1;
  }
  ssize_t w = write(fd, buf, 4 + n);
  int e = errno;
  close(fd);
  if (w != (ssize_t)(4 + n)) {
    printf("%s (%d)\n", w < 0 ? strerrorname_np(e) : "short write", w < 0 ? e : 0);
    return 1;
  }
  printf("ok\n");
  return 0;
}
