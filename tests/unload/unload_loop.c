/* Loads the library, initialises and releases a chip, and unloads it again, many times over: the
 * last release must leave no thread running the library's code, or the next unload pulls the code
 * from under it. Each round also checks that the library really was unloaded.
 *
 *   unload_loop LIBRARY ROUNDS [--request-from-a-new-thread]
 *   unload_loop LIBRARY --threads COUNT
 *   unload_loop LIBRARY --threads-ending-at-unload ROUNDS
 *
 * With --request-from-a-new-thread each round also makes one request (a limit read) from a thread
 * started for it, and with --threads one load sees COUNT short threads make one request each. In
 * both the heap in use may grow by less than 64 KiB from the first round (or thread) to the last:
 * what the library keeps per thread must go when the thread ends, and everything at unload. The
 * rounds are run twice, first with threads that make no request: what the loader and the thread
 * machinery keep per round (under AddressSanitizer about 68 bytes) is not the library's, and
 * only the growth beyond that pass counts.
 */
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint32_t (*LifetimeFn)(uint32_t);
typedef uint32_t (*LimitGetFn)(uint32_t, uint32_t, uint8_t*);

static const size_t kHeapBound = 64 * 1024;

/* Under a sanitizer its own allocator counts; otherwise glibc's. */
size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));
static size_t HeapInUse(void) {
  if (__sanitizer_get_current_allocated_bytes != NULL)
    return __sanitizer_get_current_allocated_bytes();
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct Library {
  void* handle;
  LifetimeFn init;
  LifetimeFn deinit;
  LimitGetFn limit_get;
};

static int Load(const char* path, long round, struct Library* lib) {
  lib->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib->handle == NULL) {
    fprintf(stderr, "round %ld: dlopen: %s\n", round, dlerror());
    return 0;
  }
  lib->init = (LifetimeFn)dlsym(lib->handle, "TelvInit");
  lib->deinit = (LifetimeFn)dlsym(lib->handle, "TelvDeInit");
  lib->limit_get = (LimitGetFn)dlsym(lib->handle, "TelvFanLimitGet");
  if (lib->init == NULL || lib->deinit == NULL || lib->limit_get == NULL) {
    fprintf(stderr, "round %ld: the functions are not exported\n", round);
    return 0;
  }
  return 1;
}

static int Unload(const char* path, long round, struct Library* lib) {
  if (dlclose(lib->handle) != 0) {
    fprintf(stderr, "round %ld: dlclose: %s\n", round, dlerror());
    return 0;
  }
  if (dlopen(path, RTLD_NOW | RTLD_NOLOAD) != NULL) {
    fprintf(stderr, "round %ld: the library stayed loaded after dlclose\n", round);
    return 0;
  }
  return 1;
}

struct Request {
  LimitGetFn limit_get;  /* null: the thread makes no request */
  uint32_t chip;
  uint32_t result;
};
static void* RequestThread(void* arg) {
  struct Request* request = arg;
  uint8_t limit = 0;
  request->result = request->limit_get != NULL ? request->limit_get(request->chip, 0, &limit) : 0;
  return NULL;
}
/* One request from a new thread (none when `request` is 0), which has ended when this returns. */
static int RequestFromNewThread(struct Library* lib, uint32_t chip, long round, int request_made) {
  struct Request request = {request_made ? lib->limit_get : NULL, chip, 0xFFFFFFFFu};
  pthread_t thread;
  if (pthread_create(&thread, NULL, RequestThread, &request) != 0 ||
      pthread_join(thread, NULL) != 0) {
    fprintf(stderr, "round %ld: no thread\n", round);
    return 0;
  }
  if (request.result != 0) {
    fprintf(stderr, "round %ld: the request from a new thread returned %u\n", round,
            request.result);
    return 0;
  }
  return 1;
}

static size_t Grown(size_t first) {
  const size_t last = HeapInUse();
  return last > first ? last - first : 0;
}

static int WithinBound(size_t grown, const char* what) {
  printf("unload_loop: heap in use grew by %zu bytes over %s\n", grown, what);
  if (grown >= kHeapBound) {
    fprintf(stderr, "unload_loop: %s left %zu bytes of heap behind (bound %zu)\n", what, grown,
            kHeapBound);
    return 0;
  }
  return 1;
}

/* ROUNDS rounds; `thread` 0: none, 1: a new thread that makes no request, 2: one that makes one.
   *grown receives the heap's growth from the first round to the last. */
static int Rounds(const char* path, long rounds, int thread, size_t* grown) {
  size_t first = 0;
  for (long round = 0; round < rounds; ++round) {
    struct Library lib;
    if (!Load(path, round, &lib)) return 0;
    const uint32_t chip = 0x2C + (uint32_t)(round & 3);
    const uint32_t rc = lib.init(chip);
    if (rc != 0) {
      fprintf(stderr, "round %ld: TelvInit returned %u\n", round, rc);
      return 0;
    }
    if (thread != 0 && !RequestFromNewThread(&lib, chip, round, thread == 2)) return 0;
    if (lib.deinit(chip) == 0) {
      fprintf(stderr, "round %ld: the last TelvDeInit reported a failed close\n", round);
      return 0;
    }
    if (!Unload(path, round, &lib)) return 0;
    if (round == 0) first = HeapInUse();
  }
  *grown = Grown(first);
  return 1;
}

