/*
 * A DLL that uses telv.dll the way a C++ wrapper DLL does: it initialises a chip when asked and
 * releases it from its own DllMain when it is unloaded or the process ends, that is with the
 * loader lock held. The release's result and how long it took go into the environment variable
 * TELV_CONSUMER_RELEASE ("<result> <ms> <process ending 0/1>") and, when TELV_CONSUMER_REPORT
 * names a file, into that file (the environment is gone once the process has ended).
 *
 * When TELV_CONSUMER_DETACH_PAUSE holds a number of milliseconds, DllMain first sets the named
 * event "TelvConsumerDetaching" and pauses that long, holding the loader lock, before it releases:
 * a test can then call the library from another thread while the loader lock is held here.
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "telv.h"

static uint32_t g_chip;

__declspec(dllexport) uint32_t ConsumerStart(uint32_t chip) {
  g_chip = chip;
  return TelvInit(chip);
}

static void Report(uint32_t result, DWORD ms, int ending) {
  char text[64];
  int n = snprintf(text, sizeof text, "%u %lu %d", result, (unsigned long)ms, ending);
  SetEnvironmentVariableA("TELV_CONSUMER_RELEASE", text);
  char path[MAX_PATH];
  if (GetEnvironmentVariableA("TELV_CONSUMER_REPORT", path, sizeof path) == 0) return;
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text, (DWORD)n, &written, NULL);
  CloseHandle(file);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  if (reason == DLL_PROCESS_DETACH && g_chip != 0) {
    char pause[16];
    if (GetEnvironmentVariableA("TELV_CONSUMER_DETACH_PAUSE", pause, sizeof pause) != 0) {
      HANDLE detaching = OpenEventA(EVENT_MODIFY_STATE, FALSE, "TelvConsumerDetaching");
      if (detaching != NULL) {
        SetEvent(detaching);
        CloseHandle(detaching);
      }
      Sleep((DWORD)atoi(pause));
    }
    DWORD start = GetTickCount();
    uint32_t result = TelvDeInit(g_chip);
    Report(result, GetTickCount() - start, reserved != NULL);
    g_chip = 0;
  }
  return TRUE;
}
