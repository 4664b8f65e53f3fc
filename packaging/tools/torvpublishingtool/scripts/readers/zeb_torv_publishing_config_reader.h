// The managed-install publishing config: its in-memory form and its reader.
//
// The config names the package, the game's root folder with the files to
// leave out and the files with special attributes, the launch command, and
// the operations that install and uninstall the game:
//
//   <torv-publishing-config version="1.0">
//     <application>
//       <package-name>...</package-name> <version-name>...</version-name>
//     </application>
//     <game-files><file-set>
//       <root-folder-path>...</root-folder-path>
//       <exclusions><file-path>...</file-path>...</exclusions>
//       <file-attribute value="SKIP_UPDATE|MODIFIED_ON_DEVICE">
//         <file-path>...</file-path>...
//       </file-attribute>...
//     </file-set></game-files>
//     <launch-command><path>...</path><arguments>...</arguments>
//     </launch-command>
//     <lifecycle-operations>
//       <install-operation requiresElevation="true|false">
//         <operation-identifier>...</operation-identifier>
//         one of <execute-file> (path, arguments),
//                <update-registry baseKey="HKEY_..."> (sub-key, value-name,
//                  <value type="DWORD|STRING">), or
//                <register-firewall-exception> (path)
//       </install-operation>...
//       <uninstall-operation requiresElevation="true|false">
//         <execute-file>...</execute-file>
//       </uninstall-operation>...
//     </lifecycle-operations>
//   </torv-publishing-config>
//
// The reader checks the structure, the attribute values and that operation
// identifiers are unique. Texts and paths are kept exactly as written (a
// path may use "\" as its separator); the version, the package name and
// what the paths name are the command's to check.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_ZEB_TORV_PUBLISHING_CONFIG_READER_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_ZEB_TORV_PUBLISHING_CONFIG_READER_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "packaging/format/proto/upload/managed_install_upload_config.pb.h"

namespace torv_kestrane_packaging {

// Install operations by operation identifier, iterated in the order in which
// they were inserted (the document order of the config).
class OrderedOperationMap {
 public:
  using InstallOperation =
      ::torv::kestrane::packaging::format::proto::upload::InstallOperation;
  using Entry = std::pair<std::string, InstallOperation>;
  using const_iterator = std::vector<Entry>::const_iterator;

  OrderedOperationMap() = default;
  OrderedOperationMap(const OrderedOperationMap&) = default;
  OrderedOperationMap& operator=(const OrderedOperationMap&) = default;
  // Both leave `other` empty.
  OrderedOperationMap(OrderedOperationMap&& other) noexcept;
  OrderedOperationMap& operator=(OrderedOperationMap&& other) noexcept;

  bool contains(absl::string_view identifier) const;
  // The operation under `identifier`; a default one is added at the end
  // when there is none.
  InstallOperation& operator[](absl::string_view identifier);

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
  // Identifier to its position in `entries_`.
  absl::flat_hash_map<std::string, size_t> index_;
};

// A managed-install config as read. Lists are in document order; a move
// leaves the source empty.
struct ZebTorvPublishingConfig {
  std::string version;
  std::string package_name;
  std::string version_name;
  std::string root_folder_path;
  // File paths, folder paths or regular expressions.
  std::vector<std::string> exclusions;
  // One record per file path of each file-attribute element.
  std::vector<::torv::kestrane::packaging::format::proto::upload::FileAttribute>
      file_attributes;
  ::torv::kestrane::packaging::format::proto::upload::ExecutableCommand
      launch_command;
  OrderedOperationMap install_operations;
  std::vector<
      ::torv::kestrane::packaging::format::proto::upload::UninstallOperation>
      uninstall_operations;
};

// Reads the managed-install config at `path` (used exactly as given): the
// config, or an event status holding every problem found. A missing file is
// PUBLISHING_CONFIG_FILE_NOT_FOUND and one that cannot be read
// PUBLISHING_CONFIG_FILE_NOT_READABLE, each naming `path`.
absl::StatusOr<ZebTorvPublishingConfig> ReadZebTorvPublishingConfig(
    absl::string_view path);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_ZEB_TORV_PUBLISHING_CONFIG_READER_H_
