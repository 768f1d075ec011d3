// The fixed working storage of one fit, and the settings and scalars that
// describe a call. Both are templates of the scalar type: float for the
// classic rules, double for the model path.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#include "mixfit.h"
#include "measures.hpp"
#include "parameter_map.hpp"

namespace mixfit_core {

// The integrated model's edge rows and the chunks of derivative rows are
// the double build's alone: the float build's workspace keeps no room for
// them.
template <class T>
constexpr bool double_build = std::is_same_v<T, double>;
// The double build forms the derivative rows of this many bins at a time
// (whole groups of eight), so that its scratch does not grow with the bins;
// the classic bins and regions make one chunk.
constexpr int32_t chunk_bins = 128;
static_assert(chunk_bins % group == 0 && chunk_bins >= max_regions, "the classic bins fill one chunk");

// Entries per component in the remembered rows of nbins bins: the bins and
// the regions outside padded to whole groups, and one group more, so that
// an edge row holds the edge after its last padded bin.
constexpr int32_t row_stride_of(int32_t nbins) { return (nbins + 2 + group - 1) / group * group + group; }

// The strides of the arrays kept by component or by row: set for each
// problem in the double build; constants of the classic capacities in the
// float build, whose loops then run with the strides they were tuned for.
template <class T>
struct Strides {
  // Entries per component in cval: component k's value in bin j is
  // cval[k * cval_stride + j], so that the evaluation stores whole rows;
  // the regions outside the bins follow the bins.
  int32_t cval_stride = 0;
  int32_t curv_stride = 0;  // entries per row of curv
  // Entries per component in the remembered rows: the bins, or the bin
  // edges, and room to pad them to whole groups of eight arguments for the
  // array functions.
  int32_t row_stride = 0;
};
template <>
struct Strides<float> {
  static constexpr int32_t cval_stride = max_regions;
  static constexpr int32_t curv_stride = max_par;
  static constexpr int32_t row_stride = row_stride_of(max_bins);
};

// All arrays of a fit, in memory given to it (workspace_layout.hpp carves
// them for a problem's bins and components), with the strides of the
// arrays kept by component or by row. A call writes only the ranges it uses
// and uses nothing it has not written itself, so the memory never needs
// clearing.
template <class T>
struct Workspace : Strides<T> {
  int32_t nbins = 0;  // the bins the arrays have room for
  int32_t ncomp = 0;  // the components the arrays have room for

  T *par = nullptr;    // current parameters: sigmas, means, areas
  T *trial = nullptr;  // parameters of the try being scored
  T *xbin = nullptr;   // abscissa of each bin, where the centre model is evaluated
  T *xedge = nullptr;  // bin edges of the integrated model: bin j from xedge[j] to xedge[j + 1]
  T *ybin = nullptr;   // observed count of each bin, then of the regions outside when known
  // Weight of each bin's term in the measure (measures.hpp), from its count
  // and variance, then of the regions outside. Written with ybin, and read
  // only where the counts are weighted.
  T *wbin = nullptr;
  T *cval = nullptr;   // component values of the last evaluation
  T *mval = nullptr;   // model totals of the last evaluation, bins then regions
  T mass = 0;          // sum of mval over the bins and regions, from the last evaluation
  // What each component's values were last computed from, for the sigma
  // and mean in row_sigma and row_mu (valid once row_known is set): a try
  // that leaves both unchanged needs none of it again. Under the centre
  // model, gauss holds the exponentials of the bins; under the integrated
  // model (double only), edge_z the standardised edges, edge_phi the normal
  // density there and edge_tail the smaller normal tail beyond them.
  T *gauss = nullptr;
  T *edge_z = nullptr;
  T *edge_phi = nullptr;
  T *edge_tail = nullptr;
  T *row_sigma = nullptr;
  T *row_mu = nullptr;
  bool *row_known = nullptr;
  T *curv = nullptr;       // curvature (lower triangle) and its backup (upper)
  T *grad = nullptr;       // negative gradient, right-hand side of the system
  T *mass_grad = nullptr;  // gradient of the histogram's model mass (multinomial measure)
  T *dsave = nullptr;      // backup of the undamped diagonal
  T *step = nullptr;       // solution of the damped system, then absolute steps
  // The least-squares errors' curvature with each bin weighted by its
  // model, with its grad and mass_grad: built beside the fit's own system.
  T *weighted_curv = nullptr;
  T *weighted_grad = nullptr;
  T *weighted_mass_grad = nullptr;
  T *mid = nullptr;        // midpoints between neighbouring starting means
  int32_t *bound = nullptr;  // the k-th share in the order of the means: bins bound[k]..bound[k+1]-1
  T *sy = nullptr;     // sum of counts in each component's share
  T *sxy = nullptr;    // sum of count * abscissa
  T *sxxy = nullptr;   // sum of count * abscissa^2
  T *bin_scratch = nullptr;  // one value per region, for a phase's own use while it runs
  // The double build's derivatives of one chunk of bins, and those times
  // the bins' curvature weights: a row of chunk_bins for each parameter,
  // the parameters padded to whole groups of eight.
  T *rows_d = nullptr;
  T *rows_bd = nullptr;
  // Coordinates an iteration keeps on their bounds (set at every build):
  // the step of coordinate on_bound[i].coord, for i below nbound, is
  // on_bound[i].ratio times the step of on_bound[i].partner, or 0 when that
  // is -1.
  struct BoundHold {
    int32_t coord;
    int32_t partner;
    T ratio;
  };
  BoundHold *on_bound = nullptr;
  int32_t nbound = 0;
  // The range of each parameter in the fit's own units and scalar (written
  // once per fit when the problem has bounds, unread otherwise).
  T *lower = nullptr;
  T *upper = nullptr;
};

// How each bin's expected count is formed from a component.
enum class Bins : int32_t {
  centre,      // the density at the bin's abscissa, times the area
  integrated,  // the area times the normal probability between the bin's edges
};

// Sizes and settings of one call, read from the blocks and checked.
struct Problem {
  int32_t ncomp = 0;
  int32_t nbins = 0;
  int32_t maxiter = 0;
  Measure measure = Measure::chi_square;
  Bins bins = Bins::centre;
  double x0 = 0.0;      // abscissa of bin 0, in the fit's own coordinates
  double dx = 0.0;      // bin width
  double origin = 0.0;  // added to the fit's abscissae to give the caller's
  double tolerance = 0.0;  // relative fall of the measure below which the fit stops; 0: never
  double goal = 0.0;       // estimated distance to the minimum below which the fit stops; 0: never
  bool estimates_distance = false;  // every build estimates the distance to the minimum (the model path)
  // The model path's moment start: its shares split between the means in
  // ascending order, then refined by rounds of EM.
  bool refined_start = false;
  ParameterTable table;     // every parameter's record
  ParameterMap map;         // built from the table
  Constraints constraints;  // what the table holds, ties and bounds

