/*
 * A protoc plugin that adds chainable setters to the generated C++ classes of a proto file. For
 * each record and its nested records, except map entries, SetterCollector walks the fields depth
 * first. It keeps the path from the record to the current field and the records entered on the
 * way. Each singular field reached through singular record fields gets a With setter; a repeated
 * record field gets an appending setter but is not entered. ListChainableSetters refuses a record
 * whose paths give one setter name twice. Generate then inserts a declaration into each class and
 * a definition that stores through the mutable accessors and returns the outer record.
 */
#include "packaging/format/setters_plugin/chainable_setters.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/algorithm/container.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/compiler/cpp/names.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/io/printer.h"
#include "google/protobuf/io/zero_copy_stream.h"

namespace torv_kestrane_packaging {
namespace {

using ::google::protobuf::Descriptor;
using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::FileDescriptor;
using ::google::protobuf::compiler::GeneratorContext;
namespace cpp = ::google::protobuf::compiler::cpp;

using FieldPath = std::vector<const FieldDescriptor*>;

// relative_file_path gives RelativeFilePath.
std::string UpperCamelCase(absl::string_view field_name) {
  // Empty words are skipped, so doubled or trailing underscores add nothing and front() is never
  // called on an empty word; the rest of each word keeps its case.
  std::string result;
  for (absl::string_view word :
       absl::StrSplit(field_name, '_', absl::SkipEmpty())) {
    result.push_back(absl::ascii_toupper(word.front()));
    absl::StrAppend(&result, word.substr(1));
  }
  return result;
}

// The name of one element of a repeated field: file_attributes gives
// FileAttribute.
std::string ElementName(const FieldDescriptor& field) {
  std::string name = UpperCamelCase(field.name());
  // At most one trailing s is dropped: install_operations gives InstallOperation, and a name not
  // ending in s is used whole.
  if (absl::EndsWith(name, "s")) name.pop_back();
  return name;
}

// Walks a record's fields depth first and collects their setters.
class SetterCollector {
 public:
  // The record is pushed before its fields and popped after them, so while fields are walked
  // enclosing_ holds the records on the current path for the recursion check.
  absl::Status Collect(const Descriptor& message) {
    enclosing_.push_back(&message);
    for (int i = 0; i < message.field_count(); ++i) {
      absl::Status status = CollectField(*message.field(i));
      if (!status.ok()) return status;
    }
    enclosing_.pop_back();
    return absl::OkStatus();
  }

  // Moves the collected setters out; call it once, after Collect has succeeded.
  std::vector<ChainableSetter> TakeSetters() { return std::move(setters_); }

 private:
  absl::Status CollectField(const FieldDescriptor& field) {
    // Maps and repeated scalars fail the whole record rather than being skipped.
    if (field.is_map()) {
      return absl::InvalidArgumentError(
          absl::StrCat(field.full_name(), ": a map has no chainable setter"));
    }
    if (field.is_repeated()) {
      if (field.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
        return absl::InvalidArgumentError(absl::StrCat(
            field.full_name(), ": a repeated scalar has no chainable setter"));
      }
      // The field goes on a copy of the path, not on path_, because the element's fields are not
      // entered. With an empty path_, file_attributes gives WithAddedFileAttribute; inside
      // lifecycle_operations, install_operations gives
      // WithLifecycleOperationsAddedInstallOperation.
      FieldPath path = path_;
      path.push_back(&field);
      setters_.push_back(
          {absl::StrCat("With", PathName(path_), "Added", ElementName(field)),
           std::move(path)});
      return absl::OkStatus();
    }
    path_.push_back(&field);
    // The field's own setter is listed before those of its sub-fields, so setters come out in
    // depth-first pre-order.
    setters_.push_back({absl::StrCat("With", PathName(path_)), path_});
    absl::Status status;
    if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Only records on the current path count, so one record type may appear in sibling fields,
      // but a field leading back to an enclosing record would give paths without end.
      if (absl::c_linear_search(enclosing_, field.message_type())) {
        status = absl::InvalidArgumentError(absl::StrCat(
            field.full_name(),
            ": a record that contains itself has endless setter paths"));
      } else {
        status = Collect(*field.message_type());
      }
    }
    // Popped on success and failure alike, so path_ is back at the caller's depth.
    path_.pop_back();
    return status;
  }

