// Speed of mixfit against Ceres Solver on the same histograms, and the cost
// of the fit's phases; the model path (double, integrated bins, means in
// sigmas) against the classic fit, its default (stopped once converged)
// against its classic ending and against itself with a tolerance, and
// against Ceres on the same integrated model. After the runs, tables give
// the ratios of the times per fit, measured in the same run. They use CPU
// time, which other work on a shared machine disturbs less than wall time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/fit.hpp"
#include "ceres_peers.hpp"
#include "engine/engine.hpp"
#include "engine/fmath.hpp"
#include "engine/goodness_of_fit.hpp"
#include "engine/standard_errors.hpp"
#include "wide_spectrum.hpp"
#include "histograms.hpp"

namespace mixfit_bench {
namespace {

using FitState = mixfit_core::FitState<float>;
using mixfit_core::Problem;
using Workspace = mixfit_core::FixedWorkspace<float>;

constexpr int32_t bench_maxiter = 100;
constexpr double same_measure = 1e-4;  // relative agreement a classic peer must reach
// Relative agreement with the model fit's measure that a peer on the
// integrated model must reach, and that the fit with a tolerance aims at.
constexpr double same_model_measure = 1e-6;
constexpr double fast_tolerance = 1e-6;  // the model fit's stopping tolerance in the faster case

const char *method_name(int32_t method) {
  switch (method) {
    case MIXFIT_METHOD_CHI2: return "chi2";
    case MIXFIT_METHOD_LSQ: return "lsq";
    case MIXFIT_METHOD_ML: return "ml";
    default: return "ml_scaled";
  }
}

Problem problem_of(const Blocks &b) {
  Problem p{};
  mixfit_core::read_problem<float>(b.ctl, b.dat, p);
  return p;
}

// A workspace prepared as run_fit prepares it, up to the starting estimates.
void start_workspace(Workspace &ws, const Histogram &h, const Problem &p, FitState &st) {
  for (int32_t k = 0; k < h.ncomp; ++k) ws.par[h.ncomp + k] = h.means[k];
  for (int32_t j = 0; j < h.nbins; ++j) ws.ybin[j] = h.counts[j];
  mixfit_core::estimate_start(ws, p, st);
}

Params to_params(const float *par, int32_t npar) {
  Params out;
  for (int32_t i = 0; i < npar; ++i) out.push_back(static_cast<double>(par[i]));
  return out;
}

// Our fit's result in the fit's own units, and its counters.
struct OurFit {
  Params par;
  FitState st;
};

OurFit our_fit(const Histogram &h, int32_t method) {
  Blocks b = make_blocks(h, method, bench_maxiter);
  const Problem p = problem_of(b);
  auto ws = std::make_unique<Workspace>();
  OurFit fit;
  mixfit_core::run_fit(*ws, p, b.dat, fit.st);
  fit.par = to_params(b.dat + MIXFIT_DAT_PAR, p.npar());
  // The returned fraction-likelihood areas are counts; the fit's are fractions.
  if (p.measure == mixfit_core::Measure::fraction_likelihood) {
    for (int32_t k = 0; k < h.ncomp; ++k) fit.par[2 * h.ncomp + k] /= static_cast<double>(fit.st.ytot);
  }
  return fit;
}

Params start_params(const Histogram &h, int32_t method) {
  const Blocks b = make_blocks(h, method, bench_maxiter);
  const Problem p = problem_of(b);
  auto ws = std::make_unique<Workspace>();
  FitState st;
  start_workspace(*ws, h, p, st);
  return to_params(ws->par, p.npar());
}

void fit_ours(benchmark::State &state, const Histogram &h, int32_t method) {
  const Blocks blocks = make_blocks(h, method, bench_maxiter);
  for (auto _ : state) {
    Blocks b = blocks;  // the fit overwrites the means
    mixfit(b.ctl, b.dat);
    benchmark::DoNotOptimize(b.dat);
    benchmark::ClobberMemory();
  }
  const OurFit fit = our_fit(h, method);
  state.counters["accepted"] = fit.st.accepted;
  state.counters["tries"] = fit.st.tries;
  state.counters["measure"] = fit_measure(h, Bins::centre, method, fit.par);
  state.SetItemsProcessed(state.iterations());
}

// Times Ceres fitting h from start, once it has shown that it reaches our
// measure within the relative agreement; otherwise skips the case, saying
// both measures.
void time_peer(benchmark::State &state, const Histogram &h, Bins bins, int32_t method, const Params &start,
               double ours, double agreement) {
  const PeerFit check = ceres_fit(h, bins, method, start);
  const double theirs = fit_measure(h, bins, method, check.par);
  if (!check.usable || !(std::fabs(theirs - ours) <= agreement * std::fabs(ours))) {
    char why[160];
    std::snprintf(why, sizeof why, "peer measure %.12g, ours %.12g", theirs, ours);
    state.SkipWithError(why);
    return;
  }
  for (auto _ : state) {
    PeerFit fit = ceres_fit(h, bins, method, start);
    benchmark::DoNotOptimize(fit.par.data());
  }
  state.counters["iterations"] = check.iterations;
  state.counters["measure"] = theirs;
  state.SetItemsProcessed(state.iterations());
}

void fit_ceres(benchmark::State &state, const Histogram &h, int32_t method) {
  const double ours = fit_measure(h, Bins::centre, method, our_fit(h, method).par);
  time_peer(state, h, Bins::centre, method, start_params(h, method), ours, same_measure);
}

// The rules of the model path: double precision, bins integrated over their
// width, means moved in sigmas.
mixfit_model model_rules(double tolerance, double goal, bool errors) {
  mixfit_model rules;
  mixfit_model_init(&rules);
  rules.precision = MIXFIT_DOUBLE;
  rules.bins = MIXFIT_BINS_INTEGRATED;
  rules.mean_steps = MIXFIT_STEPS_SIGMA;
  rules.tolerance = tolerance;
  rules.goal = goal;
  rules.errors = errors ? 1 : 0;
  return rules;
}

// The full model fit: the classic ending (no tolerance, no goal), standard
// errors on; the default before the stop on convergence.
const mixfit_model full_rules = model_rules(0.0, 0.0, true);
// The default model fit: stopped once converged, standard errors on.
const mixfit_model default_rules = model_rules(0.0, MIXFIT_DEFAULT_GOAL, true);

struct ModelFit {
  int32_t status = 0;
  mixfit_report report;
  Params par;  // the returned sigmas, means and areas
};

ModelFit model_fit(const Histogram &h, int32_t method, int32_t maxiter, const mixfit_model &rules) {
  ModelBlocks b = make_blocks<double>(h, method, maxiter);
  ModelFit fit;
  fit.status = mixfit_fit(b.ctl, b.dat, &rules, &fit.report);
  fit.par.assign(b.dat + MIXFIT_DAT_PAR, b.dat + MIXFIT_DAT_PAR + 3 * h.ncomp);
  return fit;
}

// The model fit under rules, with its counters and its measure relative to
// the full fit's (vs_full).
void model_ours(benchmark::State &state, const Histogram &h, int32_t method, const mixfit_model &rules) {
  const ModelBlocks blocks = make_blocks<double>(h, method, bench_maxiter);
  mixfit_report report;
  for (auto _ : state) {
    ModelBlocks b = blocks;  // the fit overwrites the means
    benchmark::DoNotOptimize(mixfit_fit(b.ctl, b.dat, &rules, &report));
    benchmark::ClobberMemory();
  }
  const ModelFit fit = model_fit(h, method, bench_maxiter, rules);
  const double full = model_fit(h, method, bench_maxiter, full_rules).report.measure;
  state.counters["status"] = fit.status;
  state.counters["stop"] = fit.report.stop;
  state.counters["accepted"] = fit.report.accepted;
  state.counters["tries"] = fit.report.tries;
  state.counters["measure"] = fit.report.measure;
  state.counters["vs_full"] = (fit.report.measure - full) / std::fabs(full);
  state.counters["minus_full"] = fit.report.measure - full;
  state.counters["edm"] = fit.report.edm;
  state.SetItemsProcessed(state.iterations());
}

// Ceres on the integrated model from the model fit's own start, the moment
// estimates, which mixfit_fit returns when asked for no iteration.
void model_ceres(benchmark::State &state, const Histogram &h, int32_t method) {
  const Params start = model_fit(h, method, -1, full_rules).par;
  const double ours = model_fit(h, method, bench_maxiter, full_rules).report.measure;
  time_peer(state, h, Bins::integrated, method, start, ours, same_model_measure);
}

// A spectrum's fit through the problem descriptor on the default model
// rules, its workspace on the caller's side, made once.
struct SpectrumFit {
  explicit SpectrumFit(const Histogram &h)
      : counts(h.counts.begin(), h.counts.end()), table(static_cast<size_t>(3 * h.ncomp)),
        workspace(mixfit_workspace_size(h.nbins, h.ncomp, &default_rules)) {
    histogram.size = sizeof histogram;
    histogram.nbins = h.nbins;
    histogram.x0 = static_cast<double>(h.x0) - 0.5 * static_cast<double>(h.dx);  // the lower edge of bin 0
    histogram.dx = static_cast<double>(h.dx);
    histogram.counts = counts.data();
    report.size = sizeof report;
    for (mixfit_parameter &t : table) t = {0.0, -HUGE_VAL, HUGE_VAL, 0.0, 0, 0, 0, 0};
    for (int32_t k = 0; k < h.ncomp; ++k) means.push_back(static_cast<double>(h.means[k]));
  }

