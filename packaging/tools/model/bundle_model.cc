/*
 * Keeps the BundleConfig moved in at construction; bundle_config() returns it by value, so each
 * caller gets its own copy.
 */
#include "packaging/tools/model/bundle_model.h"

#include <utility>

namespace torv_kestrane_packaging {

using ::torv::kestrane::packaging::format::proto::upload::BundleConfig;

BundleModel::BundleModel(BundleConfig bundle_config)
    : bundle_config_(std::move(bundle_config)) {}

BundleConfig BundleModel::bundle_config() const { return bundle_config_; }

}  // namespace torv_kestrane_packaging
