/*
 * Keeps one table of every export's name, count of integer arguments and count of result pointers,
 * indexed by the Export value, and turns steps into readable text from it. The three lookups read
 * that table, so its rows must stay in the enum's order. Describe of one step switches on the kind
 * and, for a call, prints the value arguments and then each result pointer as nullptr or as its
 * canary byte. The list form numbers each step by its index in the sequence.
 */
#include "op.h"

#include <cstdio>

namespace telv::model {
namespace {

struct ExportShape {
  const char* name;
  uint8_t value_args;  // integer arguments, the chip address included
  uint8_t pointers;    // result pointers after them
};

// Rows follow the Export enum's order. value_args counts the chip address too, so TelvVoltLimitSet
// has 4: the chip, the channel, the selector and the value.
constexpr ExportShape kShapes[kExportCount] = {
    {"TelvInit", 1, 0},          {"TelvDeInit", 1, 0},        {"TelvTempGet", 1, 1},
    {"TelvTempLimitGet", 2, 1},  {"TelvTempLimitSet", 3, 0},  {"TelvVoltGet", 2, 1},
    {"TelvVoltLimitGet", 3, 1},  {"TelvVoltLimitSet", 4, 0},  {"TelvFanCountGet", 2, 1},
    {"TelvFanDivisorGet", 2, 1}, {"TelvFanDivisorSet", 3, 0}, {"TelvFanLimitGet", 2, 1},
    {"TelvFanLimitSet", 3, 0},   {"TelvStatusGet", 1, 2},     {"TelvVidGet", 1, 1},
    {"TelvDacSet", 2, 0},
};

// A fault rule's field: a number, or any when it is -1.
std::string Field(const char* name, uint32_t value) {
  char text[24];
  // Example: Field(" reg", 0x21) gives " reg 0x21", while Field("chip", 0xFFFFFFFF) gives "chip
  // any". %02X pads single-digit values to two digits.
  if (value == 0xFFFFFFFFu)
    std::snprintf(text, sizeof text, "%s any", name);
  else
    std::snprintf(text, sizeof text, "%s 0x%02X", name, value);
  return text;
}

}  // namespace

uint8_t ResultPointers(Export fn) { return kShapes[static_cast<uint8_t>(fn)].pointers; }
uint8_t ValueArgs(Export fn) { return kShapes[static_cast<uint8_t>(fn)].value_args; }
const char* ExportName(Export fn) { return kShapes[static_cast<uint8_t>(fn)].name; }

std::string Describe(const Op& op) {
  char text[160];
  switch (op.kind) {
    case OpKind::kCall: {
      // n counts the characters written so far, and each later snprintf appends at text + n with
      // the space that is left. Example: TelvVoltLimitGet with args 0x2D, 3, 1 and canary 0xAB
      // prints TelvVoltLimitGet(0x2D, 0x3, 0x1, &byte0=0xAB).
      int n = std::snprintf(text, sizeof text, "%s(", ExportName(op.fn));
      for (uint8_t i = 0; i < ValueArgs(op.fn); ++i)
        n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s0x%X", i ? ", " : "",
                           op.args[i]);
      for (uint8_t i = 0; i < ResultPointers(op.fn); ++i) {
        if (op.null_mask & (1u << i))
          n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", nullptr");
        else
          n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", &byte%u=0x%02X", i,
                             op.canary[i]);
      }
      std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ")");
      break;
    }
    case OpKind::kAdvance:
      std::snprintf(text, sizeof text, "advance %u ms", op.ms);
      break;
    case OpKind::kSetReg:
      std::snprintf(text, sizeof text, "chip 0x%02X reg 0x%02X := 0x%02X", op.args[0], op.args[1],
                    op.args[2]);
      break;
    case OpKind::kAddFault:
      // dir 0 means reads, 1 means writes, and any other value means both; nth 0 means every
      // matching request fails. Example: args {0x2C, -1, 1, 3} print "fault on writes chip 0x2C
      // reg any: match 3".
      std::snprintf(
          text, sizeof text, "fault on %s %s%s: %s",
          op.args[2] == 0   ? "reads"
          : op.args[2] == 1 ? "writes"
                            : "requests",
          Field("chip", op.args[0]).c_str(), Field(" reg", op.args[1]).c_str(),
          op.args[3] == 0 ? "every one" : ("match " + std::to_string(op.args[3])).c_str());
      break;
    case OpKind::kClearFaults:
      std::snprintf(text, sizeof text, "clear faults");
      break;
    case OpKind::kFailOpen:
      std::snprintf(text, sizeof text, "opens fail with %u", op.args[0]);
      break;
    case OpKind::kFailClose:
      std::snprintf(text, sizeof text, "closes fail: %u", op.args[0]);
      break;
    case OpKind::kFailNextThread:
      std::snprintf(text, sizeof text, "next thread creation fails");
      break;
  }
  return text;
}

std::string Describe(const std::vector<Op>& ops) {
  std::string out;
  for (size_t i = 0; i < ops.size(); ++i)
    out += "  " + std::to_string(i) + ": " + Describe(ops[i]) + "\n";
  return out;
}

}  // namespace telv::model
