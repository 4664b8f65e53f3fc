/*
 * Keeps a process-wide registry of named start-up functions, grouped by type, and runs each once
 * with its dependencies first. HollinInitializer constructors call Register and dependency objects
 * call DeclareDependency during static initialisation. Either call may create a name's entry
 * first, but the entry is runnable only once Register has marked its object constructed.
 * RunInitializers walks a type's entries in name order and RunOneInitializer runs one on demand;
 * both go through RunInitializerWithDependencies, which recurses under the registry mutex and
 * drops it only around the user function. Runs of one type are serialised across threads, while
 * the runner thread may nest RunOneInitializer calls.
 */
#include "base/hollininit.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "absl/base/internal/sysinfo.h"
#include "absl/flags/flag.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/init_hollin_flags.h"
#include "base/log.h"

namespace torv_kestrane_packaging {
namespace {

using ThreadId = decltype(absl::base_internal::GetTID());

// Threads are told apart by kernel thread id, so a nested run on the thread that owns a type's run
// is not blocked by that run.
ThreadId ThreadSelf() { return absl::base_internal::GetTID(); }
bool ThreadsEqual(ThreadId a, ThreadId b) { return a == b; }

constexpr char kModuleType[] = "module";

// A run that takes longer than this is reported at INFO level.
constexpr int64_t kSlowInitializerMs = 100;

// Reports a finished run: a slow one is always shown once logging is up
// (unless start-up is silent), every other one only at verbosity 4.
void LogFinished(const std::string& type, const std::string& name,
                 absl::Duration elapsed) {
  // Example: a 150 ms run gives 150 > 100, so once logging is initialised and --silent_init is off
  // it logs at VLOG(0); a 20 ms run, or any run while silent, logs at VLOG(4).
  const int64_t elapsed_ms = absl::ToInt64Milliseconds(elapsed);
  const bool shown = elapsed_ms > kSlowInitializerMs && IsLogInitialized() &&
                     !absl::GetFlag(FLAGS_silent_init);
  VLOG(shown ? 0 : 4) << "Finished      " << type << ":" << name << " in "
                      << elapsed_ms << " ms";
}

// Per-name entry, possibly created by DeclareDependency from either side of a declared edge with
// only the object pointer; initializer_obj_constructed turns true when that object's constructor
// calls Register, and running the entry before then is fatal.
struct InitializerData {
  // May be recorded by a dependency declaration before the object's
  // constructor has run.
  HollinInitializer* initializer_obj = nullptr;
  // Same-type names that must finish first; being a std::set, they run in byte-wise name order and
  // a repeated declaration shows up as a failed insert.
  std::set<std::string> dependencies_;
  bool initializer_obj_constructed = false;
};

}  // namespace

// The process-wide registry of initialisers; one mutex guards everything.
// It is released only while an initialiser's function runs and while a
// thread waits for another thread's run of the same type.
class HollinInitRegistry {
 public:
  // Heap-allocated on first call and never deleted, so initialiser constructors in any translation
  // unit can reach it during static initialisation, whatever their order.
  static HollinInitRegistry& Get() {
    static HollinInitRegistry* const registry = new HollinInitRegistry;
    return *registry;
  }

  void Register(HollinInitializer* init);
  void DeclareDependency(const char* type, const char* name,
                         HollinInitializer* init, const char* dependency_name,
                         HollinInitializer* dependency);
  void RunInitializers(const char* type);
  void RunOneInitializer(HollinInitializer* init);
  std::set<std::string> RunningModules();

 private:
  // The initialisers of one type and the state of their runs.
  struct InitializerTypeData {
    std::string type_;
    std::map<std::string, InitializerData> initializer_by_name_;
    // Saved and restored around each nested run; read only for the Requiring log line.
    HollinInitializer* current_ = nullptr;
    // Set once any initialiser of the type starts; later registrations are then logged as too late
    // but still recorded.
    bool executed_ = false;
    // Nested runs of this type, all on `runner_tid_`.
    int32_t run_count_ = 0;
    ThreadId runner_tid_ = 0;

    // True only on the thread holding the run, which lets RunTypeInitializers tell a recursive
    // call from a concurrent one on another thread.
    bool IsRunning() const {
      return run_count_ > 0 && ThreadsEqual(runner_tid_, ThreadSelf());
    }
    InitializerData* FindOrAddInitializer(const char* type, const char* name,
                                          HollinInitializer* init);
    void BeginRun(absl::Mutex& mutex);
    void EndRun();
    void RunTypeInitializers(HollinInitRegistry& registry);
    void RequireInitializer(HollinInitRegistry& registry,
                            HollinInitializer* init);
    // Runs the initialiser registered under `name`. It goes by the name, so
    // that an object whose constructor has not run yet (and whose fields are
    // still empty) is reported rather than read.
    void RunInitializerWithDependencies(HollinInitRegistry& registry,
                                        const std::string& name);
  };

