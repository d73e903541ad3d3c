/* A plug-in as a host program loads one: it initialises a chip when it is loaded and releases it
 * from its own destructor when it is unloaded, that is while dlclose holds the loader's lock.
 * plugin_init_result tells the host what TelvInit returned. */
#include <stdint.h>

#include "telv.h"

static uint32_t init_result = 0xFFFFFFFFu;

__attribute__((constructor)) static void PluginStart(void) { init_result = TelvInit(0x2C); }

__attribute__((destructor)) static void PluginStop(void) {
  if (init_result == 0) TelvDeInit(0x2C);
}

__attribute__((visibility("default"))) uint32_t plugin_init_result(void) { return init_result; }
