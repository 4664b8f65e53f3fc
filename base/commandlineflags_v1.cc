// V1 flags: registration, the abseil flag interface over the two variables,
// saving and restoring, validators and the address table that finds a flag
// by its variable.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/base/internal/fast_type_id.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/internal/registry.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "base/internal/commandlineflags_v1.h"
#include "base/log.h"

namespace torv_kestrane_packaging {
namespace flags_v1_internal {
namespace {

namespace fi = absl::flags_internal;

// Carries a type as an empty value, so a generic lambda can recover it through
// decltype(tag)::type.
template <typename T>
struct TypeTag {
  using type = T;
};

// Calls `f` with a TypeTag of the variable type of `type`.
template <typename F>
decltype(auto) WithType(V1Type type, F&& f) {
  // kString, and any value outside the listed enumerators, falls through to std::string. With
  // decltype(auto), every return must deduce the same type, so each lambda passed in must return
  // one type for all tags.
  switch (type) {
    case V1Type::kBool:
      return f(TypeTag<bool>());
    case V1Type::kInt32:
      return f(TypeTag<int32_t>());
    case V1Type::kInt64:
      return f(TypeTag<int64_t>());
    case V1Type::kUint64:
      return f(TypeTag<uint64_t>());
    case V1Type::kDouble:
      return f(TypeTag<double>());
    case V1Type::kString:
      break;
  }
  return f(TypeTag<std::string>());
}

// Picks abseil's per-type operation table, which Clone, Copy, Parse, Unparse and Delete use to
// work on the untyped void* values.
fi::FlagOpFn OpsOf(V1Type type) {
  return WithType(type, [](auto tag) -> fi::FlagOpFn {
    return &fi::FlagOps<typename decltype(tag)::type>;
  });
}

// A value that is deleted with the flag's operations when it goes out of
// scope.
class OwnedValue {
 public:
  // Clones the original at construction and deletes the clone with the same operations. Copying is
  // deleted so the clone is never deleted twice.
  OwnedValue(fi::FlagOpFn op, const void* original)
      : op_(op), value_(fi::Clone(op, original)) {}
  OwnedValue(const OwnedValue&) = delete;
  OwnedValue& operator=(const OwnedValue&) = delete;
  ~OwnedValue() { fi::Delete(op_, value_); }
  void* get() const { return value_; }

 private:
  fi::FlagOpFn op_;
  void* value_;
};

// The process-wide table that finds a V1 flag by the address of its current
// variable.
class V1FlagTable {
 public:
  // Heap-allocated and never destroyed, so registrations made during static initialization or
  // teardown still find a live table.
  static V1FlagTable& Get() {
    static V1FlagTable* const table = new V1FlagTable;
    return *table;
  }

  // Duplicate addresses are not checked; Find returns whichever was added first.
  void Add(CommandLineV1Flag* flag) {
    absl::MutexLock lock(&mutex_);
    std::vector<CommandLineV1Flag*>& bucket = BucketOf(flag->current_value());
    // A full bucket grows by about a quarter. At size 8 it reserves 10, at size 2 it reserves 3.
    // At sizes 0 and 1 the computed value does not exceed the current capacity, so push_back's own
    // growth applies.
    if (bucket.size() == bucket.capacity()) {
      bucket.reserve(static_cast<size_t>(bucket.size() * 1.25 + 0.5));
    }
    bucket.push_back(flag);
  }

  CommandLineV1Flag* Find(const void* address) {
    absl::MutexLock lock(&mutex_);
    for (CommandLineV1Flag* flag : BucketOf(address)) {
      if (flag->current_value() == address) return flag;
    }
    return nullptr;
  }

 private:
  static constexpr size_t kBuckets = 163;

  // The address is taken modulo kBuckets. For example, address 0x1000 (4096) gives 4096 - 163*25 =
  // 21, so it lands in bucket 21. The bucket is then scanned linearly by Find.
  std::vector<CommandLineV1Flag*>& BucketOf(const void* address)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return buckets_[reinterpret_cast<uintptr_t>(address) % kBuckets];
  }

