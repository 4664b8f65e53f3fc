#include "packaging/tools/model/write_progress.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "util/status/source_location.h"

namespace torv_kestrane_packaging {
namespace {

constexpr int kProgressBarWidth = 20;

// The bar's line on the console: each update drawn over the previous one.
class ProgressLine {
 public:
  explicit ProgressLine(Output* output) : output_(output) {}

  // Draws `percent`, unless standard output is no terminal (a file or a
  // pipe would collect every update).
  void Draw(int32_t percent) {
    if (!output_->IsTerminal()) return;
    Output::Message message = output_->Info(TORV_LOC);
    message.impl()->set_append_newline(false);
    message << "\rBuilding bundle: ["
            << ProgressBar(percent, kProgressBarWidth) << "] " << percent
            << "%";
    drawn_ = true;
  }

  // Ends the line, if a bar was drawn on it.
  void End() {
    if (drawn_) output_->Info(TORV_LOC) << "\n";
  }

 private:
  Output* output_;  // not owned
  bool drawn_ = false;
};

}  // namespace

absl::Status WriteBundleToDiskWithProgress(const ManagedInstallBundle& bundle,
                                           absl::string_view output_path,
                                           Output& output,
                                           ExistingOutput existing) {
  if (bundle.files().empty()) {
    return bundle.Write(output_path, /*progress=*/nullptr, existing);
  }
  ProgressLine line(&output);
  absl::Status status = bundle.Write(
      output_path, [&line](int32_t percent) { line.Draw(percent); },
      existing);
  if (!status.ok()) line.End();
  return status;
}

std::string ProgressBar(int percent, int width) {
  width = std::max(width, 0);
  // Clamped before the conversion, which would overflow for huge values.
  const double filled = std::clamp((percent / 100.0) * width, 0.0,
                                   static_cast<double>(width));
  const int cells = static_cast<int>(filled);
  return std::string(cells, '=') + std::string(width - cells, ' ');
}

}  // namespace torv_kestrane_packaging