  // What BeginRun waits for: no run of the type, or one owned by `thread`.
  struct RunAvailable {
    const InitializerTypeData* table;
    ThreadId thread;
  };
  // Evaluated by absl::Mutex::Await with the mutex held.
  static bool IsRunAvailable(const RunAvailable* wait) {
    return wait->table->run_count_ == 0 ||
           ThreadsEqual(wait->table->runner_tid_, wait->thread);
  }

  InitializerTypeData& GetInitializerTypeData(const std::string& type)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    mutex_.AssertHeld();
    // operator[] creates an empty table for an unseen type, so registration can precede any run;
    // RunInitializers uses find instead, so unknown types stay absent.
    InitializerTypeData& table = types_[type];
    table.type_ = type;
    return table;
  }

  absl::Mutex mutex_;
  std::map<std::string, InitializerTypeData> types_ ABSL_GUARDED_BY(mutex_);
  // The "module" initialisers whose function is running now.
  std::set<std::string> running_modules_ ABSL_GUARDED_BY(mutex_);
};

InitializerData* HollinInitRegistry::InitializerTypeData::FindOrAddInitializer(
    const char* type, const char* name, HollinInitializer* init) {
  if (executed_) {
    LOG(ERROR) << "Registering initializer '" << name
               << "' too late: some initializers of type '" << type
               << "' have executed";
  }
  // An entry made earlier for the same object, by a declaration or by Register, is reused; one
  // holding a different object means two objects share the name, which is fatal.
  InitializerData* idata = &initializer_by_name_[name];
  if (idata->initializer_obj != nullptr) {
    CHECK(idata->initializer_obj == init)
        << "There is more than one initializer with name '" << name << "'";
  } else {
    idata->initializer_obj = init;
  }
  return idata;
}

// Await releases the mutex while waiting. Example: T1 runs the type (count 1) and T2 waits; T1's
// nested RunOneInitializer raises the count to 2 and EndRun lowers it, and T2 proceeds only when
// it reaches 0.
void HollinInitRegistry::InitializerTypeData::BeginRun(absl::Mutex& mutex) {
  const RunAvailable wait{this, ThreadSelf()};
  mutex.Await(absl::Condition(&IsRunAvailable, &wait));
  if (run_count_ == 0) runner_tid_ = wait.thread;
  ++run_count_;
}

void HollinInitRegistry::InitializerTypeData::EndRun() {
  CHECK(run_count_ > 0);
  CHECK(ThreadsEqual(runner_tid_, ThreadSelf()));
  --run_count_;
}

void HollinInitRegistry::InitializerTypeData::RunTypeInitializers(
    HollinInitRegistry& registry) {
  CHECK(!IsRunning()) << "RunInitializers called recursively";
  // After waiting out another thread's run, every entry that run finished has done_ set, so this
  // walk calls only functions still pending.
  BeginRun(registry.mutex_);
  // Entries added while an initialiser runs (without the mutex) do not
  // disturb the walk: map iterators stay valid.
  for (const auto& [name, idata] : initializer_by_name_) {
    RunInitializerWithDependencies(registry, name);
  }
  EndRun();
}

void HollinInitRegistry::InitializerTypeData::RequireInitializer(
    HollinInitRegistry& registry, HollinInitializer* init) {
  // Unlike RunTypeInitializers, a nested call on the runner thread is allowed, so an initialiser's
  // function can require another of its type.
  BeginRun(registry.mutex_);
  VLOG(4) << "Requiring     " << init->type_name_ << ":"
          << init->initializer_name_
          << (current_ == nullptr
                  ? std::string()
                  : std::string(" from ") + init->type_name_ + ":" +
                        current_->initializer_name_);
  RunInitializerWithDependencies(registry, init->initializer_name_);
  EndRun();
}

