// The installer publishing config: its in-memory form and its reader.
//
// The config names the package, the developer's installer, and where the
// installed game records its install path, launch path and uninstall
// command in the registry:
//
//   <torv-publishing-config version="1.0">
//     <application>
//       <package-name>...</package-name> <version-name>...</version-name>
//     </application>
//     <installer requiresElevation="true|false"
//                acceptsCommandLineArguments="true|false">
//       <path>...</path>
//       <installation-path-registry-location>
//         <key-name>...</key-name> <value-name>...</value-name>
//       </installation-path-registry-location>
//     </installer>
//     <launcher requiresElevation="true|false">
//       <launch-path-registry-location>...</launch-path-registry-location>
//       <executable-invocation>
//         <filename>...</filename> <arguments>...</arguments>
//       </executable-invocation>
//     </launcher>
//     <uninstaller requiresElevation="true|false">
//       <uninstall-path-registry-location>...
//       </uninstall-path-registry-location>
//     </uninstaller>
//   </torv-publishing-config>
//
// The reader checks the structure and the boolean attributes; the version,
// the package name and the installer file are the command's to check.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_TORV_PUBLISHING_SCRIPT_READER_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_TORV_PUBLISHING_SCRIPT_READER_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "packaging/format/proto/common/install_config.pb.h"

namespace torv_kestrane_packaging {

// An installer config as read. Texts are as written (entities decoded,
// nothing trimmed), except the installer path.
struct PublishingScript {
  std::string version;
  std::string package_name;
  std::string version_name;
  // The path written in the config with "\" turned into "/"; a relative one
  // is joined to the folder of the config's path.
  std::string installer_path;
  ::torv::kestrane::packaging::format::proto::common::InstallationDetails
      installation_details;
  ::torv::kestrane::packaging::format::proto::common::LaunchDetails
      launch_details;
  ::torv::kestrane::packaging::format::proto::common::UninstallationDetails
      uninstallation_details;
};

// Reads the installer config at `path` (used exactly as given): the config,
// or an event status holding every problem found. A file that cannot be
// loaded or has the wrong top level gives its one event at once (a missing
// file is PUBLISHING_CONFIG_FILE_NOT_FOUND, one that cannot be read
// PUBLISHING_CONFIG_FILE_NOT_READABLE); otherwise the events come in the
// order root, application, installer, launcher, uninstaller.
absl::StatusOr<PublishingScript> ReadPublishingScript(absl::string_view path);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_TORV_PUBLISHING_SCRIPT_READER_H_