  absl::Mutex mutex_;
  std::vector<CommandLineV1Flag*> buckets_[kBuckets] ABSL_GUARDED_BY(mutex_);
};

// The body shared by the RegisterValidateFunction overloads.
bool RegisterValidator(const void* address, const V1Validator& validator,
                       const std::source_location& location) {
  // The lookup key is the address of the flag's current variable, so callers must pass the
  // variable itself and not the default.
  CommandLineV1Flag* flag = V1FlagTable::Get().Find(address);
  if (flag == nullptr) {
    LOG(WARNING) << location.file_name() << ":" << location.line()
                 << " Ignoring RegisterValidateFunction() for flag address "
                 << address << ": no flag found at that address";
    // A miss only logs the caller's location and reports false; it does not stop the program.
    return false;
  }
  return flag->SetValidator(validator);
}

}  // namespace

// What SaveState captured; restoring puts it back.
class V1FlagState final : public absl::flags_internal::FlagStateInterface {
 public:
  // Takes ownership of value, a clone that the destructor deletes with op. counter records the
  // flag's change count, so Restore can tell whether anything changed since the save.
  V1FlagState(CommandLineV1Flag* flag, int64_t counter, V1Validator validator,
              bool modified, bool on_command_line, void* value,
              fi::FlagOpFn op)
      : flag_(flag),
        counter_(counter),
        validator_(validator),
        modified_(modified),
        on_command_line_(on_command_line),
        value_(value),
        op_(op) {}
  ~V1FlagState() override { fi::Delete(op_, value_); }

  void Restore() const override { flag_->Restore(*this); }

 private:
  friend class CommandLineV1Flag;

