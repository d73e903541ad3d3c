/* A host that loads and unloads a plug-in which uses telv (plugin.c), each time in a fresh
 * process in which no thread has ended yet: there the first end of a thread may need the loader,
 * which dlclose holds while the plug-in's destructor releases its chip. dlclose must return
 * within 5 s (a hang ends the process by SIGALRM).
 *
 *   plugin_host PLUGIN ROUNDS       runs ROUNDS fresh processes of plugin_host --round PLUGIN
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef uint32_t (*ResultFn)(void);

static int Round(const char* plugin) {
  void* handle = dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  ResultFn result = (ResultFn)dlsym(handle, "plugin_init_result");
  if (result == NULL || result() != 0) {
    fprintf(stderr, "the plug-in's TelvInit failed (%u)\n", result == NULL ? 0u : result());
    return 1;
  }
  struct timespec pause = {0, 50 * 1000 * 1000};  /* the sampler is in its first pause */
  nanosleep(&pause, NULL);
  alarm(5);
  if (dlclose(handle) != 0) {
    fprintf(stderr, "dlclose: %s\n", dlerror());
    return 1;
  }
  alarm(0);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--round") == 0) return Round(argv[2]);
  if (argc != 3) {
    fprintf(stderr, "usage: plugin_host PLUGIN ROUNDS\n");
    return 2;
  }
  const long rounds = strtol(argv[2], NULL, 10);
  for (long round = 0; round < rounds; ++round) {
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      execl("/proc/self/exe", argv[0], "--round", argv[1], (char*)NULL);
      _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 1;
    if (WIFSIGNALED(status)) {
      fprintf(stderr, "round %ld: ended by signal %d%s\n", round, WTERMSIG(status),
              WTERMSIG(status) == SIGALRM ? " (dlclose did not return within 5 s)" : "");
      return 1;
    }
    if (WEXITSTATUS(status) != 0) {
      fprintf(stderr, "round %ld: exit %d\n", round, WEXITSTATUS(status));
      return 1;
    }
  }
  printf("plugin_host: %ld fresh processes loaded and unloaded the plug-in\n", rounds);
  return 0;
}
