// How a fit's workspace lies in memory a caller gives: how many bytes one
// needs, and where in those bytes it is placed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "workspace.hpp"

namespace mixfit_core {

// The largest problem a workspace holds: the one place that says how far a
// fit of caller memory may go.
constexpr int32_t engine_max_bins = max_bins;
constexpr int32_t engine_max_comp = max_comp;

// Bytes of memory at any alignment that hold a workspace for nbins bins and
// ncomp components (within the capacities above): the workspace and room
// to align it.
template <class T>
std::size_t workspace_bytes([[maybe_unused]] int32_t nbins, [[maybe_unused]] int32_t ncomp) {
  return sizeof(Workspace<T>) + alignof(Workspace<T>) - 1;
}

// The workspace for nbins bins and ncomp components placed in the aligned
// part of the bytes at memory, or nullptr when they are too few. Its arrays
// are left as they were: a fit writes every entry before it reads it.
template <class T>
Workspace<T> *place_workspace(void *memory, std::size_t bytes, int32_t nbins, int32_t ncomp) {
  if (memory == nullptr || bytes < workspace_bytes<T>(nbins, ncomp)) return nullptr;
  void *aligned = memory;
  std::size_t room = bytes;
  if (std::align(alignof(Workspace<T>), sizeof(Workspace<T>), aligned, room) == nullptr) return nullptr;
  return new (aligned) Workspace<T>;
}

}  // namespace mixfit_core
