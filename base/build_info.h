// Facts about this build, stamped in when the build is configured: when,
// where and by whom it was built, with which tool, for which target and
// platform. A fact the build does not know is the empty text.
#ifndef BASE_BUILD_INFO_H_
#define BASE_BUILD_INFO_H_

#include <cstdint>

namespace torv_kestrane_packaging {

// "Built on <date and time> UTC (<seconds since 1970>)".
const char* BuildTimestamp();
int64_t BuildTimestampSeconds();
// "<user>@<host>:<workspace>".
const char* BuildUserHostAndWorkspace();
const char* BuildHost();
// The source root of the build.
const char* BuildWorkspace();
const char* BuildSourceUri();
// A UUID of the build.
const char* BuildId();
// The build tool with its release.
const char* BuildTool();
// The path of the program the build makes, relative to the build directory.
const char* BuildTarget();
// "//<package>:<name>" of that program.
const char* BuildTargetLabel();
// The release label: program name and version.
const char* BuildLabel();
// "<system>-<processor>" of the target.
const char* BuildPlatform();
// The source revision line; empty when the build does not know it.
const char* BuildChangelistDescription();
bool BuildVerifiable();
// The profile-guided and link-time optimisation kinds, one word each.
const char* BuildFdoType();
const char* BuildLtoType();
const char* BuildPropellerType();
const char* BuildPghoType();

}  // namespace torv_kestrane_packaging

#endif  // BASE_BUILD_INFO_H_
