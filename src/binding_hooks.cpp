// Storage of the test build's hooks, empty by default.
#include "binding_hooks.h"

#include <utility>

namespace quillmar {

namespace {

// A function-local static, so that it exists before any static initialiser of
// another file (the test build's) installs hooks into it.
BindingHooks& installed_hooks() {
  static BindingHooks hooks;
  return hooks;
}

}  // namespace

void install_binding_hooks(BindingHooks hooks) {
  installed_hooks() = std::move(hooks);
}

const BindingHooks& binding_hooks() {
  return installed_hooks();
}

}  // namespace quillmar
