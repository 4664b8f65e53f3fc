/*
 * Answers the build-information queries from the TORV_ macros of build_info_values.h, joined into
 * string literals at compile time. The target, labels and optimisation kinds are fixed literals.
 */
#include "base/build_info.h"

#include <cstdint>

#include "base/build_info_values.h"

namespace torv_kestrane_packaging {

const char* BuildTimestamp() {
  // Adjacent literals concatenate, so TORV_BUILD_TIME and TORV_BUILD_SECONDS_TEXT must each expand
  // to a string literal.
  return "Built on " TORV_BUILD_TIME " UTC (" TORV_BUILD_SECONDS_TEXT ")";
}

int64_t BuildTimestampSeconds() { return TORV_BUILD_SECONDS; }

const char* BuildUserHostAndWorkspace() {
  return TORV_BUILD_USER "@" TORV_BUILD_HOST ":" TORV_BUILD_WORKSPACE;
}

const char* BuildHost() { return TORV_BUILD_HOST; }
const char* BuildWorkspace() { return TORV_BUILD_WORKSPACE; }
// No source location is recorded, so this returns the empty text, as the revision line does below.
const char* BuildSourceUri() { return ""; }
const char* BuildId() { return TORV_BUILD_ID; }
const char* BuildTool() { return TORV_BUILD_TOOL; }
const char* BuildTarget() {
  return "packaging/tools/torvpublishingtool/torvpublishingtool";
}
const char* BuildTargetLabel() {
  return "//packaging/tools/torvpublishingtool:torvpublishingtool";
}
const char* BuildLabel() { return "torvpublishingtool 1.0.2"; }
const char* BuildPlatform() { return TORV_BUILD_PLATFORM; }
const char* BuildChangelistDescription() { return ""; }
bool BuildVerifiable() { return false; }
const char* BuildFdoType() { return "none"; }
const char* BuildLtoType() { return "none"; }
const char* BuildPropellerType() { return "none"; }
const char* BuildPghoType() { return "none"; }

}  // namespace torv_kestrane_packaging