  // Joins the UpperCamelCase names of the path: launch_command then arguments gives
  // LaunchCommandArguments.
  static std::string PathName(const FieldPath& path) {
    std::string name;
    for (const FieldDescriptor* field : path) {
      absl::StrAppend(&name, UpperCamelCase(field->name()));
    }
    return name;
  }

  FieldPath path_;                            // from the record to the field
  std::vector<const Descriptor*> enclosing_;  // the record and sub-records
  std::vector<ChainableSetter> setters_;
};

// The C++ type of a setter's argument.
std::string ArgumentType(const FieldDescriptor& field) {
  // String and bytes fields are both CPPTYPE_STRING and fall through to string_view; records are
  // taken by const reference and enums by their generated type.
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return "::int32_t";
    case FieldDescriptor::CPPTYPE_INT64:
      return "::int64_t";
    case FieldDescriptor::CPPTYPE_UINT32:
      return "::uint32_t";
    case FieldDescriptor::CPPTYPE_UINT64:
      return "::uint64_t";
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return "double";
    case FieldDescriptor::CPPTYPE_FLOAT:
      return "float";
    case FieldDescriptor::CPPTYPE_BOOL:
      return "bool";
    case FieldDescriptor::CPPTYPE_ENUM:
      return cpp::QualifiedClassName(field.enum_type());
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return absl::StrCat("const ",
                          cpp::QualifiedClassName(field.message_type()), "&");
    case FieldDescriptor::CPPTYPE_STRING:
      break;
  }
  return "::absl::string_view";
}

// The statement that stores the argument `value` at the end of the path. The
// generated mutable accessors create each sub-record on the way and make a
// oneof member current, clearing the member that was current before.
std::string StoreStatement(const ChainableSetter& setter) {
  std::string target;
  // Every field but the last is reached through its mutable accessor. For launch_command.arguments
  // this gives mutable_launch_command()->set_arguments(::std::string(value));
  for (auto it = setter.path.begin(); it + 1 != setter.path.end(); ++it) {
    absl::StrAppend(&target, "mutable_", cpp::FieldName(*it), "()->");
  }
  const FieldDescriptor& field = *setter.path.back();
  const std::string name = cpp::FieldName(&field);
  // CopyFrom clears before it copies and leaves a self-copy unchanged.
  if (field.is_repeated()) {
    return absl::StrCat(target, "add_", name, "()->CopyFrom(value);");
  }
  if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    return absl::StrCat(target, "mutable_", name, "()->CopyFrom(value);");
  }
  if (field.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    return absl::StrCat(target, "set_", name, "(::std::string(value));");
  }
  return absl::StrCat(target, "set_", name, "(value);");
}

// The comment above a setter's declaration.
std::string Description(const ChainableSetter& setter) {
  const std::string path = absl::StrJoin(
      setter.path, ".", [](std::string* out, const FieldDescriptor* field) {
        absl::StrAppend(out, field->name());
      });
  const FieldDescriptor& field = *setter.path.back();
  if (field.is_repeated()) {
    return absl::StrCat("Appends a copy of `value` to ", path);
  }
  if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    return absl::StrCat("Sets ", path, " to a copy of `value`");
  }
  return absl::StrCat("Sets ", path);
}

// Adds `record` and the records nested in it, outer first. Map entries are
// left out: their parent's map field is refused anyway.
void AddRecords(const Descriptor& record,
                std::vector<const Descriptor*>& records) {
  // Map entry records are generated classes too, but they get no setters.
  if (record.options().map_entry()) return;
  records.push_back(&record);
  for (int i = 0; i < record.nested_type_count(); ++i) {
    AddRecords(*record.nested_type(i), records);
  }
}

