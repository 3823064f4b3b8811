/* The floor of the start-up figures: a program that only loads the probe plugin the way
 * Orvane does (dlopen, every symbol bound now, kept local) and exits. Whatever Orvane's own
 * start costs beyond this run is its own libraries, relocations and work.
 *
 *   dlopen_floor PLUGIN          load and exit
 *   dlopen_floor PLUGIN --wait   load, print "loaded", then sleep until a signal ends it, so
 *                                its resident memory can be read from /proc
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: dlopen_floor PLUGIN [--wait]\n", stderr);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "dlopen_floor: %s\n", dlerror());
    return 1;
  }
  if (argc > 2 && strcmp(argv[2], "--wait") == 0) {
    puts("loaded");
    fflush(stdout);
    for (;;) pause();
  }
  return 0;
}
