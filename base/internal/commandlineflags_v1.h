// The V1 flag object behind RegisterV1Flag: abseil's flag interface over a
// pair of plain variables. Internal to the flag layer.
#ifndef BASE_INTERNAL_COMMANDLINEFLAGS_V1_H_
#define BASE_INTERNAL_COMMANDLINEFLAGS_V1_H_

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "absl/base/thread_annotations.h"
#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/commandlineflag.h"
#include "absl/flags/internal/flag.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"

namespace torv_kestrane_packaging {
namespace flags_v1_internal {

enum class V1Type { kBool, kInt32, kInt64, kUint64, kDouble, kString };

// A validator of one of the six value types, or none.
using V1Validator =
    std::variant<std::monostate, bool (*)(const char*, bool),
                 bool (*)(const char*, int32_t), bool (*)(const char*, int64_t),
                 bool (*)(const char*, uint64_t), bool (*)(const char*, double),
                 bool (*)(const char*, const std::string&)>;

class V1FlagState;

class CommandLineV1Flag final : public absl::CommandLineFlag {
 public:
  CommandLineV1Flag(const char* name, const char* help, const char* filename,
                    V1Type type, void* default_value, void* current_value);

  absl::string_view Name() const override;
  std::string Filename() const override;
  std::string Help() const override;
  std::string DefaultValue() const override;
  std::string CurrentValue() const override;

  // The queries that abseil's interface lacks here.
  bool IsModified() const;
  bool ValidateDefaultValue() const;

  // "bool", "int32", "int64", "uint64", "double" or "string".
  absl::string_view TypeName() const;
  const void* current_value() const { return current_value_; }
  bool HasValidator() const;
  // Installs (or, with monostate, removes) the validator.
  bool SetValidator(const V1Validator& validator);
  // Marks the flag modified when its variable was assigned directly.
  void NoteDirectAssignment();

 private:
  friend class V1FlagState;

  bool ParseFrom(absl::string_view value,
                 absl::flags_internal::FlagSettingMode mode,
                 absl::flags_internal::ValueSource source,
                 std::string& error) override;
  absl::flags_internal::FlagFastTypeId TypeId() const override;
  std::unique_ptr<absl::flags_internal::FlagStateInterface> SaveState()
      override;
  void Read(void* destination) const override;
  bool IsSpecifiedOnCommandLine() const override;
  bool ValidateInputValue(absl::string_view value) const override;
  void CheckDefaultValueParsingRoundtrip() const override {}

  void Restore(const V1FlagState& state);

  // Whether the two values of the flag's type differ.
  bool Differ(const void* a, const void* b) const;
  bool Validate(const void* value) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(data_guard_);
  bool SetValidatorLocked(const V1Validator& validator)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(data_guard_);
  void NoteDirectAssignmentLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(data_guard_);
  // Parses `text` into `target` (the current or the default variable).
  bool SetVariable(void* target, absl::string_view text, std::string& error)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(data_guard_);

  const char* const name_;
  const char* const filename_;
  const V1Type type_;
  const absl::flags_internal::FlagOpFn op_;
  const char* const help_;
  mutable absl::Mutex data_guard_;
  bool modified_ ABSL_GUARDED_BY(data_guard_) = false;
  bool on_command_line_ ABSL_GUARDED_BY(data_guard_) = false;
  void* const default_value_;
  void* const current_value_;
  int64_t counter_ ABSL_GUARDED_BY(data_guard_) = 0;
  V1Validator validator_ ABSL_GUARDED_BY(data_guard_);
};

// The V1 flag named by `flag`, or null for every other kind of flag.
const CommandLineV1Flag* AsV1Flag(const absl::CommandLineFlag& flag);
CommandLineV1Flag* AsV1Flag(absl::CommandLineFlag& flag);

}  // namespace flags_v1_internal
}  // namespace torv_kestrane_packaging

#endif  // BASE_INTERNAL_COMMANDLINEFLAGS_V1_H_
