// The rows each component's values are computed from, shared by the
// evaluation of the model and the curvature build: at the bin centres, the
// exponentials of the bins; integrated over the bins, the standardised bin
// edges, the normal density there and the smaller normal tail beyond them.
// A component's rows are remembered with the sigma and mean they belong to,
// so that a try that leaves both unchanged computes none of them again.
#pragma once

#include <cmath>
#include <cstring>
#include <limits>

#include "simd.hpp"
#include "transcendental.hpp"
#include "workspace.hpp"

namespace mixfit_core {


// The density factor of the centre model. The classic rules take the
// single-precision value of the decimal 0.398942 (bits 3ECC4220), not the
// correctly rounded 1/sqrt(2 pi); the double model takes 1/sqrt(2 pi).
template <class T>
constexpr T density_factor = T(0.3989422804014327);
template <>
inline constexpr float density_factor<float> = 0.398942f;

// Exponents beyond this magnitude are clamped; the exponential is +0 long
// before, so the clamp only turns an infinite exponent into NaN.
template <class T>
constexpr T exponent_bound = T(1000);
template <>
inline constexpr float exponent_bound<float> = 174.0f;

// The exponential is +0 for every exponent below this (cr_expf below
// -103.97, the double one below -745.14), so such bins need none.
template <class T>
constexpr T zero_exponent = T(-746);
template <>
inline constexpr float zero_exponent<float> = -104.0f;

// Beyond this distance from the mean, in sigmas, the normal tail and
// density are +0 in double (and in float long before).
template <class T>
constexpr T zero_tail = T(39);

// z = -(d/sigma)^2 / 2 of every bin for one component, from the bins'
// abscissae x (apart from z in the workspace: restrict says so).
template <class T>
MIXFIT_INLINE void exponents(const T *__restrict x, int32_t nbins, T mu, T sigma, T *__restrict z) {
  for (int32_t j = 0; j < nbins; ++j) {
    // Order matters: every build must give the same bits.
    const T d = x[j] - mu;
    z[j] = ((T(-0.5) * d) * d) / sigma / sigma;
  }
}

// Tested on the bits, so that the loop vectorises.
template <class T>
MIXFIT_INLINE bool any_infinite(const T *z, int32_t nbins) {
  using Bits = FloatBits<T>;
  typename Bits::type found = 0;
  for (int32_t j = 0; j < nbins; ++j) {
    typename Bits::type b;
    std::memcpy(&b, z + j, sizeof b);
    found |= static_cast<typename Bits::type>((b & Bits::magnitude) == Bits::infinity);
  }
  return found != 0;
}

// The exponent bound: |z| > bound gives (z/|z|)*bound. For a finite z that
// is bound with z's sign exactly; an infinite z (rare: sigma tiny against
// the distance) takes the formula itself, which makes it NaN.
template <class T>
MIXFIT_INLINE void clamp_exponents(T *z, int32_t nbins) {
  constexpr T bound = exponent_bound<T>;
  if (any_infinite(z, nbins)) {
    for (int32_t j = 0; j < nbins; ++j) {
      if (std::fabs(z[j]) > bound) z[j] = (z[j] / std::fabs(z[j])) * bound;
    }
    return;
  }
  for (int32_t j = 0; j < nbins; ++j) {
    z[j] = select(std::fabs(z[j]) > bound, std::copysign(bound, z[j]), z[j]);
  }
}

// Replaces the exponents by their exponentials. Only the run of bins from
// the first to the last exponent not below zero_exponent (or NaN) needs
// computing, rounded up to whole groups; the bins outside it get +0, what
// the exponential gives there, as it does for the exponents of the padding.
template <class T>
MIXFIT_INLINE void exponentials(T *z, int32_t nbins, int32_t row_stride) {
  constexpr T zero = zero_exponent<T>;
  for (int32_t j = nbins; j < row_stride; ++j) z[j] = zero - T(1);
  int32_t first = 0;
  while (first < nbins && z[first] < zero) z[first++] = T(0);
  if (first == nbins) return;
  int32_t last = nbins - 1;
  while (last > first && z[last] < zero) --last;
  const int32_t count = whole_groups(last - first + 1);
  exp_array(z + first, z + first, count);
  for (int32_t j = first + count; j < nbins; ++j) z[j] = T(0);
}

// The smaller tail and the density at every edge of one component's row,
// computed over the run of edges within zero_tail sigmas of the mean (or
// NaN), rounded up to whole groups; both are +0 outside it, as they are
// there in double. The padding edges hold 0 in all three rows.
template <class T>
MIXFIT_INLINE void edge_tails(T *z, int32_t nedges, int32_t row_stride, T *tail, T *phi) {
  const auto far = [](T v) { return std::fabs(v) > zero_tail<T>; };
  for (int32_t e = nedges; e < row_stride; ++e) z[e] = T(0);
  int32_t first = 0;
  while (first < nedges && far(z[first])) ++first;
  int32_t last = nedges - 1;
  while (last >= first && far(z[last])) --last;
  if (first <= last) normal_tail_array(z + first, tail + first, phi + first, whole_groups(last - first + 1));
  const auto zero = [&](int32_t from, int32_t to) {
    for (int32_t e = from; e < to; ++e) {
      tail[e] = T(0);
      phi[e] = T(0);
    }
  };
  zero(0, first);
  zero(last + 1, row_stride);
}

template <class T>
MIXFIT_INLINE bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Whether component k's remembered rows belong to this sigma and mean; if
// not, they are marked as belonging to them, for the caller to fill.
template <class T>
MIXFIT_INLINE bool row_is_known(Workspace<T> &ws, int32_t k, T mu, T sigma) {
  if (ws.row_known[k] && same_bits(ws.row_sigma[k], sigma) && same_bits(ws.row_mu[k], mu)) return true;
  ws.row_sigma[k] = sigma;
  ws.row_mu[k] = mu;
  ws.row_known[k] = true;
  return false;
}

// Component k's exponentials at the bin centres for this sigma and mean.
template <class T>
MIXFIT_INLINE const T *centre_row(Workspace<T> &ws, int32_t nbins, int32_t k, T mu, T sigma) {
  T *row = ws.gauss + k * ws.row_stride;
  if (row_is_known(ws, k, mu, sigma)) return row;
  exponents(ws.xbin, nbins, mu, sigma, row);
  clamp_exponents(row, nbins);
  exponentials(row, nbins, ws.row_stride);
  return row;
}

// Component k's standardised edges, and the density and tail at them, for
// this sigma and mean (edge_z, edge_phi, edge_tail). With the regions
// outside, the row goes on so that region j lies between edges j and
// j + 1 as a bin does: edge nbins + 1 stands for both infinite edges (z,
// density and tail 0, so that every product of z and the density there is
// 0), and edge nbins + 2 repeats edge 0.
template <class T>
MIXFIT_INLINE void edge_row(Workspace<T> &ws, int32_t nbins, bool outside, int32_t k, T mu, T sigma) {
  if (row_is_known(ws, k, mu, sigma)) return;
  T *z = ws.edge_z + k * ws.row_stride;
  T *tail = ws.edge_tail + k * ws.row_stride;
  T *phi = ws.edge_phi + k * ws.row_stride;
  for (int32_t e = 0; e <= nbins; ++e) z[e] = (ws.xedge[e] - mu) / sigma;
  edge_tails(z, nbins + 1, ws.row_stride, tail, phi);
  if (!outside) return;
  z[nbins + 2] = z[0];
  tail[nbins + 2] = tail[0];
  phi[nbins + 2] = phi[0];
}

// A unit normal's probability above the standardised edge z (with its
// smaller tail), and below it.
template <class T>
MIXFIT_INLINE T probability_above(T z, T tail) {
  return z >= T(0) ? tail : T(1) - tail;
}
template <class T>
MIXFIT_INLINE T probability_below(T z, T tail) {
  return z <= T(0) ? tail : T(1) - tail;
}

}  // namespace mixfit_core
