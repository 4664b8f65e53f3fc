#ifndef PACKAGING_FORMAT_PROTO_UPLOAD_TOOL_VERSION_H_
#define PACKAGING_FORMAT_PROTO_UPLOAD_TOOL_VERSION_H_

#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

// The version of this packaging tool, which both bundle commands write into
// every BundleConfig as torv_publishing_tool.version.
inline constexpr absl::string_view kToolVersion = "1.0.2";

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_FORMAT_PROTO_UPLOAD_TOOL_VERSION_H_