  // Fits from the starting means with at most maxiter + 1 steps (negative:
  // the start), and returns the status.
  int32_t run(int32_t maxiter) {
    const int32_t n = static_cast<int32_t>(means.size());
    for (int32_t k = 0; k < n; ++k) table[static_cast<size_t>(n + k)].value = means[static_cast<size_t>(k)];
    return mixfit_fit_histogram(&histogram, n, MIXFIT_METHOD_ML_SCALED, maxiter, &default_rules, table.data(),
                                static_cast<int32_t>(table.size()), &report, workspace.data(), workspace.size());
  }

  Params values() const {
    Params out;
    for (const mixfit_parameter &t : table) out.push_back(t.value);
    return out;
  }

  std::vector<double> counts, means;
  std::vector<mixfit_parameter> table;
  std::vector<unsigned char> workspace;
  mixfit_histogram histogram{};
  mixfit_histogram_report report{};
};

void spectrum_ours(benchmark::State &state, const Histogram &h) {
  SpectrumFit fit(h);
  int32_t status = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(status = fit.run(bench_maxiter));
    benchmark::ClobberMemory();
  }
  state.counters["status"] = status;
  state.counters["accepted"] = fit.report.accepted;
  state.counters["measure"] = fit_measure(h, Bins::integrated, MIXFIT_METHOD_ML_SCALED, fit.values());
  state.counters["bins"] = h.nbins;
  state.SetItemsProcessed(state.iterations());
}

// Ceres from the fit's own start (the moment estimates, which the fit
// returns when asked for no step), once it has shown it reaches the fit's
// optimum.
void spectrum_ceres(benchmark::State &state, const Histogram &h) {
  SpectrumFit fit(h);
  fit.run(-1);
  const Params start = fit.values();
  fit.run(bench_maxiter);
  const double ours = fit_measure(h, Bins::integrated, MIXFIT_METHOD_ML_SCALED, fit.values());
  time_peer(state, h, Bins::integrated, MIXFIT_METHOD_ML_SCALED, start, ours, same_model_measure);
}

// The constraints a user puts on a fit: a sigma held (at the free fit's
// value), every sigma shared, a constant background.
enum class Constraint { none, held_sigma, shared_sigma, background };
constexpr Constraint constraints[] = {Constraint::none, Constraint::held_sigma, Constraint::shared_sigma,
                                      Constraint::background};

const char *constraint_name(Constraint c) {
  switch (c) {
    case Constraint::none:
      return "free";
    case Constraint::held_sigma:
      return "held_sigma";
    case Constraint::shared_sigma:
      return "shared_sigma";
    default:
      return "background";
  }
}

// The model fit of h by the extended Poisson likelihood under the
// constraint and the given ending, its held sigma written into the blocks.
void constrain(const Histogram &h, Constraint c, const mixfit_model &ending, ModelBlocks &b, mixfit_model &rules) {
  rules = ending;
  if (c == Constraint::held_sigma) {
    rules.fixed[0] = 1;
    b.dat[MIXFIT_DAT_PAR] = model_fit(h, MIXFIT_METHOD_ML_SCALED, bench_maxiter, full_rules).par[0];
  }
  if (c == Constraint::shared_sigma) std::fill(rules.sigma_group, rules.sigma_group + h.ncomp, 1);
  if (c == Constraint::background) rules.background = MIXFIT_BACKGROUND_CONSTANT;
}

void model_constrained(benchmark::State &state, const Histogram &h, Constraint c, mixfit_model ending) {
  ModelBlocks blocks = make_blocks<double>(h, MIXFIT_METHOD_ML_SCALED, bench_maxiter);
  mixfit_model rules;
  constrain(h, c, ending, blocks, rules);
  mixfit_report report;
  int32_t status = 0;
  for (auto _ : state) {
    ModelBlocks b = blocks;
    benchmark::DoNotOptimize(status = mixfit_fit(b.ctl, b.dat, &rules, &report));
    benchmark::ClobberMemory();
  }
  state.counters["status"] = status;
  state.counters["accepted"] = report.accepted;
  state.counters["tries"] = report.tries;
  state.counters["nfree"] = report.nfree;
  state.SetItemsProcessed(state.iterations());
}

// One phase of a benchmark histogram's fit, on a workspace holding the
// evaluated start.
struct PhaseSetup {
  Histogram h;
  Problem p;
  FitState st;
  std::unique_ptr<Workspace> ws = std::make_unique<Workspace>();