static int AllRounds(const char* path, long rounds, int thread_request) {
  size_t grown = 0;
  if (!thread_request) {
    if (!Rounds(path, rounds, 0, &grown)) return 1;
    printf("unload_loop: %ld rounds of load, TelvInit, TelvDeInit, unload\n", rounds);
    return 0;
  }
  size_t control = 0;
  if (!Rounds(path, rounds, 1, &control) || !Rounds(path, rounds, 2, &grown)) return 1;
  printf("unload_loop: heap growth with threads that make no request: %zu bytes\n", control);
  if (!WithinBound(grown > control ? grown - control : 0, "the rounds after the first, beyond that"))
    return 1;
  printf("unload_loop: %ld rounds of load, TelvInit, a request from a new thread, TelvDeInit, "
         "unload\n", rounds);
  return 0;
}

static int Threads(const char* path, long count) {
  struct Library lib;
  if (!Load(path, 0, &lib)) return 1;
  if (lib.init(0x2C) != 0) {
    fprintf(stderr, "TelvInit failed\n");
    return 1;
  }
  size_t first = 0;
  for (long n = 0; n < count; ++n) {
    if (!RequestFromNewThread(&lib, 0x2C, n, 1)) return 1;
    if (n == 0) first = HeapInUse();
  }
  if (!WithinBound(Grown(first), "the threads after the first")) return 1;
  if (lib.deinit(0x2C) == 0) return 1;
  if (!Unload(path, 0, &lib)) return 1;
  printf("unload_loop: %ld threads made one request each in one load\n", count);
  return 0;
}

/* Threads that end while the library is being unloaded: each round starts four threads that make
   a request (so the library keeps a record for each) and then wait; the main thread releases the
   chip, lets them end and unloads at once, so that their records are freed by their ends and by
   the unload side by side. Each record must be freed once (a sanitizer or the C library's heap
   checks catch a second free), and no end may run the library's code after the unload. */
enum { kEndingThreads = 4 };
struct Ending {
  LimitGetFn limit_get;
  volatile int* go;
  uint32_t result;
};
static void* EndingThread(void* arg) {
  struct Ending* ending = arg;
  uint8_t limit = 0;
  __atomic_store_n(&ending->result, ending->limit_get(0x2C, 0, &limit), __ATOMIC_RELEASE);
  while (!__atomic_load_n(ending->go, __ATOMIC_ACQUIRE)) sched_yield();
  return NULL;
}
static int EndingDuringUnload(const char* path, long rounds) {
  for (long round = 0; round < rounds; ++round) {
    struct Library lib;
    if (!Load(path, round, &lib)) return 1;
    if (lib.init(0x2C) != 0) {
      fprintf(stderr, "round %ld: TelvInit failed\n", round);
      return 1;
    }
    volatile int go = 0;
    struct Ending endings[kEndingThreads];
    pthread_t threads[kEndingThreads];
    for (int t = 0; t < kEndingThreads; ++t) {
      endings[t] = (struct Ending){lib.limit_get, &go, 0xFFFFFFFFu};
      if (pthread_create(&threads[t], NULL, EndingThread, &endings[t]) != 0) return 1;
    }
    /* Every thread has made its request before the release. */
    for (int t = 0; t < kEndingThreads; ++t)
      while (__atomic_load_n(&endings[t].result, __ATOMIC_ACQUIRE) == 0xFFFFFFFFu) sched_yield();
    if (lib.deinit(0x2C) == 0) return 1;
    __atomic_store_n(&go, 1, __ATOMIC_RELEASE);
    if (!Unload(path, round, &lib)) return 1;
    for (int t = 0; t < kEndingThreads; ++t) {
      pthread_join(threads[t], NULL);
      if (endings[t].result != 0) {
        fprintf(stderr, "round %ld: a request returned %u\n", round, endings[t].result);
        return 1;
      }
    }
  }
  printf("unload_loop: %ld unloads with %d threads ending meanwhile\n", rounds, kEndingThreads);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[2], "--threads-ending-at-unload") == 0)
    return EndingDuringUnload(argv[1], strtol(argv[3], NULL, 10));
  if (argc == 4 && strcmp(argv[2], "--threads") == 0)
    return Threads(argv[1], strtol(argv[3], NULL, 10));
  if (argc == 3 || (argc == 4 && strcmp(argv[3], "--request-from-a-new-thread") == 0))
    return AllRounds(argv[1], strtol(argv[2], NULL, 10), argc == 4);
  fprintf(stderr,
          "usage: unload_loop LIBRARY ROUNDS [--request-from-a-new-thread]\n"
          "       unload_loop LIBRARY --threads COUNT\n"
          "       unload_loop LIBRARY --threads-ending-at-unload ROUNDS\n");
  return 2;
}