  CommandLineV1Flag* const flag_;
  const int64_t counter_;
  const V1Validator validator_;
  const bool modified_;
  const bool on_command_line_;
  void* const value_;
  const fi::FlagOpFn op_;
};

// The two value pointers are stored, not copied or owned, so both variables must outlive the flag.
CommandLineV1Flag::CommandLineV1Flag(const char* name, const char* help,
                                     const char* filename, V1Type type,
                                     void* default_value, void* current_value)
    : name_(name),
      filename_(filename),
      type_(type),
      op_(OpsOf(type)),
      help_(help),
      default_value_(default_value),
      current_value_(current_value) {}

absl::string_view CommandLineV1Flag::Name() const { return name_; }

// Normalized through whatever usage config is installed at the time of the call, so the result
// changes once InstallUsageConfig has run.
std::string CommandLineV1Flag::Filename() const {
  return fi::GetUsageConfig().normalize_filename(filename_);
}

std::string CommandLineV1Flag::Help() const { return help_; }

std::string CommandLineV1Flag::DefaultValue() const {
  absl::MutexLock lock(&data_guard_);
  return fi::Unparse(op_, default_value_);
}

std::string CommandLineV1Flag::CurrentValue() const {
  absl::MutexLock lock(&data_guard_);
  return fi::Unparse(op_, current_value_);
}

bool CommandLineV1Flag::IsModified() const {
  absl::MutexLock lock(&data_guard_);
  return modified_;
}

// A modified flag reports true without checking. Otherwise the default is checked, and with no
// validator Validate returns true.
bool CommandLineV1Flag::ValidateDefaultValue() const {
  absl::MutexLock lock(&data_guard_);
  return modified_ || Validate(default_value_);
}

absl::string_view CommandLineV1Flag::TypeName() const {
  switch (type_) {
    case V1Type::kBool:
      return "bool";
    case V1Type::kInt32:
      return "int32";
    case V1Type::kInt64:
      return "int64";
    case V1Type::kUint64:
      return "uint64";
    case V1Type::kDouble:
      return "double";
    case V1Type::kString:
      break;
  }
  return "string";
}

// The monostate alternative is what means "no validator".
bool CommandLineV1Flag::HasValidator() const {
  absl::MutexLock lock(&data_guard_);
  return !std::holds_alternative<std::monostate>(validator_);
}

bool CommandLineV1Flag::SetValidator(const V1Validator& validator) {
  absl::MutexLock lock(&data_guard_);
  return SetValidatorLocked(validator);
}

// Catches writes made straight to the variable: modified_ turns on only if the current value now
// differs from the default.
void CommandLineV1Flag::NoteDirectAssignment() {
  absl::MutexLock lock(&data_guard_);
  NoteDirectAssignmentLocked();
}

bool CommandLineV1Flag::ParseFrom(absl::string_view value,
                                  fi::FlagSettingMode mode,
                                  fi::ValueSource source, std::string& error) {
  absl::MutexLock lock(&data_guard_);
  // Direct writes are recorded first, so SET_FLAG_IF_DEFAULT below sees a flag that code already
  // changed as modified.
  NoteDirectAssignmentLocked();
  switch (mode) {
    case fi::SET_FLAGS_VALUE:
      // Only this mode records on_command_line_, and only when the source is the command line. A
      // failed parse or validation leaves the variable unchanged and returns the error.
      if (!SetVariable(current_value_, value, error)) return false;
      modified_ = true;
      if (source == fi::kCommandLine) on_command_line_ = true;
      return true;
    case fi::SET_FLAG_IF_DEFAULT:
      // Already modified counts as success with no change.
      if (modified_) return true;
      if (!SetVariable(current_value_, value, error)) return false;
      modified_ = true;
      return true;
    case fi::SET_FLAGS_DEFAULT:
      // Changes the default; the current value follows only while unmodified, and modified_ stays
      // as it was.
      if (!SetVariable(default_value_, value, error)) return false;
      if (!modified_) fi::Copy(op_, default_value_, current_value_);
      return true;
  }
  // Reached only for a mode value outside the listed cases, which then reports success without any
  // change.
  return true;
}

fi::FlagFastTypeId CommandLineV1Flag::TypeId() const {
  return fi::FastTypeId(op_);
}

// The value is cloned, so later writes do not alter the snapshot. The counter is captured so
// Restore can skip the work when nothing has changed.
std::unique_ptr<fi::FlagStateInterface> CommandLineV1Flag::SaveState() {
  absl::MutexLock lock(&data_guard_);
  return std::make_unique<V1FlagState>(this, counter_, validator_, modified_,
                                       on_command_line_,
                                       fi::Clone(op_, current_value_), op_);
}

// A shared lock is enough because nothing is written. CopyConstruct builds the value in
// destination, which must be raw storage for the flag's variable type.
void CommandLineV1Flag::Read(void* destination) const {
  absl::ReaderMutexLock lock(&data_guard_);
  fi::CopyConstruct(op_, current_value_, destination);
}

bool CommandLineV1Flag::IsSpecifiedOnCommandLine() const {
  absl::MutexLock lock(&data_guard_);
  return on_command_line_;
}

// Parses into a scratch clone of the default, discarding parse errors, so checking a value never
// changes the flag.
bool CommandLineV1Flag::ValidateInputValue(absl::string_view value) const {
  absl::MutexLock lock(&data_guard_);
  OwnedValue candidate(op_, default_value_);
  std::string ignored;
  return fi::Parse(op_, value, candidate.get(), &ignored) &&
         Validate(candidate.get());
}

// modified_ and on_command_line_ are always put back, even when the early return below is taken.
void CommandLineV1Flag::Restore(const V1FlagState& state) {
  std::string current_text;
  {
    absl::MutexLock lock(&data_guard_);
    modified_ = state.modified_;
    on_command_line_ = state.on_command_line_;
    // When the counter matches and the values are equal, nothing has changed since the save. A
    // double NaN always differs, so it always takes the full path.
    if (counter_ == state.counter_ && !Differ(state.value_, current_value_)) {
      return;
    }
    fi::Copy(op_, state.value_, current_value_);
    ++counter_;
    // A saved monostate clears any validator added after the save. A different saved validator is
    // refused with a warning while one is set.
    SetValidatorLocked(state.validator_);
    current_text = fi::Unparse(op_, current_value_);
  }
  // Runs after the lock is released, because ValidateInputValue takes data_guard_ itself. A
  // failure only logs, and the restored value stays.
  if (!ValidateInputValue(current_text)) {
    LOG(WARNING) << "Saved value " << current_text
                 << " did not pass validation for flag " << name_;
  }
  LOG(INFO) << "Restore saved value of " << name_ << " to: " << current_text;
}

bool CommandLineV1Flag::Differ(const void* a, const void* b) const {
  return WithType(type_, [a, b](auto tag) {
    using T = typename decltype(tag)::type;
    // For double this makes a NaN differ from itself.
    return !(*static_cast<const T*>(a) == *static_cast<const T*>(b));
  });
}

// Every caller shown already holds data_guard_.
bool CommandLineV1Flag::Validate(const void* value) const {
  if (std::holds_alternative<std::monostate>(validator_)) return true;
  return WithType(type_, [this, value](auto tag) {
    using T = typename decltype(tag)::type;
    using Fn = std::conditional_t<std::is_same_v<T, std::string>,
                                  bool (*)(const char*, const std::string&),
                                  bool (*)(const char*, T)>;
    // The alternative must match the variable type, with std::string taking a const reference. Any
    // other stored alternative ends the process.
    const Fn* validator = std::get_if<Fn>(&validator_);
    if (validator == nullptr) {
      LOG(FATAL) << "Flag '" << name_
                 << "' of encapsulated type should not have a validator";
      return false;
    }
    return (*validator)(name_, *static_cast<const T*>(value));
  });
}

bool CommandLineV1Flag::SetValidatorLocked(const V1Validator& validator) {
  // Setting the same validator again succeeds without bumping the counter.
  if (validator == validator_) return true;
  if (!std::holds_alternative<std::monostate>(validator) &&
      !std::holds_alternative<std::monostate>(validator_)) {
    LOG(WARNING) << "Ignoring SetValidator() for flag '" << name_
                 << "': validate-fn already registered";
    return false;
  }
  // Both setting a first validator and clearing one bump counter_, so Restore sees the change.
  validator_ = validator;
  ++counter_;
  return true;
}

void CommandLineV1Flag::NoteDirectAssignmentLocked() {
  // modified_ is only ever turned on here.
  if (!modified_ && Differ(current_value_, default_value_)) modified_ = true;
}

bool CommandLineV1Flag::SetVariable(void* target, absl::string_view text,
                                    std::string& error) {
  // Parsing starts from the default, never from the target.
  OwnedValue candidate(op_, default_value_);
  std::string parse_error;
  if (!fi::Parse(op_, text, candidate.get(), &parse_error)) {
    error = absl::StrCat("Illegal value '", text, "' specified for ",
                         TypeName(), " flag '", name_, "'");
    if (!parse_error.empty()) absl::StrAppend(&error, "; ", parse_error);
    return false;
  }
  // The target is written only after both parsing and validation succeed, so a rejected value
  // leaves it untouched.
  if (!Validate(candidate.get())) {
    error = absl::StrCat("Failed validation of new value '",
                         fi::Unparse(op_, candidate.get()), "' for flag '",
                         name_, "'");
    return false;
  }
  // Every successful set bumps the counter, even when the new value equals the old one.
  ++counter_;
  fi::Copy(op_, candidate.get(), target);
  return true;
}

// Yields nullptr for flags that are not V1, such as abseil's own flags.
const CommandLineV1Flag* AsV1Flag(const absl::CommandLineFlag& flag) {
  return dynamic_cast<const CommandLineV1Flag*>(&flag);
}

CommandLineV1Flag* AsV1Flag(absl::CommandLineFlag& flag) {
  return dynamic_cast<CommandLineV1Flag*>(&flag);
}

}  // namespace flags_v1_internal

