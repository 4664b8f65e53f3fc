// The protoc plugin that adds chainable setters to the generated records.

#include "google/protobuf/compiler/plugin.h"
#include "packaging/format/setters_plugin/chainable_setters.h"

int main(int argc, char* argv[]) {
  torv_kestrane_packaging::ChainableSettersGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
