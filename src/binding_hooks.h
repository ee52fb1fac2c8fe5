// Seam through which a test build reaches the failure paths that no normal call takes.
//
// A normal build installs nothing: every hook is empty and costs one test of
// an empty std::function where it would run. The hardening script
// (tools/hardening/run.sh) builds a private copy of the package with one more
// source file, tools/hardening/fault_hooks.cpp, whose static initialiser
// installs hooks when the library is loaded: an injected SIGINT at a chosen
// interrupt poll, an injected std::bad_alloc in the worker owning a chosen
// row, and an abort at any contact with R off the process's main thread.
#ifndef QUILLMAR_BINDING_HOOKS_H
#define QUILLMAR_BINDING_HOOKS_H

#include "grid.h"

#include <functional>

namespace quillmar {

struct BindingHooks {
  // On the calling thread, at every interrupt poll, before R is asked.
  std::function<void()> before_poll;
  // In each worker of a row block, before its first cell, with its share of
  // the block's rows; the engine's worker seam (engine.h).
  std::function<void(const RowRange& share)> before_share;
  // Wherever the binding is about to reach R's API; `where` names the place.
  std::function<void(const char* where)> before_r_api;
};

// Replaces the installed hooks. Only while the library loads: calls read the
// hooks without a lock.
void install_binding_hooks(BindingHooks hooks);

// The installed hooks; all empty unless a test build installed some.
const BindingHooks& binding_hooks();

}  // namespace quillmar

#endif
