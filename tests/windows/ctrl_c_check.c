/*
 * ctrl_c_check: proves that Ctrl-C ends a telvmon run cleanly. Starts
 *   telvmon.exe --simulate --watch 0.2          (or the COMMAND given)
 * from its own folder on this program's console, waits until it has shown a reading (200 bytes
 * of output, or the READY text given), sends CTRL_C_EVENT to the console (this program ignores
 * it), and requires telvmon to end within 5 s with exit status 0 (a stopped watch or server,
 * chips released), as SIGINT ends it on Linux. Needs a real console: under Wine, run it on a
 * terminal (scripts/test-windows-dist.sh uses `script`). Prints "ctrl-c: ok" or the reason, and
 * with READY, telvmon's whole output first; exit code 0 only on success.
 *
 * With STOP_FILE, Ctrl-C waits until that file exists (at most 60 s), so that a test can use
 * the running program first (scrape a server).
 *
 *   ctrl_c_check.exe [READY COMMAND [STOP_FILE]]
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

static BOOL WINAPI Ignore(DWORD event) {
  (void)event;
  return TRUE;
}

int main(int argc, char** argv) {
  const char* ready = argc > 2 ? argv[1] : NULL;
  if (GetConsoleWindow() == NULL) AllocConsole();
  SetConsoleCtrlHandler(Ignore, TRUE);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE read_end = NULL, write_end = NULL;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    printf("ctrl-c: CreatePipe failed (%lu)\n", GetLastError());
    return 1;
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA start;
  ZeroMemory(&start, sizeof start);
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdOutput = write_end;
  start.hStdError = write_end;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process;
  char command[1024] = "telvmon.exe --simulate --watch 0.2";
  if (argc > 2) snprintf(command, sizeof command, "%s", argv[2]);
  if (!CreateProcessA(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &start, &process)) {
    printf("ctrl-c: cannot start telvmon.exe (%lu)\n", GetLastError());
    return 1;
  }
  CloseHandle(write_end);
  /* The first reading (or the READY text) shows that telvmon is running. */
  static char seen[65536];
  char buffer[4096];
  DWORD got = 0, total = 0;
  while ((ready != NULL ? strstr(seen, ready) == NULL : total < 200) &&
         ReadFile(read_end, buffer, sizeof buffer, &got, NULL) && got > 0) {
    if (total + got < sizeof seen) memcpy(seen + total, buffer, got);
    total += got;
  }
  if (ready != NULL ? strstr(seen, ready) == NULL : total < 200) {
    printf("ctrl-c: telvmon showed no reading (%lu bytes)\n", total);
    TerminateProcess(process.hProcess, 99);
    return 1;
  }
  if (argc > 3) {
    for (int i = 0; i < 600 && GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES; ++i) {
      DWORD available = 0;
      if (PeekNamedPipe(read_end, NULL, 0, NULL, &available, NULL) && available > 0 &&
          ReadFile(read_end, buffer, available < sizeof buffer ? available : sizeof buffer, &got, NULL) &&
          total + got < sizeof seen) {
        memcpy(seen + total, buffer, got);
        total += got;
      }
      Sleep(100);
    }
  }
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    printf("ctrl-c: GenerateConsoleCtrlEvent failed (%lu)\n", GetLastError());
    TerminateProcess(process.hProcess, 99);
    return 1;
  }
  /* Keep draining the pipe so that telvmon never blocks on a full one. */
  DWORD waited = WAIT_TIMEOUT;
  for (int i = 0; i < 50 && waited == WAIT_TIMEOUT; ++i) {
    DWORD available = 0;
    if (PeekNamedPipe(read_end, NULL, 0, NULL, &available, NULL) && available > 0 &&
        ReadFile(read_end, buffer, available < sizeof buffer ? available : sizeof buffer, &got, NULL) &&
        total + got < sizeof seen) {
      memcpy(seen + total, buffer, got);
      total += got;
    }
    waited = WaitForSingleObject(process.hProcess, 100);
  }
  if (waited != WAIT_OBJECT_0) {
    printf("%sctrl-c: telvmon still runs 5 s after Ctrl-C\n", seen);
    TerminateProcess(process.hProcess, 99);
    return 1;
  }
  /* What telvmon wrote last, up to the end of the pipe. */
  while (ReadFile(read_end, buffer, sizeof buffer, &got, NULL) && got > 0 && total + got < sizeof seen) {
    memcpy(seen + total, buffer, got);
    total += got;
  }
  DWORD code = 99;
  GetExitCodeProcess(process.hProcess, &code);
  if (code != 0) {
    printf("%sctrl-c: telvmon ended with exit status %lu, expected 0\n", seen, code);
    return 1;
  }
  if (ready != NULL) printf("%s", seen);
  printf("ctrl-c: ok\n");
  return 0;
}