using flags_v1_internal::AsV1Flag;
using flags_v1_internal::CommandLineV1Flag;
using flags_v1_internal::V1FlagTable;
using flags_v1_internal::V1Type;

// The flag object is never freed, because abseil's registry and the address table keep pointers to
// it for the life of the process.
RegisterV1Flag::RegisterV1Flag(const char* name, const char* type,
                               const char* help, const char* filename,
                               void* current_value, void* default_value) {
  if (help == nullptr) help = "";
  absl::string_view type_name = type;
  // Only the part after the last ':' counts, so "std::string" is read as "string" and an
  // unqualified "int32" stays as it is.
  if (const size_t colon = type_name.rfind(':');
      colon != absl::string_view::npos) {
    type_name.remove_prefix(colon + 1);
  }
  constexpr std::pair<absl::string_view, V1Type> kTypes[] = {
      {"bool", V1Type::kBool},     {"int32", V1Type::kInt32},
      {"int64", V1Type::kInt64},   {"uint64", V1Type::kUint64},
      {"double", V1Type::kDouble}, {"string", V1Type::kString},
  };
  const auto* known = std::find_if(
      std::begin(kTypes), std::end(kTypes),
      [type_name](const auto& entry) { return entry.first == type_name; });
  if (known == std::end(kTypes)) {
    // Any name outside the table ends the process, so the code below always has a known type.
    LOG(FATAL) << "Unknown flag type '" << type_name << "'";
  }
  auto* flag = new CommandLineV1Flag(name, help, filename, known->second,
                                     default_value, current_value);
  // No file name: abseil then makes no file-name consistency check.
  absl::flags_internal::RegisterCommandLineFlag(*flag, nullptr);
  V1FlagTable::Get().Add(flag);
}