  PhaseSetup(const Histogram &hist, int32_t method) : h(hist) {
    p = problem_of(make_blocks(h, method, bench_maxiter));
    start_workspace(*ws, h, p, st);
    st.measure = mixfit_core::evaluate_model(*ws, p, st.ytot, st.atot);
  }

  // The system built and saved, and a first try solved with lambda.
  void first_try(float lambda) {
    mixfit_core::build_curvature(*ws, p, st.ytot, st.atot);
    mixfit_core::save_system(*ws, p.nsys());
    mixfit_core::solve_damped(*ws, p, lambda, 0.0f);
  }
};

// Alternates between the start and a trial with every sigma and mean moved,
// so that each evaluation computes every exponential (an evaluation reuses
// the rows of components whose sigma and mean it has just seen).
void phase_evaluate(benchmark::State &state, const Histogram &h, int32_t method) {
  PhaseSetup s(h, method);
  float moved[mixfit_core::max_par];
  for (int32_t i = 0; i < s.p.npar(); ++i) moved[i] = s.ws->trial[i] * (i < 2 * h.ncomp ? 1.001f : 1.0f);
  float start[mixfit_core::max_par];
  std::copy(s.ws->trial, s.ws->trial + s.p.npar(), start);
  bool at_start = true;
  for (auto _ : state) {
    std::copy_n(at_start ? moved : start, s.p.npar(), s.ws->trial);
    at_start = !at_start;
    benchmark::DoNotOptimize(mixfit_core::evaluate_model(*s.ws, s.p, s.st.ytot, s.st.atot));
  }
}

void phase_build(benchmark::State &state, const Histogram &h, int32_t method) {
  PhaseSetup s(h, method);
  for (auto _ : state) {
    mixfit_core::build_curvature(*s.ws, s.p, s.st.ytot, s.st.atot);
    benchmark::ClobberMemory();
  }
}

// A retry as the iteration makes it: restore the saved system, then solve.
void phase_solve(benchmark::State &state, const Histogram &h, int32_t method) {
  PhaseSetup s(h, method);
  const float lambda = 10000.0f;
  s.first_try(lambda);
  for (auto _ : state) {
    mixfit_core::restore_system(*s.ws, s.p.nsys(), lambda);
    benchmark::DoNotOptimize(mixfit_core::solve_damped(*s.ws, s.p, lambda, lambda));
    benchmark::ClobberMemory();
  }
}

// The retries of an iteration whose first try failed, solved together.
void phase_retries(benchmark::State &state, const Histogram &h, int32_t method) {
  PhaseSetup s(h, method);
  const float lambda = 10000.0f;
  s.first_try(lambda);
  mixfit_core::Retries<float> retries;
  for (auto _ : state) {
    mixfit_core::solve_retries(*s.ws, s.p, lambda, retries);
    benchmark::DoNotOptimize(retries.trial[0]);
    benchmark::ClobberMemory();
  }
}

// The standard errors of a finished fit, from the system rebuilt at its
// result as mixfit_ex rebuilds it.
void phase_standard_errors(benchmark::State &state, const Histogram &h, int32_t method) {
  const Blocks b = make_blocks(h, method, bench_maxiter);
  const Problem p = problem_of(b);
  auto ws = std::make_unique<Workspace>();
  FitState st;
  mixfit_core::fit_parameters(*ws, p, b.dat, st, mixfit_core::Start::moments);
  std::copy_n(ws->par, p.npar(), ws->trial);
  mixfit_core::evaluate_model(*ws, p, st.ytot, st.atot);
  mixfit_core::build_curvature(*ws, p, st.ytot, st.atot);
  const mixfit_core::GoodnessOfFit gof = mixfit_core::goodness_of_fit(*ws, p, st);
  mixfit_core::ComponentErrors se;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mixfit_core::standard_errors(*ws, p, st, gof, se));
    benchmark::ClobberMemory();
  }
}

