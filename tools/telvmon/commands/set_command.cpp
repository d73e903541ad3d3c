#include "commands/set_command.h"

#include <algorithm>

#include "base/result_text.h"
#include "chips/chip_session.h"
#include "chips/setting_plan.h"
#include "chips/write_setting.h"
#include "commands/chosen_chips.h"
#include "os/diagnose.h"
#include "telv.h"

namespace telvmon {

int RunSet(const Options& options, const Config& config, FILE* out, FILE* err) {
  const SetRequest& request = options.set_request;
  const std::string what = DescribeSetting(request);
  // A DAC driven by a curve belongs to `telvmon serve`: a hand-set value would fight it.
  if (request.what == SetRequest::What::kDac) {
    for (const uint8_t chip : ChosenChips(options, config)) {
      if (const ControlSection* section = ControlOf(config, chip)) {
        std::fprintf(err,
                     "telvmon: set dac: the DAC of 0x%02x is controlled by 'telvmon serve' "
                     "through [control.0x%02x] at %s:%d; change its curve there, or remove the "
                     "section to set the DAC by hand\n",
                     chip, chip, config.path.c_str(), section->line);
        return 1;
      }
    }
  }
  ChipSession session(ChosenChips(options, config), options.simulate, config);
  if (session.open_error() == kAdapterInUse) {
    std::fprintf(err,
                 "telvmon: set: the adapter is held by another program, most likely a running "
                 "'telvmon serve'. Stop the server, or put the value into %s and reload it "
                 "('systemctl reload telvmon' or 'kill -HUP' the server)\n",
                 config.path.c_str());
    return 1;
  }
  if (session.open_error() != 0) {
    std::fprintf(err, "telvmon: %s\n",
                 DeviceErrorText(session.open_error(), options.simulate).c_str());
    return 1;
  }
  for (const std::string& problem : session.problems())
    std::fprintf(err, "telvmon: %s\n", problem.c_str());
  int status = session.problems().empty() ? 0 : 1;
  // Every chip's plan first: nothing is written unless every chip that answers can hold the
  // whole result. A chip that cannot be initialised is reported and the others go on.
  bool refused = false;
  std::vector<uint8_t> ready;
  std::vector<SetPlan> plans;
  for (size_t slot = 0; slot < session.chips().size(); ++slot) {
    const uint8_t addr = session.chips()[slot];
    if (const uint32_t init = session.init_result(slot); init != TELV_OK) {
      std::fprintf(err, "telvmon: 0x%02x: cannot initialise the chip: %s (%u)\n", addr,
                   ResultText(init), init);
      if (!options.simulate) ExplainChipRefusals(&addr, 1, err);
      status = 1;
      continue;
    }
    SetPlan plan;
    std::string problem;
    const uint32_t rc = PlanSetting(addr, request, config.chip[addr - kFirstChip], &plan, &problem);
    if (rc != TELV_OK) {
      if (problem.empty())
        std::fprintf(err, "telvmon: 0x%02x: reading %s failed: %s (%u)\n", addr, what.c_str(),
                     ResultText(rc), rc);
      else
        std::fprintf(err, "telvmon: 0x%02x: %s\n", addr, problem.c_str());
      status = 1;
      refused = true;
      continue;
    }
    ready.push_back(addr);
    plans.push_back(plan);
  }
  if (refused) {
    std::fprintf(err, "telvmon: nothing written\n");
    return status;
  }
  std::vector<uint8_t> written;
  for (size_t c = 0; c < ready.size(); ++c) {
    const uint8_t addr = ready[c];
    const SetPlan& plan = plans[c];
    if (!plan.note.empty()) std::fprintf(out, "0x%02x: %s\n", addr, plan.note.c_str());
    bool ok = true;
    for (const SetRequest& write : plan.writes) {
      std::string problem;
      const uint32_t rc = WriteSetting(addr, write, &problem);
      if (rc != TELV_OK) {
        std::fprintf(err, "telvmon: 0x%02x: setting %s to %s failed: %s\n", addr,
                     DescribeSetting(write).c_str(), write.shown.c_str(),
                     problem.empty()
                         ? (std::string(ResultText(rc)) + " (" + std::to_string(rc) + ")").c_str()
                         : problem.c_str());
        ok = false;
        status = 1;
        break;
      }
      // What the chip now holds, read back.
      uint32_t read = TELV_OK;
      const std::string held = HeldText(addr, write, &read);
      if (read == TELV_OK)
        std::fprintf(out, "0x%02x: %s\n", addr, held.c_str());
      else
        std::fprintf(out, "0x%02x: %s set to %s (reading it back failed: %s)\n", addr,
                     DescribeSetting(write).c_str(), write.shown.c_str(), ResultText(read));
    }
    if (ok) written.push_back(addr);
  }
  if (written.empty()) return status;
  if (options.simulate && options.config_path.empty()) {
    std::fprintf(out, "(simulated chips: not saved; give --config PATH to keep it)\n");
    return status;
  }
  // Each chip's values as its plan has them: the request, and a divisor it needed.
  for (size_t c = 0; c < ready.size(); ++c) {
    if (std::find(written.begin(), written.end(), ready[c]) == written.end()) continue;
    for (const SetRequest& save : plans[c].saves) {
      std::string error;
      if (!SaveSetting(config.path, {ready[c]}, save, &error)) {
        std::fprintf(err, "telvmon: the value is on the chip%s but not saved: %s\n",
                     written.size() == 1 ? "" : "s", error.c_str());
        return 1;
      }
    }
  }
  std::fprintf(out, "saved in %s\n", config.path.c_str());
  return status;
}

}  // namespace telvmon
