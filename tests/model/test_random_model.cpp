// Random sequences over all sixteen exports, bus faults and virtual time: after every step the
// library and the reference model must agree on the result, the caller's bytes, the requests on
// the bus, the sample cache and the lifetime state.
//
// TELV_RANDOM_SEED     first seed (default: a fresh one, printed); sequence i uses seed + i
// TELV_RANDOM_SEQUENCES how many sequences (default 3000)
// TELV_RANDOM_STEPS    random steps per sequence (default 60)
// A failing sequence is printed with its seed, shrunk to the few steps that still disagree.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "replay.h"

namespace telv::model {
namespace {

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return (text != nullptr && *text != '\0') ? std::strtoull(text, nullptr, 0) : fallback;
}

TEST(RandomModel, LibraryAgreesWithModel) {
  const uint64_t seed = EnvNumber(
      "TELV_RANDOM_SEED", (uint64_t{std::random_device{}()} << 32) | std::random_device{}());
  const uint64_t sequences = EnvNumber("TELV_RANDOM_SEQUENCES", 3000);
  const auto steps = static_cast<uint32_t>(EnvNumber("TELV_RANDOM_STEPS", 60));
  std::printf(
      "random model test: TELV_RANDOM_SEED=%llu TELV_RANDOM_SEQUENCES=%llu "
      "TELV_RANDOM_STEPS=%u\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(sequences), steps);
  std::fflush(stdout);

  Coverage coverage;
  for (uint64_t i = 0; i < sequences; ++i) {
    const Sequence sequence = Generate(seed + i, steps);
    if (!Replay(sequence, &coverage).found) continue;
    const Divergence original = Replay(sequence);
    Sequence shrunk = Shrink(sequence);
    Divergence divergence = Replay(shrunk);
    if (!divergence.found) {  // the shorter sequence did not replay the same: show the whole one
      shrunk = sequence;
      divergence = original;
    }
    FAIL() << "library and model disagree; replay with TELV_RANDOM_SEED=" << seed + i
           << " TELV_RANDOM_SEQUENCES=1 TELV_RANDOM_STEPS=" << steps << "\nstart tick "
           << shrunk.start_tick << ", shrunk from " << sequence.steps.size() << " to "
           << shrunk.steps.size() << " steps:\n"
           << Describe(shrunk.steps) << "at step " << divergence.step << ", " << divergence.what;
  }
  std::printf(
      "random model test: %llu calls (ok %llu, 87: %llu, 1117: %llu, 31: %llu, other %llu), "
      "%llu bus requests (%llu failed, %llu by the sampler)\n",
      static_cast<unsigned long long>(coverage.calls),
      static_cast<unsigned long long>(coverage.results[0]),
      static_cast<unsigned long long>(coverage.results[1]),
      static_cast<unsigned long long>(coverage.results[2]),
      static_cast<unsigned long long>(coverage.results[3]),
      static_cast<unsigned long long>(coverage.results[4]),
      static_cast<unsigned long long>(coverage.requests),
      static_cast<unsigned long long>(coverage.failed_requests),
      static_cast<unsigned long long>(coverage.sampler_reads));
}

}  // namespace
}  // namespace telv::model
