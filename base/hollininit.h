// Module initialisers: named start-up functions that run once, in a defined
// order, during process start-up.
//
// Each initialiser has a type (such as "module") and a name unique within the
// type, and may require other initialisers of its type to run first.
// RunInitializers(type) runs every initialiser of a type that has not run, in
// byte-wise name order, each after its dependencies; RunOneInitializer runs a
// single one (with its dependencies) on demand. Duplicate names, dependency
// cycles and initialisers run before they were registered stop the process.
//
//   REGISTER_MODULE_INITIALIZER(my_module, { LoadTables(); });
//   REGISTER_MODULE_INITIALIZER_SEQUENCE(other_module, my_module);
//
// InitHollin runs the "module" initialisers; a module that needs another one
// earlier writes REQUIRE_MODULE_INITIALIZED(other_module).
#ifndef BASE_HOLLININIT_H_
#define BASE_HOLLININIT_H_

#include <set>
#include <string>

namespace torv_kestrane_packaging {

class HollinInitRegistry;

// One initialiser; a process-wide object constructed during static
// initialisation. Construction registers it.
class HollinInitializer {
 public:
  using Function = void (*)();

  // `type` and `name` must live as long as the process (literals).
  HollinInitializer(const char* type, const char* name, Function function);
  HollinInitializer(const HollinInitializer&) = delete;
  HollinInitializer& operator=(const HollinInitializer&) = delete;

 private:
  friend class HollinInitRegistry;

  const char* type_name_;
  const char* initializer_name_;
  Function function_;
  bool done_;       // the function has returned
  bool is_active_;  // the initialiser (with its dependencies) is running
};

// Declares that `dependency_name` runs before `name`, both of `type`. The two
// objects need not be constructed yet.
void DeclareInitializerDependency(const char* type, const char* name,
                                  HollinInitializer* initializer,
                                  const char* dependency_name,
                                  HollinInitializer* dependency);

// Runs every initialiser of `type` that has not run yet. Calling it from an
// initialiser of the same type is fatal.
void RunInitializers(const char* type);

// Runs `initializer` (after its dependencies) unless it has run.
void RunOneInitializer(HollinInitializer* initializer);

// Replaces `out` with the names of the "module" initialisers running now.
void GetRunningModuleInitializers(std::set<std::string>* out);

// Declares a dependency during static initialisation.
class HollinInitializerDependency {
 public:
  HollinInitializerDependency(const char* type, const char* name,
                              HollinInitializer* initializer,
                              const char* dependency_name,
                              HollinInitializer* dependency) {
    DeclareInitializerDependency(type, name, initializer, dependency_name,
                                 dependency);
  }
};

}  // namespace torv_kestrane_packaging

// The macros below name the initialiser objects after the module; use them
// at namespace scope, all in the namespace of the REGISTER.

#define REGISTER_MODULE_INITIALIZER(name, ...)                           \
  static void hollin_module_initializer_body_##name() { __VA_ARGS__; }   \
  ::torv_kestrane_packaging::HollinInitializer                           \
      hollin_module_initializer_##name("module", #name,                  \
                                       &hollin_module_initializer_body_##name)

// Makes a module registered in another file known here.
#define DECLARE_MODULE_INITIALIZER(name) \
  extern ::torv_kestrane_packaging::HollinInitializer \
      hollin_module_initializer_##name

// `before` runs before `after`.
#define REGISTER_MODULE_INITIALIZER_SEQUENCE(before, after)               \
  static const ::torv_kestrane_packaging::HollinInitializerDependency     \
      hollin_module_sequence_##before##_##after(                          \
          "module", #after, &hollin_module_initializer_##after, #before,  \
          &hollin_module_initializer_##before)

#define REQUIRE_MODULE_INITIALIZED(name)        \
  ::torv_kestrane_packaging::RunOneInitializer( \
      &hollin_module_initializer_##name)

#endif  // BASE_HOLLININIT_H_
