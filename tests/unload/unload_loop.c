/* Loads the library, initialises and releases a chip, and unloads it again, many times over: the
 * last release must leave no thread running the library's code, or the next unload pulls the code
 * from under it. Each round also checks that the library really was unloaded.
 *
 *   unload_loop LIBRARY ROUNDS
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef uint32_t (*LifetimeFn)(uint32_t);

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: unload_loop LIBRARY ROUNDS\n");
    return 2;
  }
  const char* library = argv[1];
  const long rounds = strtol(argv[2], NULL, 10);
  for (long round = 0; round < rounds; ++round) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) {
      fprintf(stderr, "round %ld: dlopen: %s\n", round, dlerror());
      return 1;
    }
    LifetimeFn init = (LifetimeFn)dlsym(handle, "TelvInit");
    LifetimeFn deinit = (LifetimeFn)dlsym(handle, "TelvDeInit");
    if (init == NULL || deinit == NULL) {
      fprintf(stderr, "round %ld: the lifetime functions are not exported\n", round);
      return 1;
    }
    const uint32_t rc = init(0x2C + (uint32_t)(round & 3));
    if (rc != 0) {
      fprintf(stderr, "round %ld: TelvInit returned %u\n", round, rc);
      return 1;
    }
    if (deinit(0x2C + (uint32_t)(round & 3)) == 0) {
      fprintf(stderr, "round %ld: the last TelvDeInit reported a failed close\n", round);
      return 1;
    }
    if (dlclose(handle) != 0) {
      fprintf(stderr, "round %ld: dlclose: %s\n", round, dlerror());
      return 1;
    }
    if (dlopen(library, RTLD_NOW | RTLD_NOLOAD) != NULL) {
      fprintf(stderr, "round %ld: the library stayed loaded after dlclose\n", round);
      return 1;
    }
  }
  printf("unload_loop: %ld rounds of load, TelvInit, TelvDeInit, unload\n", rounds);
  return 0;
}
