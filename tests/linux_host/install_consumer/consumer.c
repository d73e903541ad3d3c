/* Calls the library as an application does: chip 0x30 is refused before anything is opened, and
 * a chip never sampled has no reading (1117, the byte left alone). */
#include <stdio.h>
#include <telv.h>

int main(void) {
  uint8_t temp = 0x55;
  uint32_t rc = TelvInit(0x30);
  if (rc != TELV_ERROR_INVALID_PARAMETER) return 1;
  rc = TelvTempGet(0x2C, &temp);
  if (rc != TELV_ERROR_IO_DEVICE || temp != 0x55) return 1;
  puts("consumer: ok");
  return 0;
}