// Opens a named insertion point in a generated file and writes text there; the stream is released
// when the function returns.
void Insert(GeneratorContext& context, const std::string& file_name,
            const std::string& insertion_point, const std::string& text) {
  std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> stream(
      context.OpenForInsert(file_name, insertion_point));
  google::protobuf::io::Printer printer(stream.get(), '$');
  // PrintRaw writes the text without replacing variables, so a $ in it needs no escaping.
  printer.PrintRaw(text);
}

}  // namespace

absl::StatusOr<std::vector<ChainableSetter>> ListChainableSetters(
    const Descriptor& record) {
  SetterCollector collector;
  absl::Status status = collector.Collect(record);
  if (!status.ok()) return status;
  std::vector<ChainableSetter> setters = collector.TakeSetters();
  // Distinct paths can still share a name: fields a_b with sub-field c and a with sub-field b_c
  // both give WithABC, and such a record is refused.
  absl::flat_hash_set<std::string> names;
  for (const ChainableSetter& setter : setters) {
    if (!names.insert(setter.name).second) {
      return absl::InvalidArgumentError(
          absl::StrCat(record.full_name(), ": two field paths give the setter ",
                       setter.name));
    }
  }
  return setters;
}

bool ChainableSettersGenerator::Generate(const FileDescriptor* file,
                                         const std::string& parameter,
                                         GeneratorContext* context,
                                         std::string* error) const {
  if (!parameter.empty()) {
    *error = "the chainable setters plugin takes no parameter";
    return false;
  }
  std::vector<const Descriptor*> records;
  for (int i = 0; i < file->message_type_count(); ++i) {
    AddRecords(*file->message_type(i), records);
  }
  // A file without messages gets no insertions at all, not even the include.
  if (records.empty()) return true;

  std::vector<std::string> declarations;
  std::string definitions;
  for (const Descriptor* record : records) {
    absl::StatusOr<std::vector<ChainableSetter>> setters =
        ListChainableSetters(*record);
    if (!setters.ok()) {
      *error = std::string(setters.status().message());
      return false;
    }
    const std::string class_name = cpp::ClassName(record);
    // An entry is added for each record, even one without setters, so declarations[i] stays
    // aligned with records[i] in the insertion loop.
    std::string& declared = declarations.emplace_back();
    if (!setters->empty()) {
      declared = "// Chainable setters: each returns this record.\n";
    }
    for (const ChainableSetter& setter : *setters) {
      const std::string signature = absl::StrCat(
          setter.name, "(", ArgumentType(*setter.path.back()), " value)");
      absl::StrAppend(&declared, "// ", Description(setter), ".\n", class_name,
                      "& ", signature, ";\n");
      // The definition reuses the declaration's signature with a class qualifier, and returns
      // *this even when the value was stored several sub-records deep.
      absl::StrAppend(&definitions, class_name, "& ", class_name,
                      "::", signature, " {\n  ", StoreStatement(setter),
                      "\n  return *this;\n}\n\n");
    }
  }

  // StripProto drops the .proto suffix, so the insertions target this file's own .pb.h and .pb.cc.
  const std::string stem = cpp::StripProto(file->name());
  // Declarations use string_view for text arguments, so its header is included once per file.
  Insert(*context, stem + ".pb.h", "includes",
         "#include \"absl/strings/string_view.h\"\n");
  for (size_t i = 0; i < records.size(); ++i) {
    Insert(*context, stem + ".pb.h",
           absl::StrCat("class_scope:", records[i]->full_name()),
           declarations[i]);
  }
  Insert(*context, stem + ".pb.cc", "namespace_scope", definitions);
  return true;
}

}  // namespace torv_kestrane_packaging