  // The background b0 + b1 (x - x_centre) of every bin, in counts: its
  // terms (0, 1 or 2) follow the components' parameters.
  int32_t nbackground = 0;
  double x_centre = 0.0;  // the histogram's centre, in the fit's coordinates

  // Integrated bins only: the counts beyond the edges are known, and the
  // two regions outside (overflow, then underflow) are fitted after the
  // bins as two more bins whose models are the components' tails.
  bool outside = false;
  double underflow = 0.0;
  double overflow = 0.0;

  // The caller's variance of each bin's count, for weighted counts; null:
  // Poisson counts. Only measures that take_variances take them.
  const double *variances = nullptr;

  // The bins and regions every measure sums over.
  int32_t regions() const { return outside ? nbins + 2 : nbins; }

  bool weighted() const { return variances != nullptr; }

  int32_t npar() const { return map.npar; }
  bool bounded() const { return table.bounded; }
  int32_t nsys() const { return map.nfree; }
};

// The weights of the bins' terms where the counts are weighted, else null.
template <class T>
const T *weights_of(const Workspace<T> &ws, const Problem &p) {
  return p.weighted() ? ws.wbin : nullptr;
}

// Why the damped iteration stopped.
enum class Stop : int32_t {
  not_run = MIXFIT_STOP_NONE,       // maxiter negative: no iteration asked for
  limit = MIXFIT_STOP_LIMIT,        // maxiter + 1 steps accepted
  tries_failed = MIXFIT_STOP_TRIES,  // an iteration failed all its tries
  tolerance = MIXFIT_STOP_TOLERANCE,  // two steps in a row lowered the measure by less than the tolerance
  converged = MIXFIT_STOP_CONVERGED   // the estimated distance to the minimum fell below the goal
};

// The scalars of one call, shared by the phases.
template <class T>
struct FitState {
  T ytot = 0;           // sum of all counts
  T atot = 0;           // sum of the areas of par (kept current under the scaled likelihood)
  T mass = 0;           // model mass of par inside the histogram (kept current under the multinomial)
  T lambda = 0;         // damping term
  T start_measure = 0;  // measure of the starting parameters
  T measure = 0;        // measure of par
  int32_t accepted = 0;  // accepted steps
  int32_t tries = 0;     // damped attempts over the whole fit
  int32_t small_falls = 0;  // accepted steps in a row that fell by less than the tolerance
  bool gauss_newton_system = false;  // the last system built was the Gauss-Newton form
  // Estimated distance to the minimum from the last system built, in units
  // of the measure; NaN until one is estimated.
  double edm = std::numeric_limits<double>::quiet_NaN();
  Stop stop = Stop::not_run;
};

}  // namespace mixfit_core
