/* A library whose loading holds the dynamic loader until the test lets it go: its constructor
   writes one byte to the first descriptor named by PEL_HELD_LIBRARY_FDS ("<entered> <release>")
   and waits for one byte on the second, 30 seconds at most. held_library_released() then says
   whether the byte came (1) or the wait ran out (0). */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int released = 0;

__attribute__((constructor)) static void hold(void) {
  const char* fds = getenv("PEL_HELD_LIBRARY_FDS");
  int entered = -1, release = -1;
  if (!fds || sscanf(fds, "%d %d", &entered, &release) != 2) return;
  char byte = 1;
  if (write(entered, &byte, 1) != 1) return;
  struct pollfd wait = {release, POLLIN, 0};
  if (poll(&wait, 1, 30000) == 1 && read(release, &byte, 1) == 1) released = 1;
}

int held_library_released(void) { return released; }
