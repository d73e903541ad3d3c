/*
 * Runs one monitoring session. RunMonitor opens each requested chip and stops with a single
 * DeviceErrorLine when every chip failed on the device. Otherwise it waits for the first sample
 * and renders one frame of all chips per pass, as JSON or text, until the pass is the last one or
 * the wait reports a stop. Only chips whose TelvInit succeeded are released at the end.
 */
#include "monitor.h"

#include <string>

#include "adapters.h"
#include "diagnose.h"
#include "render.h"
#include "result_text.h"
#include "simulate.h"
#include "snapshot.h"
#include "telv.h"

namespace telvmon {
namespace {

// Put at the front of each --watch frame on a terminal so that the frame redraws in place.
constexpr char kClearScreen[] = "\x1b[H\x1b[2J";

std::string AdapterName(bool simulate) {
  return simulate ? "simulated SMBus host (--simulate)" : "SMBus adapter " + AdapterInUse();
}

}  // namespace

bool IsDeviceError(uint32_t code) {
  return code != TELV_OK && code != TELV_ERROR_INVALID_PARAMETER &&
         code != TELV_ERROR_IO_DEVICE && code != TELV_ERROR_GEN_FAILURE;
}

void DeviceErrorLine(uint32_t code, bool simulate, FILE* err) {
  if (simulate) {
    std::fprintf(err, "telvmon: the simulated SMBus host cannot be opened: %s (%u)\n",
                 ResultText(code), code);
    return;
  }
  const std::string adapter = AdapterInUse();
  // Code 2 is worded as a missing adapter node, unless the adapter choice itself was refused,
  // which ExplainAdapterRefusal then explains instead.
  if (code == 2 && ExplainAdapterRefusal(err)) {
    std::fputs("  `telvmon adapters` lists the adapters; --adapter chooses one\n", err);
  } else if (code == 2) {
    std::fprintf(err,
                 "telvmon: %s does not exist (no SMBus adapter, or i2c-dev not loaded); "
                 "`telvmon adapters` lists them; 'telvmon --simulate' shows a demo\n",
                 adapter.c_str());
  } else if (code == 5) {
    std::fprintf(err, "telvmon: no permission to open %s; run as root or join its group\n",
                 adapter.c_str());
  } else {
    std::fprintf(err, "telvmon: cannot open %s: %s (%u)\n", adapter.c_str(), ResultText(code),
                 code);
  }
}

int RunMonitor(const Options& options, WaitFunction wait, bool terminal, FILE* out, FILE* err) {
  uint32_t init[kMaxChips] = {};
  bool active[kMaxChips] = {};
  bool any_device_error = false;
  // Starts true, so a single chip that opened or failed at chip level clears it; the run stops
  // here only when every chip failed on the device.
  bool all_device_errors = true;
  for (int c = 0; c < options.chip_count; ++c) {
    init[c] = TelvInit(options.chips[c]);
    active[c] = init[c] == TELV_OK;
    // In simulation a failed ProgramDemoLimits replaces the TelvInit result, while active stays
    // true so the chip is still released.
    if (init[c] == TELV_OK && options.simulate) init[c] = ProgramDemoLimits(options.chips[c]);
    any_device_error = any_device_error || IsDeviceError(init[c]);
    all_device_errors = all_device_errors && IsDeviceError(init[c]);
  }
  auto release = [&] {
    for (int c = 0; c < options.chip_count; ++c)
      if (active[c]) TelvDeInit(options.chips[c]);
  };
  if (all_device_errors) {
    DeviceErrorLine(init[0], options.simulate, err);
    return 1;
  }

  if (!options.simulate) ExplainChipRefusals(options.chips, options.chip_count, err);
  const std::string adapter = AdapterName(options.simulate);
  int status = any_device_error ? 1 : 0;
  bool go_on = wait(kFirstSampleMs);
  std::string frame;
  // shown counts the frames already printed. With --count 3 the break comes after shown 2, since 2
  // + 1 >= 3; count 0 runs until wait returns false.
  for (uint32_t shown = 0; go_on; ++shown) {
    frame.clear();
    if (options.watch && terminal && !options.json) {
      frame += kClearScreen;
      char header[96];
      std::snprintf(header, sizeof header, "telvmon: every %.1f s, Ctrl-C to stop\n\n",
                    options.interval_ms / 1000.0);
      frame += header;
    }
    for (int c = 0; c < options.chip_count; ++c) {
      ChipSnapshot chip;
      // A chip that never opened is reported again in every frame from its init result, without
      // being read.
      if (init[c] != TELV_OK) {
        chip.addr = options.chips[c];
        chip.result = init[c];
        chip.failed_call = "TelvInit";
      } else {
        chip = ReadChip(options.chips[c]);
      }
      // A failed chip in any frame makes the exit status 1, even if later frames succeed.
      if (chip.result != TELV_OK) status = 1;
      if (options.json)
        RenderJson(chip, adapter.c_str(), &frame);
      else
        RenderText(chip, adapter.c_str(), options.raw, &frame);
    }
    std::fputs(frame.c_str(), out);
    std::fflush(out);
    if (!options.watch || (options.count != 0 && shown + 1 >= options.count)) break;
    go_on = wait(options.interval_ms);
  }
  release();
  return status;
}

}  // namespace telvmon
