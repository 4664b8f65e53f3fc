#ifndef PACKAGING_FORMAT_SETTERS_PLUGIN_CHAINABLE_SETTERS_H_
#define PACKAGING_FORMAT_SETTERS_PLUGIN_CHAINABLE_SETTERS_H_

// Chainable setters for the bundle records: members named With + a field path
// in UpperCamelCase that set one field and return the record they were called
// on, so that a record can be built in one expression:
//
//   BundleConfig config = BundleConfig()
//                             .WithType(BundleConfig::TORV_MANAGED)
//                             .WithTorvPublishingToolVersion(kToolVersion);
//
// A protoc plugin adds them to the classes of protoc's own C++ generator,
// through its insertion points, so the records stay the generated classes.

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "google/protobuf/compiler/code_generator.h"
#include "google/protobuf/descriptor.h"

namespace torv_kestrane_packaging {

// One setter of a record class. It sets the field at the end of `path`,
// reached from the record through the singular sub-records before it, or
// appends a copy of its argument when that field is repeated.
struct ChainableSetter {
  std::string name;
  std::vector<const google::protobuf::FieldDescriptor*> path;
};

// The setters of `record`, for its fields in declaration order; a singular
// sub-record's setter is followed directly by the setters of the paths that
// continue inside it. Fails for a field that no setter rule covers (a map or
// a repeated scalar), for a record that contains itself through singular
// sub-records, and when two paths would give the same name.
absl::StatusOr<std::vector<ChainableSetter>> ListChainableSetters(
    const google::protobuf::Descriptor& record);

// The protoc plugin: run after --cpp_out in the same protoc call, it declares
// the setters in each generated class and defines them in the .pb.cc file.
class ChainableSettersGenerator
    : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file,
                const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;

  uint64_t GetSupportedFeatures() const override {
    return FEATURE_PROTO3_OPTIONAL;
  }
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_FORMAT_SETTERS_PLUGIN_CHAINABLE_SETTERS_H_
