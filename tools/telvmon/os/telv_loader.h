// telvmon.exe binds the sixteen functions of telv.h at run time (telv_loader_windows.cpp): to
// telv.dll in the program's folder, or with --simulate to telv_sim.dll there, so that one program
// serves both. Elsewhere the library is linked in and nothing needs loading.
#pragma once

#include <string>

namespace telvmon {

// Loads `file` from the folder of the running program and binds the sixteen functions to it.
// Returns false with a message naming the file and the system's error.
bool LoadTelvLibrary(const char* file, std::string* error);

}  // namespace telvmon
