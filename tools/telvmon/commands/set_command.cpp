#include "commands/set_command.h"

#include <algorithm>

#include "base/result_text.h"
#include "chips/chip_session.h"
#include "chips/setting_plan.h"
#include "chips/write_setting.h"
#include "commands/chosen_chips.h"
#include "os/diagnose.h"
#include "os/system.h"
#include "telv.h"

namespace telvmon {

namespace {

// The chips that can take the setting and what each of them is to do.
struct ChipPlans {
  std::vector<uint8_t> ready;
  std::vector<SetPlan> plans;  // one for each chip of `ready`
};

// A DAC driven by a curve belongs to `telvmon serve`: a hand-set value would fight it. True (with
// the message) when `request` would write such a DAC.
bool DacHeldByControl(const Options& options, const Config& config, FILE* err) {
  if (options.set_request.what != SetRequest::What::kDac) return false;
  for (const uint8_t chip : ChosenChips(options, config)) {
    if (const ControlSection* section = ControlOf(config, chip)) {
      std::fprintf(err,
                   "telvmon: set dac: the DAC of 0x%02x is controlled by 'telvmon serve' "
                   "through [control.0x%02x] at %s:%d; change its curve there, or remove the "
                   "section to set the DAC by hand\n",
                   chip, chip, config.path.c_str(), section->line);
      return true;
    }
  }
  return false;
}

// False, with the message, when the session could not open the adapter.
bool SessionOpen(const ChipSession& session, const Options& options, const Config& config,
                 FILE* err) {
  if (session.open_error() == kAdapterInUse) {
    std::fprintf(err,
                 "telvmon: set: %s, most likely a running 'telvmon serve'. Stop the server, or "
                 "put the value into %s and reload it ('systemctl reload telvmon' or 'kill -HUP' "
                 "the server)\n",
                 ResultWords(kAdapterInUse).c_str(), config.path.c_str());
    return false;
  }
  if (session.open_error() != 0) {
    std::fprintf(err, "telvmon: %s\n",
                 DeviceErrorText(session.open_error(), options.simulate).c_str());
    return false;
  }
  return true;
}

// Every chip's plan, before anything is written. A chip that cannot be initialised is reported
// and the others go on; false when a chip that answers cannot hold the whole result. `status`
// becomes 1 on any failure.
bool PlanChips(const ChipSession& session, const Options& options, const Config& config, FILE* err,
               ChipPlans* plans, int* status) {
  const SetRequest& request = options.set_request;
  bool refused = false;
  for (size_t slot = 0; slot < session.chips().size(); ++slot) {
    const uint8_t addr = session.chips()[slot];
    if (const uint32_t init = session.init_result(slot); init != TELV_OK) {
      std::fprintf(err, "telvmon: 0x%02x: cannot initialise the chip: %s (%u)\n", addr,
                   ResultText(init), init);
      if (!options.simulate) ExplainChipRefusals(&addr, 1, err);
      *status = 1;
      continue;
    }
    SetPlan plan;
    std::string problem;
    const uint32_t rc = PlanSetting(addr, request, config.chip[addr - kFirstChip], &plan, &problem);
    if (rc != TELV_OK) {
      if (problem.empty())
        std::fprintf(err, "telvmon: 0x%02x: reading %s failed: %s (%u)\n", addr,
                     DescribeSetting(request).c_str(), ResultText(rc), rc);
      else
        std::fprintf(err, "telvmon: 0x%02x: %s\n", addr, problem.c_str());
      *status = 1;
      refused = true;
      continue;
    }
    plans->ready.push_back(addr);
    plans->plans.push_back(plan);
  }
  return !refused;
}

// Makes a chip's writes, each read back and shown. False after the first that fails.
bool WritePlan(uint8_t addr, const SetPlan& plan, FILE* out, FILE* err) {
  if (!plan.note.empty()) std::fprintf(out, "0x%02x: %s\n", addr, plan.note.c_str());
  for (const SetRequest& write : plan.writes) {
    std::string problem;
    const uint32_t rc = WriteSetting(addr, write, &problem);
    if (rc != TELV_OK) {
      std::fprintf(err, "telvmon: 0x%02x: setting %s to %s failed: %s\n", addr,
                   DescribeSetting(write).c_str(), write.shown.c_str(),
                   problem.empty() ? ResultWords(rc).c_str() : problem.c_str());
      return false;
    }
    // What the chip now holds, read back.
    uint32_t read = TELV_OK;
    const std::string held = HeldText(addr, write, &read);
    if (read == TELV_OK)
      std::fprintf(out, "0x%02x: %s\n", addr, held.c_str());
    else
      std::fprintf(out, "0x%02x: %s set to %s (reading it back failed: %s)\n", addr,
                   DescribeSetting(write).c_str(), write.shown.c_str(), ResultWords(read).c_str());
  }
  return true;
}

// The saves of the chips in `chips` (each of plans.ready or fewer): the request, and a divisor its
// plan needed.
std::vector<PlannedSave> SavesOf(const ChipPlans& plans, const std::vector<uint8_t>& chips) {
  std::vector<PlannedSave> saves;
  for (size_t c = 0; c < plans.ready.size(); ++c) {
    if (std::find(chips.begin(), chips.end(), plans.ready[c]) == chips.end()) continue;
    for (const SetRequest& save : plans.plans[c].saves) saves.push_back({plans.ready[c], save});
  }
  return saves;
}

// Saves each written chip's values as its plan has them.
bool SavePlans(const ChipPlans& plans, const std::vector<uint8_t>& written, const Config& config,
               FILE* err) {
  std::string text;
  std::string error;
  if (!PlanSaves(config.path, SavesOf(plans, written), &text, &error) ||
      !ReplaceFile(config.path, text, &error)) {
    std::fprintf(err, "telvmon: the value is on the chip%s but not saved: %s\n",
                 written.size() == 1 ? "" : "s", error.c_str());
    return false;
  }
  return true;
}

}  // namespace

int RunSet(const Options& options, const Config& config, FILE* out, FILE* err) {
  if (DacHeldByControl(options, config, err)) return 1;
  ChipSession session(ChosenChips(options, config), options.simulate, config);
  if (!ChipsNamed(options, config)) session.KeepPresent();
  if (!SessionOpen(session, options, config, err)) return 1;
  for (const std::string& problem : session.problems())
    std::fprintf(err, "telvmon: %s\n", problem.c_str());
  int status = session.problems().empty() ? 0 : 1;
  // Nothing is written unless every chip that answers can hold the whole result.
  ChipPlans plans;
  if (!PlanChips(session, options, config, err, &plans, &status)) {
    std::fprintf(err, "telvmon: nothing written\n");
    return status;
  }
  // The file is planned too: a value the chip takes and the file cannot would part them.
  const bool saving = !options.simulate || !options.config_path.empty();
  std::string planned_text;
  std::string error;
  if (saving && !plans.ready.empty() &&
      !PlanSaves(config.path, SavesOf(plans, plans.ready), &planned_text, &error)) {
    std::fprintf(err, "telvmon: cannot save the value: %s; nothing written\n", error.c_str());
    return 1;
  }
  std::vector<uint8_t> written;
  for (size_t c = 0; c < plans.ready.size(); ++c) {
    if (WritePlan(plans.ready[c], plans.plans[c], out, err))
      written.push_back(plans.ready[c]);
    else
      status = 1;
  }
  if (written.empty()) return status;
  if (!saving) {
    std::fprintf(out, "(simulated chips: not saved; give --config PATH to keep it)\n");
    return status;
  }
  if (!SavePlans(plans, written, config, err)) return 1;
  std::fprintf(out, "saved in %s\n", config.path.c_str());
  return status;
}

}  // namespace telvmon
