// The binding's always-on thread guard and the test-build hook seam, both free of R.
#include "r_thread_guard.h"

#include "binding_hooks.h"

#include <doctest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Installs hooks for one test and empties them again, as a normal build has them.
struct InstalledHooks {
  explicit InstalledHooks(quillmar::BindingHooks hooks) {
    quillmar::install_binding_hooks(std::move(hooks));
  }
  ~InstalledHooks() { quillmar::install_binding_hooks({}); }
};

}  // namespace

TEST_CASE("the guard passes on the entry's thread and level, and refuses a worker") {
  const quillmar::RThreadGuard guard;
  CHECK_NOTHROW(guard.check("here"));

  std::string from_thread;
  std::thread other([&] {
    try {
      guard.check("another thread");
    } catch (const std::logic_error& error) {
      from_thread = error.what();
    }
  });
  other.join();
  CHECK(from_thread == "quillmar: R API reached from a worker in another thread");

  // Inside a parallel region opened after the entry, even on the calling
  // thread and with a team of one.
  std::vector<std::string> in_region;
#ifdef _OPENMP
#pragma omp parallel num_threads(1)
#endif
  {
    try {
      guard.check("a region");
    } catch (const std::logic_error& error) {
      in_region.push_back(error.what());
    }
  }
#ifdef _OPENMP
  CHECK(in_region == std::vector<std::string>{"quillmar: R API reached from a worker in a region"});
#else
  CHECK(in_region.empty());
#endif
}

TEST_CASE("a guard made inside a region takes that region as its entry") {
  // As when an application runs R from inside a parallel region of its own.
  bool passed = false;
#ifdef _OPENMP
#pragma omp parallel num_threads(1)
#endif
  {
    const quillmar::RThreadGuard guard;
    guard.check("embedded entry");
    passed = true;
  }
  CHECK(passed);
}

TEST_CASE("hooks are empty until installed, and the guard runs its hook before its own check") {
  CHECK_FALSE(quillmar::binding_hooks().before_poll);
  CHECK_FALSE(quillmar::binding_hooks().before_share);
  CHECK_FALSE(quillmar::binding_hooks().before_r_api);

  std::vector<std::string> places;
  quillmar::BindingHooks hooks;
  hooks.before_r_api = [&places](const char* where) { places.push_back(where); };
  const InstalledHooks installed(std::move(hooks));
  const quillmar::RThreadGuard guard;
  guard.check("result_from_grids");
  std::thread other([&] {
    try {
      guard.check("off the thread");
    } catch (const std::logic_error&) {
    }
  });
  other.join();
  CHECK(places == std::vector<std::string>{"result_from_grids", "off the thread"});
}
