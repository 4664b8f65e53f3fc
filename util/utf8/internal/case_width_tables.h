// The state machines of the case and width mappings (case_width.h): replace
// machines that rewrite characters, and for the width mappings scan machines
// that stop at the first character their replace machine changes. They are
// generated from Unicode 15.0 by scripts/case_width_tables (see the header
// of case_width_tables.cc).
#ifndef UTIL_UTF8_INTERNAL_CASE_WIDTH_TABLES_H_
#define UTIL_UTF8_INTERNAL_CASE_WIDTH_TABLES_H_

#include "util/utf8/internal/utf8statetable.h"
#include "util/utf8/internal/utf8statetable_checker.h"

namespace torv_kestrane_packaging {

// Case machines. The four lower-case ones leave ASCII to their caller: they
// stop with kExitDoAgain at an ASCII byte at a character boundary.
extern const Utf8StateMachine kFoldCaseMachine;  // full case folding
extern const Utf8StateMachine kToLowerMachine;   // simple lower case
// Simple lower case of the narrow form (fullwidth ASCII to ASCII), with
// halfwidth katakana widened and a following sound mark joined to them.
extern const Utf8StateMachine kToLowerNarrowWideningMachine;
extern const Utf8StateMachine kToLowerNarrowMachine;
extern const Utf8StateMachine kToTitleMachine;  // simple title case
extern const Utf8StateMachine kToUpperMachine;  // simple upper case

// Width machines, each scan machine with the replace machine it serves.
extern const Utf8StateMachine kFullwidthScanMachine;
extern const Utf8StateMachine kFullwidthReplaceMachine;
extern const Utf8StateMachine kAlnumScanMachine;
extern const Utf8StateMachine kAlnumReplaceMachine;
extern const Utf8StateMachine kKatakanaScanMachine;
extern const Utf8StateMachine kKatakanaReplaceMachine;

// Every machine above, with what the table checker needs to know of it.
struct CaseWidthMachineInfo {
  const char* name;
  const Utf8StateMachine* machine;
  Utf8StateMachineExtent extent;
};
extern const CaseWidthMachineInfo kCaseWidthMachines[12];

}  // namespace torv_kestrane_packaging

#endif  // UTIL_UTF8_INTERNAL_CASE_WIDTH_TABLES_H_
