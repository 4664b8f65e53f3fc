// What both kinds of bundle share: the BundleConfig record that says which
// kind of bundle an archive is and which tool version built it.
#ifndef PACKAGING_TOOLS_MODEL_BUNDLE_MODEL_H_
#define PACKAGING_TOOLS_MODEL_BUNDLE_MODEL_H_

#include "packaging/format/proto/upload/bundle_config.pb.h"

namespace torv_kestrane_packaging {

// A plain value, copied with the model that embeds it; there are no virtual
// operations.
class BundleModel {
 public:
  explicit BundleModel(
      torv::kestrane::packaging::format::proto::upload::BundleConfig
          bundle_config);

  torv::kestrane::packaging::format::proto::upload::BundleConfig
  bundle_config() const;

 private:
  torv::kestrane::packaging::format::proto::upload::BundleConfig
      bundle_config_;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_MODEL_BUNDLE_MODEL_H_
