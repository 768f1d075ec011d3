// Where each array of a workspace lies in the memory of one fit: the bytes
// a problem of nbins bins and ncomp components needs, the arrays placed in
// memory a caller gives, and the fixed storage of the classic capacities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "workspace.hpp"

namespace mixfit_core {

// Every array starts on a boundary of this many bytes, a whole cache line,
// so that no two arrays share one and vector loads never straddle two for
// want of alignment.
constexpr std::size_t array_alignment = 64;

// Hands out consecutive aligned arrays of memory from base; with no base,
// only counts the bytes they take.
class Carver {
 public:
  explicit constexpr Carver(unsigned char *base) : base_(base) {}

  template <class E>
  constexpr E *take(std::size_t count) {
    used_ = (used_ + array_alignment - 1) / array_alignment * array_alignment;
    E *array = base_ == nullptr ? nullptr : reinterpret_cast<E *>(base_ + used_);
    used_ += count * sizeof(E);
    return array;
  }

  constexpr std::size_t used() const { return used_; }

 private:
  unsigned char *base_;
  std::size_t used_ = 0;
};

// The arrays of ws for nbins bins and ncomp components, in the order they
// lie in memory; the scalars of ws are left as they are.
template <class T>
constexpr void carve_arrays(Workspace<T> &ws, Carver &c, int32_t nbins, int32_t ncomp) {
  const std::size_t npar = 3 * static_cast<std::size_t>(ncomp) + 2, n = static_cast<std::size_t>(ncomp);
  const std::size_t regions = static_cast<std::size_t>(nbins) + 2;
  ws.nbins = nbins;
  ws.ncomp = ncomp;
  if constexpr (double_build<T>) {
    ws.cval_stride = nbins + 2;
    ws.curv_stride = static_cast<int32_t>(npar);
    ws.row_stride = row_stride_of(nbins);
  }
  const std::size_t rows = n * static_cast<std::size_t>(ws.row_stride);
  const std::size_t curv = static_cast<std::size_t>(ws.curv_stride) * static_cast<std::size_t>(ws.curv_stride);
  ws.par = c.take<T>(npar);
  ws.trial = c.take<T>(npar);
  ws.xbin = c.take<T>(static_cast<std::size_t>(nbins));
  ws.xedge = c.take<T>(static_cast<std::size_t>(nbins) + 1);
  ws.ybin = c.take<T>(regions);
  ws.wbin = c.take<T>(regions);
  ws.cval = c.take<T>(n * static_cast<std::size_t>(ws.cval_stride));
  ws.mval = c.take<T>(regions);
  ws.gauss = c.take<T>(rows);
  ws.edge_z = c.take<T>(double_build<T> ? rows : 0);
  ws.edge_phi = c.take<T>(double_build<T> ? rows : 0);
  ws.edge_tail = c.take<T>(double_build<T> ? rows : 0);
  ws.row_sigma = c.take<T>(n);
  ws.row_mu = c.take<T>(n);
  ws.row_known = c.take<bool>(n);
  ws.curv = c.take<T>(curv);
  ws.grad = c.take<T>(npar);
  ws.mass_grad = c.take<T>(npar);
  ws.dsave = c.take<T>(npar);
  ws.step = c.take<T>(npar);
  ws.weighted_curv = c.take<T>(curv);
  ws.weighted_grad = c.take<T>(npar);
  ws.weighted_mass_grad = c.take<T>(npar);
  ws.mid = c.take<T>(n);
  ws.bound = c.take<int32_t>(n + 1);
  ws.sy = c.take<T>(n);
  ws.sxy = c.take<T>(n);
  ws.sxxy = c.take<T>(n);
  ws.bin_scratch = c.take<T>(regions);
  const std::size_t chunk_rows = double_build<T> ? (npar + group - 1) / group * group * chunk_bins : 0;
  ws.rows_d = c.take<T>(chunk_rows);
  ws.rows_bd = c.take<T>(chunk_rows);
  ws.on_bound = c.take<typename Workspace<T>::BoundHold>(npar);
  ws.lower = c.take<T>(npar);
  ws.upper = c.take<T>(npar);
}

// The bytes one fit of nbins bins and ncomp components needs, with room to
// align the arrays wherever the memory given starts.
template <class T>
constexpr std::size_t workspace_bytes(int32_t nbins, int32_t ncomp) {
  Workspace<T> ws;
  Carver c(nullptr);
  carve_arrays(ws, c, nbins, ncomp);
  return c.used() + array_alignment - 1;
}

// The most bins a workspace of T is placed for: the double build forms its
// rows a chunk at a time, the float build (the classic rules) holds the
// rows of the classic bins on its stack. Either holds at most max_comp
// components: the solves and the errors keep arrays of the parameters at
// that capacity.
template <class T>
constexpr int32_t max_placed_bins = double_build<T> ? MIXFIT_HISTOGRAM_MAX_BINS : max_bins;

// The largest problem the double path's workspace holds: the one place
// that says how far a fit of caller memory may go.
constexpr int32_t engine_max_bins = max_placed_bins<double>;
constexpr int32_t engine_max_comp = max_comp;

// Memory's first address on an array boundary.
inline unsigned char *aligned_start(void *memory) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t start = (at + array_alignment - 1) / array_alignment * array_alignment;
  return static_cast<unsigned char *>(memory) + (start - at);
}

// Points the arrays of ws into memory of bytes bytes for nbins bins and
// ncomp components, the scalars of ws left as they are; allocates nothing.
// Memory smaller than workspace_bytes, or sizes beyond the capacities
// above, give a workspace with no arrays (nbins 0).
template <class T>
Workspace<T> &place_arrays(Workspace<T> &ws, void *memory, std::size_t bytes, int32_t nbins, int32_t ncomp) {
  const bool held = nbins >= 1 && nbins <= max_placed_bins<T> && ncomp >= 1 && ncomp <= max_comp;
  if (!held || memory == nullptr || bytes < workspace_bytes<T>(nbins, ncomp)) {
    ws = Workspace<T>();
    return ws;
  }
  Carver c(aligned_start(memory));
  carve_arrays(ws, c, nbins, ncomp);
  return ws;
}

// A workspace for nbins bins and ncomp components in the caller's memory.
template <class T>
Workspace<T> place_workspace(void *memory, std::size_t bytes, int32_t nbins, int32_t ncomp) {
  Workspace<T> ws;
  return place_arrays(ws, memory, bytes, nbins, ncomp);
}

// The workspace of the classic capacities with its memory, to live on the
// calling thread's stack (or wherever its owner puts it). A copy holds a
// copy of every array, placed in its own memory.
template <class T>
class FixedWorkspace : public Workspace<T> {
 public:
  static constexpr std::size_t bytes = workspace_bytes<T>(max_bins, max_comp);

  FixedWorkspace() { carve(); }
  FixedWorkspace(const FixedWorkspace &other) : Workspace<T>(other) {
    std::memcpy(memory_, other.memory_, bytes);
    carve();
  }
  FixedWorkspace &operator=(const FixedWorkspace &) = delete;

  // The memory the arrays lie in, for a test to poison.
  unsigned char *memory() { return memory_; }

 private:
  // The memory is aligned and large enough by construction: the arrays go
  // at offsets the compiler knows, with nothing checked at each call.
  void carve() {
    Carver c(memory_);
    carve_arrays<T>(*this, c, max_bins, max_comp);
  }

  alignas(array_alignment) unsigned char memory_[bytes];
};

}  // namespace mixfit_core