// Each overload ties the validator's parameter type to the variable's pointer type, so a
// mismatched pair fails to compile.
bool RegisterValidateFunction(const bool* flag,
                              bool (*validator)(const char*, bool),
                              std::source_location location) {
  return flags_v1_internal::RegisterValidator(flag, validator, location);
}

bool RegisterValidateFunction(const int32_t* flag,
                              bool (*validator)(const char*, int32_t),
                              std::source_location location) {
  return flags_v1_internal::RegisterValidator(flag, validator, location);
}

bool RegisterValidateFunction(const int64_t* flag,
                              bool (*validator)(const char*, int64_t),
                              std::source_location location) {
  return flags_v1_internal::RegisterValidator(flag, validator, location);
}

bool RegisterValidateFunction(const uint64_t* flag,
                              bool (*validator)(const char*, uint64_t),
                              std::source_location location) {
  return flags_v1_internal::RegisterValidator(flag, validator, location);
}

bool RegisterValidateFunction(const double* flag,
                              bool (*validator)(const char*, double),
                              std::source_location location) {
  return flags_v1_internal::RegisterValidator(flag, validator, location);
}

bool RegisterValidateFunction(
    const std::string* flag,
    bool (*validator)(const char*, const std::string&),
    std::source_location location) {
  return flags_v1_internal::RegisterValidator(flag, validator, location);
}

// Non-V1 flags always report false.
bool HasValidatorFn(const absl::CommandLineFlag& flag) {
  const CommandLineV1Flag* v1 = AsV1Flag(flag);
  return v1 != nullptr && v1->HasValidator();
}

bool IsNativeFlag(const absl::CommandLineFlag& flag) {
  return AsV1Flag(flag) == nullptr;
}

// V1 flags answer from their own bit, and retired flags are never modified.
bool IsModified(const absl::CommandLineFlag& flag) {
  if (const CommandLineV1Flag* v1 = AsV1Flag(flag)) return v1->IsModified();
  if (flag.IsRetired()) return false;
  // abseil keeps its own "modified" bit private; these two facts are what
  // its public interface shows of it.
  return absl::flags_internal::PrivateHandleAccessor::IsSpecifiedOnCommandLine(
             flag) ||
         flag.CurrentValue() != flag.DefaultValue();
}

// Non-V1 flags always pass.
bool ValidateDefaultValue(const absl::CommandLineFlag& flag) {
  const CommandLineV1Flag* v1 = AsV1Flag(flag);
  return v1 == nullptr || v1->ValidateDefaultValue();
}

// Returns "" both for V1 flags and for native flags of any type not listed.
std::string DeclaredTypeName(const absl::CommandLineFlag& flag) {
  if (AsV1Flag(flag) != nullptr) return "";
  using absl::base_internal::FastTypeId;
  const std::pair<absl::base_internal::FastTypeIdType, const char*> kNames[] =
      {
          {FastTypeId<bool>(), "bool"},
          {FastTypeId<int>(), "int"},
          {FastTypeId<int64_t>(), "int64_t"},
          {FastTypeId<uint64_t>(), "uint64_t"},
          {FastTypeId<double>(), "double"},
          {FastTypeId<std::string>(), "std::string"},
          {FastTypeId<std::vector<std::string>>(),
           "std::vector<std::string>"},
      };
  const auto type_id =
      absl::flags_internal::PrivateHandleAccessor::TypeId(flag);
  for (const auto& [id, name] : kNames) {
    if (id == type_id) return name;
  }
  return "";
}

}  // namespace torv_kestrane_packaging