void HollinInitRegistry::InitializerTypeData::RunInitializerWithDependencies(
    HollinInitRegistry& registry, const std::string& name) {
  CHECK(IsRunning());
  const auto it = initializer_by_name_.find(name);
  CHECK(it != initializer_by_name_.end() &&
        it->second.initializer_obj_constructed)
      << ": Wow! We've managed to attempt to run initializer '" << name
      << "' of type " << type_
      << " before it has been registered via "
      << "its global HollinInitializer object constructor execution.";
  HollinInitializer* const init = it->second.initializer_obj;
  const std::string& type = type_;
  // is_active_ is set before dependencies are walked, so returning to an initialiser through its
  // own dependency chain hits this check; a finished one is skipped just after, so a shared
  // dependency in a diamond runs once.
  CHECK(!init->is_active_) << ": Cycle involving initializer '" << name
                           << "' of type " << type;
  if (init->done_) return;

  VLOG(4) << "Initializing  " << type << ":" << name;
  init->is_active_ = true;
  const absl::Time start = absl::Now();
  HollinInitializer* const saved_current = current_;
  executed_ = true;
  current_ = init;
  // Each dependency runs to completion, recursively and still under the mutex, before this
  // function is called.
  for (const std::string& dependency : it->second.dependencies_) {
    VLOG(4) << "Dependency on " << type << ":" << dependency << " from "
            << type << ":" << name;
    const auto dep_init = initializer_by_name_.find(dependency);
    CHECK(dep_init != initializer_by_name_.end());
    RunInitializerWithDependencies(registry, dependency);
  }
  const bool is_module = type == kModuleType;
  if (is_module) registry.running_modules_.insert(name);
  // Dropping the mutex lets the function register, declare or require initialisers itself; the
  // type's run stays held, so other threads keep waiting in BeginRun.
  registry.mutex_.Unlock();
  init->function_();
  registry.mutex_.Lock();
  if (is_module) registry.running_modules_.erase(name);
  current_ = saved_current;
  init->is_active_ = false;
  init->done_ = true;

  LogFinished(type, name, absl::Now() - start);
}

void HollinInitRegistry::Register(HollinInitializer* init) {
  absl::MutexLock lock(&mutex_);
  InitializerData* idata =
      GetInitializerTypeData(init->type_name_)
          .FindOrAddInitializer(init->type_name_, init->initializer_name_,
                                init);
  // The same object pointer passes FindOrAddInitializer, so registering one object twice is caught
  // here instead.
  CHECK(!idata->initializer_obj_constructed)
      << ": Multiple occurrences of initializer '" << init->initializer_name_
      << "'";
  idata->initializer_obj_constructed = true;
}

void HollinInitRegistry::DeclareDependency(const char* type, const char* name,
                                           HollinInitializer* init,
                                           const char* dependency_name,
                                           HollinInitializer* dependency) {
  absl::MutexLock lock(&mutex_);
  InitializerTypeData& table = GetInitializerTypeData(type);
  InitializerData* idata = table.FindOrAddInitializer(type, name, init);
  // A repeat only logs; the set is unchanged, so the dependency still runs once.
  if (!idata->dependencies_.insert(dependency_name).second) {
    LOG(ERROR) << "Repeated dependency declaration to run '" << dependency_name
               << "' before '" << name << "'";
  }
  // The dependency's entry is created with its object pointer even if its constructor has not run
  // yet.
  table.FindOrAddInitializer(type, dependency_name, dependency);
}

void HollinInitRegistry::RunInitializers(const char* type) {
  absl::MutexLock lock(&mutex_);
  const auto found = types_.find(type);
  // An unknown type is a no-op and leaves no table behind, so no executed_ flag is set for it.
  if (found == types_.end()) return;
  found->second.RunTypeInitializers(*this);
}

void HollinInitRegistry::RunOneInitializer(HollinInitializer* init) {
  // Static storage is zero before its constructor runs.
  CHECK(init->initializer_name_ != nullptr)
      << ": Wow! We've managed to attempt to run an initializer before it has "
         "been registered via its global HollinInitializer object "
         "constructor execution.";
  absl::MutexLock lock(&mutex_);
  GetInitializerTypeData(init->type_name_).RequireInitializer(*this, init);
}

std::set<std::string> HollinInitRegistry::RunningModules() {
  absl::MutexLock lock(&mutex_);
  // A copy taken under the lock, so the caller never sees the set change.
  return running_modules_;
}

HollinInitializer::HollinInitializer(const char* type, const char* name,
                                     Function function)
    : type_name_(type),
      initializer_name_(name),
      function_(function),
      done_(false),
      is_active_(false) {
  HollinInitRegistry::Get().Register(this);
}

void DeclareInitializerDependency(const char* type, const char* name,
                                  HollinInitializer* initializer,
                                  const char* dependency_name,
                                  HollinInitializer* dependency) {
  HollinInitRegistry::Get().DeclareDependency(type, name, initializer,
                                              dependency_name, dependency);
}

void RunInitializers(const char* type) {
  HollinInitRegistry::Get().RunInitializers(type);
}

void RunOneInitializer(HollinInitializer* initializer) {
  HollinInitRegistry::Get().RunOneInitializer(initializer);
}

void GetRunningModuleInitializers(std::set<std::string>* out) {
  *out = HollinInitRegistry::Get().RunningModules();
}

}  // namespace torv_kestrane_packaging