// The whole call with its report: the fit, its goodness of fit and its
// standard errors.
void fit_with_report(benchmark::State &state, const Histogram &h, int32_t method) {
  const Blocks blocks = make_blocks(h, method, bench_maxiter);
  mixfit_report report;
  for (auto _ : state) {
    Blocks b = blocks;  // the fit overwrites the means
    benchmark::DoNotOptimize(mixfit_ex(b.ctl, b.dat, &report));
    benchmark::ClobberMemory();
  }
}

// Arguments spread over the range the model's exponents take.
std::vector<float> exponent_arguments(int32_t count) {
  std::vector<float> z;
  for (int32_t i = 0; i < count; ++i) z.push_back(-110.0f * static_cast<float>(i) / static_cast<float>(count));
  return z;
}

// The exponentials of one evaluation at 10 components and 100 bins.
void exp_ours(benchmark::State &state) {
  const std::vector<float> z = exponent_arguments(1000);
  std::vector<float> e(z.size());
  for (auto _ : state) {
    mixfit_core::cr_expf_array(z.data(), e.data(), static_cast<int32_t>(z.size()));
    benchmark::DoNotOptimize(e.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(z.size()));
}

// The same through the C library's double exponential rounded to float.
void exp_libm(benchmark::State &state) {
  const std::vector<float> z = exponent_arguments(1000);
  std::vector<float> e(z.size());
  for (auto _ : state) {
    for (size_t i = 0; i < z.size(); ++i) e[i] = static_cast<float>(std::exp(static_cast<double>(z[i])));
    benchmark::DoNotOptimize(e.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(z.size()));
}

// Throughput of mixfit_batch over copies of every benchmark fit, on a given
// number of threads; wall time, since the threads run side by side.
void batch_fits(benchmark::State &state, const std::vector<Histogram> &set, int32_t threads) {
  constexpr int32_t copies = 8;
  std::vector<Blocks> inputs;
  for (int32_t c = 0; c < copies; ++c) {
    for (const Histogram &h : set) {
      for (int32_t m = MIXFIT_METHOD_CHI2; m <= MIXFIT_METHOD_ML_SCALED; ++m) {
        inputs.push_back(make_blocks(h, m, bench_maxiter));
      }
    }
  }
  std::vector<Blocks> calls = inputs;
  std::vector<const int32_t *> ctl;
  std::vector<float *> dat;
  for (Blocks &b : calls) {
    ctl.push_back(b.ctl);
    dat.push_back(b.dat);
  }
  std::vector<int32_t> status(calls.size());
  const auto count = static_cast<int32_t>(calls.size());
  for (auto _ : state) {
    state.PauseTiming();
    calls = inputs;  // the fits overwrite the means
    state.ResumeTiming();
    mixfit_batch(count, ctl.data(), dat.data(), status.data(), nullptr, threads);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The double path on many bins, the workspace placed in memory allocated
// once: the spectrum of five peaks over a linear background, fitted from
// means two sigmas off.
void wide_fit(benchmark::State &state, int32_t nbins) {
  constexpr int32_t ncomp = 5, nbackground = 2;
  const mixfit_core::Spectrum s = mixfit_core::spectrum(nbins, ncomp, nbackground);
  const Problem p = mixfit_core::problem_of(s, nbackground);
  const std::vector<double> start = mixfit_core::start_of(s);
  std::vector<unsigned char> memory(mixfit_core::workspace_bytes<double>(nbins, ncomp));
  int32_t tries = 0;
  for (auto _ : state) {
    mixfit_core::Workspace<double> ws =
        mixfit_core::place_workspace<double>(memory.data(), memory.size(), nbins, ncomp);
    mixfit_core::FitState<double> st;
    mixfit_core::start_parameters(ws, p, mixfit_core::spectrum_source(s, start), st, mixfit_core::Start::moments);
    mixfit_core::iterate_fit(ws, p, st);
    benchmark::DoNotOptimize(ws.par[0]);
    tries = st.tries;
  }
  // The time per bin, and per bin and try: the fits of the sizes take
  // different numbers of tries.
  state.counters["tries"] = tries;
  state.counters["per_bin"] =
      benchmark::Counter(nbins, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["per_bin_try"] = benchmark::Counter(static_cast<double>(nbins) * tries,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void register_spectra(const std::vector<Histogram> &spectra) {
  for (const Histogram &h : spectra) {
    benchmark::RegisterBenchmark(("spectrum/" + h.name + "/mixfit").c_str(), spectrum_ours, h)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("spectrum/" + h.name + "/ceres").c_str(), spectrum_ceres, h)
        ->Unit(benchmark::kMillisecond);
  }
}

void register_benchmarks(const std::vector<Histogram> &set) {
  for (int32_t nbins : {1000, 10000, 65536}) {
    benchmark::RegisterBenchmark(("wide/5c" + std::to_string(nbins) + "b/double").c_str(), wide_fit, nbins)
        ->Unit(benchmark::kMillisecond);
  }
  for (int32_t threads : {1, 2}) {
    benchmark::RegisterBenchmark(("batch/threads:" + std::to_string(threads)).c_str(), batch_fits, set, threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("fmath/cr_expf_array/1000", exp_ours);
  benchmark::RegisterBenchmark("fmath/libm_exp_rounded/1000", exp_libm);
  const int32_t methods[] = {MIXFIT_METHOD_CHI2, MIXFIT_METHOD_LSQ, MIXFIT_METHOD_ML,
                             MIXFIT_METHOD_ML_SCALED};
  for (const Histogram &h : set) {
    for (int32_t m : methods) {
      const std::string base = "fit/" + h.name + "/" + method_name(m);
      benchmark::RegisterBenchmark((base + "/mixfit").c_str(), fit_ours, h, m)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((base + "/ceres").c_str(), fit_ceres, h, m)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (const Histogram &h : set) {
    for (int32_t m : methods) {
      const std::string tail = "/" + h.name + "/" + method_name(m);
      benchmark::RegisterBenchmark(("phase/evaluate_model" + tail).c_str(), phase_evaluate, h, m);
      benchmark::RegisterBenchmark(("phase/build_curvature" + tail).c_str(), phase_build, h, m);
      benchmark::RegisterBenchmark(("phase/solve_damped" + tail).c_str(), phase_solve, h, m);
      benchmark::RegisterBenchmark(("phase/solve_retries" + tail).c_str(), phase_retries, h, m);
      benchmark::RegisterBenchmark(("phase/standard_errors" + tail).c_str(), phase_standard_errors, h, m);
      benchmark::RegisterBenchmark(("report/mixfit_ex" + tail).c_str(), fit_with_report, h, m)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  // The model path beside the classic fit with its report, so that a filter
  // on model/ runs all four in the same stretch of time.
  const mixfit_model fast_rules = model_rules(fast_tolerance, 0.0, false);
  for (const Histogram &h : set) {
    for (int32_t m : methods) {
      const std::string base = "model/" + h.name + "/" + method_name(m);
      benchmark::RegisterBenchmark((base + "/classic").c_str(), fit_with_report, h, m)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((base + "/full").c_str(), model_ours, h, m, full_rules)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((base + "/default").c_str(), model_ours, h, m, default_rules)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((base + "/tolerance").c_str(), model_ours, h, m, fast_rules)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((base + "/ceres").c_str(), model_ceres, h, m)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  // Constrained fits beside the free fit of the same histogram, in the same
  // stretch of time: ended as the classic rules end, and by the tolerance
  // without errors.
  for (const Histogram &h : set) {
    for (const Constraint c : constraints) {
      benchmark::RegisterBenchmark(("constrained/" + h.name + "/" + constraint_name(c)).c_str(), model_constrained, h, c,
                                   full_rules)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("constrained_tolerance/" + h.name + "/" + constraint_name(c)).c_str(),
                                   model_constrained, h, c, fast_rules)
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

using Entry = std::optional<double>;

Entry ratio(Entry a, Entry b) { return a && b ? Entry(*a / *b) : std::nullopt; }

// A table cell: the value in format, or "-" where the case did not run.
std::string cell(const char *format, Entry value) {
  if (!value) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, *value);
  return text;
}

// The geometric mean of the ratios of a column.
class GeometricMean {
 public:
  void add(Entry r) {
    if (!r) return;
    log_sum_ += std::log(*r);
    ++count_;
  }
  Entry value() const { return count_ > 0 ? Entry(std::exp(log_sum_ / count_)) : std::nullopt; }

 private:
  double log_sum_ = 0.0;
  int count_ = 0;
};

// The largest of the values of a column.
class Largest {
 public:
  void add(Entry v) {
    if (v && (!value_ || *v > *value_)) value_ = v;
  }
  Entry value() const { return value_; }

 private:
  Entry value_;
};

// Console output as usual, then the tables of the ratios of the times.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      // With repetitions the median (reported after the runs) stands for the case.
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") {
        times_[r.run_name.str()] = r.GetAdjustedCPUTime();
        const auto minus_full = r.counters.find("minus_full");
        if (minus_full != r.counters.end()) minus_full_[r.run_name.str()] = minus_full->second.value;
      }
    }
  }

  // Our classic fits over Ceres on the classic model.
  void print_ratios(const std::vector<Histogram> &set) const {
    std::printf("\n%-24s %12s %12s %10s\n", "case", "mixfit us", "ceres us", "ours/peer");
    GeometricMean mean;
    for (const Histogram &h : set) {
      for (int32_t m = MIXFIT_METHOD_CHI2; m <= MIXFIT_METHOD_ML_SCALED; ++m) {
        const std::string base = "fit/" + h.name + "/" + method_name(m);
        const Entry ours = find(times_, base + "/mixfit");
        if (!ours) continue;
        const Entry theirs = find(times_, base + "/ceres");
        mean.add(ratio(ours, theirs));
        std::printf("%-24s %12s %12s %10s\n", (h.name + " " + method_name(m)).c_str(), cell("%.1f", ours).c_str(),
                    cell("%.1f", theirs).c_str(), cell("%.3f", ratio(ours, theirs)).c_str());
      }
    }
    std::printf("%-24s %12s %12s %10s\n", "geometric mean", "", "", cell("%.3f", mean.value()).c_str());
  }

  // The default model fit (stopped once converged) over the classic fit
  // with its report; the full fit (the classic ending, the default before
  // the stop on convergence) over the default, and the default's measure
  // less the full fit's, in units of the measure; the fit with a tolerance;
  // the full fit and the default over Ceres on the integrated model. Last
  // the geometric means of the ratios, and the largest ratio and distance.
  void print_model_ratios(const std::vector<Histogram> &set) const {
    const char *row = "%-20s %10s %9s %10s %11s %9s %11s %8s %9s %10s %13s\n";
    std::printf("\n");
    std::printf(row, "model case", "classic us", "full us", "default us", "def/classic", "full/def", "def - full",
                "tol us", "ceres us", "full/ceres", "default/ceres");
    GeometricMean per_classic, speedup, full_per_ceres, per_ceres;
    Largest largest_per_ceres, farthest;
    for (const Histogram &h : set) {
      for (int32_t m = MIXFIT_METHOD_CHI2; m <= MIXFIT_METHOD_ML_SCALED; ++m) {
        const std::string base = "model/" + h.name + "/" + method_name(m);
        const Entry fit = find(times_, base + "/default");
        if (!fit) continue;
        const Entry classic = find(times_, base + "/classic");
        const Entry full = find(times_, base + "/full");
        const Entry tolerance = find(times_, base + "/tolerance");
        const Entry ceres = find(times_, base + "/ceres");
        const Entry distance = find(minus_full_, base + "/default");
        per_classic.add(ratio(fit, classic));
        speedup.add(ratio(full, fit));
        full_per_ceres.add(ratio(full, ceres));
        per_ceres.add(ratio(fit, ceres));
        largest_per_ceres.add(ratio(fit, ceres));
        farthest.add(distance ? Entry(std::fabs(*distance)) : std::nullopt);
        std::printf(row, (h.name + " " + method_name(m)).c_str(), cell("%.1f", classic).c_str(),
                    cell("%.1f", full).c_str(), cell("%.1f", fit).c_str(), cell("%.3f", ratio(fit, classic)).c_str(),
                    cell("%.2f", ratio(full, fit)).c_str(), cell("%.1e", distance).c_str(),
                    cell("%.1f", tolerance).c_str(), cell("%.1f", ceres).c_str(),
                    cell("%.3f", ratio(full, ceres)).c_str(), cell("%.3f", ratio(fit, ceres)).c_str());
      }
    }
    std::printf(row, "geometric mean", "", "", "", cell("%.3f", per_classic.value()).c_str(),
                cell("%.2f", speedup.value()).c_str(), "", "", "", cell("%.3f", full_per_ceres.value()).c_str(),
                cell("%.3f", per_ceres.value()).c_str());
    std::printf(row, "largest", "", "", "", "", "", cell("%.1e", farthest.value()).c_str(), "", "", "",
                cell("%.3f", largest_per_ceres.value()).c_str());
  }

  // The spectra's fits: time, time per bin over that of the narrowest, and
  // over Ceres on the same model from the same start.
  void print_spectrum_ratios(const std::vector<Histogram> &spectra) const {
    const char *row = "%-14s %10s %10s %14s %10s %12s\n";
    std::printf("\n");
    std::printf(row, "spectrum", "mixfit ms", "ceres ms", "mixfit ns/bin", "per bin/1k", "mixfit/ceres");
    Entry first_per_bin;
    for (const Histogram &h : spectra) {
      const std::string base = "spectrum/" + h.name + "/";
      const Entry ours = find(times_, base + "mixfit"), theirs = find(times_, base + "ceres");
      const Entry per_bin = ours ? Entry(*ours * 1e6 / h.nbins) : std::nullopt;
      if (!first_per_bin) first_per_bin = per_bin;
      std::printf(row, h.name.c_str(), cell("%.2f", ours).c_str(), cell("%.2f", theirs).c_str(),
                  cell("%.1f", per_bin).c_str(), cell("%.2f", ratio(per_bin, first_per_bin)).c_str(),
                  cell("%.3f", ratio(ours, theirs)).c_str());
    }
  }

  // Each constrained fit over the free fit of the same histogram, for the
  // cases named prefix/histogram/constraint.
  void print_constraint_ratios(const std::vector<Histogram> &set, const std::string &prefix) const {
    const char *row = "%-20s %10s %10s %8s %10s %8s %10s %8s\n";
    std::printf("\n");
    std::printf(row, prefix.c_str(), "free us", "held us", "/free", "shared us", "/free", "bg us", "/free");
    GeometricMean held, shared, background;
    for (const Histogram &h : set) {
      const std::string base = prefix + "/" + h.name + "/";
      const Entry free = find(times_, base + constraint_name(Constraint::none));
      if (!free) continue;
      const Entry t[] = {find(times_, base + constraint_name(Constraint::held_sigma)),
                         find(times_, base + constraint_name(Constraint::shared_sigma)),
                         find(times_, base + constraint_name(Constraint::background))};
      held.add(ratio(t[0], free));
      shared.add(ratio(t[1], free));
      background.add(ratio(t[2], free));
      std::printf(row, h.name.c_str(), cell("%.1f", free).c_str(), cell("%.1f", t[0]).c_str(),
                  cell("%.3f", ratio(t[0], free)).c_str(), cell("%.1f", t[1]).c_str(),
                  cell("%.3f", ratio(t[1], free)).c_str(), cell("%.1f", t[2]).c_str(),
                  cell("%.3f", ratio(t[2], free)).c_str());
    }
    std::printf(row, "geometric mean", "", "", cell("%.3f", held.value()).c_str(), "",
                cell("%.3f", shared.value()).c_str(), "", cell("%.3f", background.value()).c_str());
  }

 private:
  static Entry find(const std::map<std::string, double> &values, const std::string &name) {
    const auto it = values.find(name);
    return it == values.end() ? std::nullopt : Entry(it->second);
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> minus_full_;  // the model fits' measures less the full fit's
};

}  // namespace
}  // namespace mixfit_bench

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  const std::vector<mixfit_bench::Histogram> set = mixfit_bench::benchmark_histograms();
  mixfit_bench::register_benchmarks(set);
  const std::vector<mixfit_bench::Histogram> spectra = mixfit_bench::spectrum_histograms();
  mixfit_bench::register_spectra(spectra);
  mixfit_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(set);
  reporter.print_model_ratios(set);
  reporter.print_constraint_ratios(set, "constrained");
  reporter.print_constraint_ratios(set, "constrained_tolerance");
  reporter.print_spectrum_ratios(spectra);
  benchmark::Shutdown();
  return 0;
}
