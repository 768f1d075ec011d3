// The starting points of several starts: shapes of the histogram, EM on the
// binned counts, spread seeds; and the repair of a start whose moment
// estimates would be degenerate.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "../engine/fmath.hpp"
#include "starts.hpp"

namespace mixfit_multistart {
namespace {

// Rounds of EM from a start: enough to pull the means into the components'
// centres; the fit does the rest.
constexpr int32_t em_rounds = 30;

// Smoothing passes of the wider shape starts (the picked means take one).
constexpr int32_t wide_passes = 2;
constexpr int32_t wider_passes = 4;

// The spread seeds' one random source: a fixed seed, so that every run and
// every build draws the same seeds.
constexpr uint64_t spread_seed = 0x6d69786669742d31ull;

// The narrowest starting sigma, in bins: a share whose counts sit in one bin
// has a moment sigma of 0, from which no fit can start.
constexpr double min_sigma_bins = 0.5;

// A component's weight never falls below this fraction of the total in EM, so
// that every start keeps a positive area.
constexpr double min_weight_fraction = 1e-6;

// Two EM mixtures whose means all lie within this many bins of each other
// lead the fit to the same minimum: only the better ranked one is fitted.
constexpr double same_mean_bins = 0.5;

// Components as EM holds them: weight (counts), mean, sigma.
struct Mixture {
  std::vector<double> weight, mean, sigma;
};

// The library's shares: component k owns the bins whose abscissa, in float,
// lies above the midpoint below its mean and not above the one over it.
std::vector<std::size_t> share_bounds(const Histogram &h, const std::vector<double> &means) {
  const std::size_t n = means.size();
  std::vector<std::size_t> bound(n + 1, 0);
  bound[n] = h.counts.size();
  for (std::size_t k = 1; k < n; ++k) {
    const float mid = (static_cast<float>(means[k - 1]) + static_cast<float>(means[k])) * 0.5f;
    const float x0 = static_cast<float>(h.x0), dx = static_cast<float>(h.dx);
    for (std::size_t j = 0; j < h.counts.size(); ++j)
      if (x0 + static_cast<float>(j) * dx <= mid) ++bound[k];
  }
  return bound;
}

// Count, mean and variance of the counts of bins first..last-1, in double.
struct Moments {
  double count = 0.0, mean = 0.0, variance = 0.0;
  std::size_t occupied = 0;  // bins with a positive count
};

Moments share_moments(const Histogram &h, std::size_t first, std::size_t last) {
  Moments m;
  double sx = 0.0;
  for (std::size_t j = first; j < last; ++j) {
    const double y = static_cast<double>(h.counts[j]);
    if (y > 0.0) ++m.occupied;
    m.count += y;
    sx += y * centre_of(h, j);
  }
  if (!(m.count > 0.0)) return m;
  m.mean = sx / m.count;
  double sd = 0.0;
  for (std::size_t j = first; j < last; ++j) {
    const double d = centre_of(h, j) - m.mean;
    sd += static_cast<double>(h.counts[j]) * d * d;
  }
  m.variance = sd / m.count;
  return m;
}

double min_sigma(const Histogram &h) { return min_sigma_bins * static_cast<double>(h.dx); }

// EM's starting mixture: the means, and each share's moments, with floors.
Mixture share_mixture(const Histogram &h, const std::vector<double> &means, double total) {
  const std::vector<std::size_t> bound = share_bounds(h, means);
  const std::size_t n = means.size();
  Mixture m;
  for (std::size_t k = 0; k < n; ++k) {
    const Moments s = share_moments(h, bound[k], bound[k + 1]);
    m.mean.push_back(means[k]);
    m.sigma.push_back(std::max(std::sqrt(s.variance), min_sigma(h)));
    m.weight.push_back(std::max(s.count, total / (10.0 * static_cast<double>(n))));
  }
  return m;
}

// Each component's unnormalised density, weight / sigma exp(-z^2 / 2), at
// every bin centre: row k holds component k's. The exponential is the
// library's own, so that EM gives the same bits on every build; it is taken
// a row at a time, as its vector forms take it fastest.
std::vector<double> densities(const Histogram &h, const Mixture &m) {
  const std::size_t bins = h.counts.size(), n = m.mean.size();
  std::vector<float> z(bins);
  std::vector<double> d(n * bins);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t j = 0; j < bins; ++j) {
      const double u = (centre_of(h, j) - m.mean[k]) / m.sigma[k];
      z[j] = static_cast<float>(-0.5 * u * u);
    }
    mixfit_core::cr_expf_array(z.data(), z.data(), static_cast<int32_t>(bins));
    for (std::size_t j = 0; j < bins; ++j) d[k * bins + j] = m.weight[k] / m.sigma[k] * static_cast<double>(z[j]);
  }
  return d;
}

// One round: responsibilities of every component for every bin's counts,
// then weights, means and sigmas from them.
void em_round(const Histogram &h, double total, Mixture &m) {
  const std::size_t n = m.mean.size(), bins = h.counts.size();
  const std::vector<double> d = densities(h, m);
  std::vector<double> sw(n, 0.0), sx(n, 0.0), sxx(n, 0.0);
  for (std::size_t j = 0; j < bins; ++j) {
    const double y = static_cast<double>(h.counts[j]);
    if (!(y > 0.0)) continue;
    const double x = centre_of(h, j);
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) sum += d[k * bins + j];
    if (!(sum > 0.0)) continue;  // far from every component: no share of it
    for (std::size_t k = 0; k < n; ++k) {
      const double r = y * d[k * bins + j] / sum;
      sw[k] += r;
      sx[k] += r * x;
      sxx[k] += r * x * x;
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    m.weight[k] = std::max(sw[k], min_weight_fraction * total);
    if (!(sw[k] > min_weight_fraction * total)) continue;  // keeps its place and width
    m.mean[k] = sx[k] / sw[k];
    const double variance = sxx[k] / sw[k] - m.mean[k] * m.mean[k];
    m.sigma[k] = std::max(std::sqrt(std::max(variance, 0.0)), min_sigma(h));
  }
}

// A whole start from a mixture, its components in ascending order of mean.
Start whole_start(const Mixture &m, StartSource source, double area_per_count) {
  std::vector<std::size_t> order(m.mean.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return m.mean[a] < m.mean[b]; });
  Start s;
  s.source = source;
  for (std::size_t k : order) {
    s.means.push_back(m.mean[k]);
    s.sigmas.push_back(m.sigma[k]);
    s.areas.push_back(m.weight[k] * area_per_count);
  }
  return s;
}

Mixture em_mixture(const Histogram &h, const std::vector<double> &means) {
  const double total = total_of(counts_of(h));
  Mixture m = share_mixture(h, means, total);
  for (int32_t i = 0; i < em_rounds; ++i) em_round(h, total, m);
  return m;
}

Start em_start(const Histogram &h, const std::vector<double> &means, double area_per_count) {
  return whole_start(em_mixture(h, means), StartSource::em, area_per_count);
}

// The log-likelihood EM raises, up to a constant: each bin's counts times
// the log of the mixture's density at its centre, in the library's own
// float logarithm, so that the ranking is the same on every build.
double em_loglik(const Histogram &h, const Mixture &m) {
  const std::size_t n = m.mean.size(), bins = h.counts.size();
  const std::vector<double> d = densities(h, m);
  std::vector<float> density(bins, 1.0f);
  for (std::size_t j = 0; j < bins; ++j) {
    if (!(h.counts[j] > 0.0)) continue;
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) sum += d[k * bins + j];
    if (!(sum > 0.0)) return -std::numeric_limits<double>::infinity();
    density[j] = static_cast<float>(sum);
  }
  mixfit_core::cr_logf_array(density.data(), density.data(), static_cast<int32_t>(bins));
  double loglik = 0.0;
  for (std::size_t j = 0; j < bins; ++j) loglik += static_cast<double>(h.counts[j]) * static_cast<double>(density[j]);
  return loglik;
}

// A 64-bit generator with a fixed seed: plain integer arithmetic, the same
// sequence everywhere.
uint64_t next_random(uint64_t &state) {
  state += 0x9e3779b97f4a7c15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A bin drawn with probability proportional to its weight; total > 0.
std::size_t draw_bin(const std::vector<double> &weight, double total, uint64_t &state) {
  const double u = static_cast<double>(next_random(state) >> 11) * 0x1.0p-53;
  const double target = u * total;
  double sum = 0.0;
  std::size_t last = 0;
  for (std::size_t j = 0; j < weight.size(); ++j) {
    if (!(weight[j] > 0.0)) continue;
    sum += weight[j];
    last = j;
    if (sum > target) return j;
  }
  return last;  // rounding left the target at the very end
}

// Seeds in the manner of k-means++: the first bin drawn by its count, each
// next by its count times its squared distance to the nearest seed so far.
// Empty when fewer than n bins hold counts.
std::vector<double> spread_means(const Histogram &h, std::size_t n, uint64_t &state) {
  const std::vector<double> counts = counts_of(h);
  std::vector<double> means;
  std::vector<double> weight = counts;
  for (std::size_t k = 0; k < n; ++k) {
    const double total = total_of(weight);
    if (!(total > 0.0)) return {};
    means.push_back(centre_of(h, draw_bin(weight, total, state)));
    for (std::size_t j = 0; j < counts.size(); ++j) {
      double nearest = std::numeric_limits<double>::infinity();
      for (double m : means) nearest = std::min(nearest, std::abs(centre_of(h, j) - m));
      weight[j] = counts[j] * nearest * nearest;
    }
  }
  std::sort(means.begin(), means.end());
  return means;
}

// An EM mixture and its log-likelihood, means ascending.
struct RankedMixture {
  double loglik;
  Start start;
};

bool same_minimum(const Start &a, const Start &b, double dx) {
  for (std::size_t k = 0; k < a.means.size(); ++k)
    if (!(std::abs(a.means[k] - b.means[k]) < same_mean_bins * dx)) return false;
  return true;
}

// EM from draws spread seeds, the mixtures best first and one of each
// minimum; empty when the histogram has too few occupied bins to draw from.
std::vector<Start> ranked_em_starts(const Histogram &h, std::size_t n, int32_t draws, double area_per_count,
                                    uint64_t &state) {
  std::vector<RankedMixture> ranked;
  for (int32_t i = 0; i < draws; ++i) {
    const std::vector<double> seeds = spread_means(h, n, state);
    if (seeds.empty()) break;
    const Mixture m = em_mixture(h, seeds);
    ranked.push_back({em_loglik(h, m), whole_start(m, StartSource::spread, area_per_count)});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const RankedMixture &a, const RankedMixture &b) { return a.loglik > b.loglik; });
  std::vector<Start> out;
  for (const RankedMixture &r : ranked) {
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const Start &s) { return same_minimum(s, r.start, static_cast<double>(h.dx)); });
    if (!seen) out.push_back(r.start);
  }
  return out;
}

// A Start's components as EM holds them: weights in counts.
Mixture mixture_of(const Start &s, double area_per_count) {
  Mixture m{{}, s.means, s.sigmas};
  for (double a : s.areas) m.weight.push_back(a / area_per_count);
  return m;
}

// What mixture m leaves unexplained in each bin: the counts beyond those it
// expects there (its density at the bin's centre times the bin's width), and
// the log-likelihood they lose, y log(y / e) - (y - e), in the library's own
// float logarithm so that the bumps rank alike on every build; both 0 where
// it expects as many or more, and the loss y where it expects none.
struct Unexplained {
  std::vector<double> counts, loglik;
};

Unexplained unexplained_by(const Histogram &h, const Mixture &m) {
  constexpr double inv_sqrt_2pi = 0.398942280401432678;
  const std::size_t bins = h.counts.size(), n = m.mean.size();
  const std::vector<double> d = densities(h, m);
  const double per_density = static_cast<double>(h.dx) * inv_sqrt_2pi;
  Unexplained u{std::vector<double>(bins, 0.0), std::vector<double>(bins, 0.0)};
  std::vector<double> expected(bins, 0.0);
  std::vector<float> ratio(bins, 1.0f);
  for (std::size_t j = 0; j < bins; ++j) {
    for (std::size_t k = 0; k < n; ++k) expected[j] += per_density * d[k * bins + j];
    const double y = static_cast<double>(h.counts[j]);
    if (y > expected[j] && expected[j] > 0.0) ratio[j] = static_cast<float>(y / expected[j]);
  }
  mixfit_core::cr_logf_array(ratio.data(), ratio.data(), static_cast<int32_t>(bins));
  for (std::size_t j = 0; j < bins; ++j) {
    const double y = static_cast<double>(h.counts[j]), e = expected[j];
    if (!(y > e)) continue;
    u.counts[j] = y - e;
    u.loglik[j] = e > 0.0 ? y * static_cast<double>(ratio[j]) - (y - e) : y;
  }
  return u;
}

// The mixture m of n - 1 components with an n-th added on a bump of counts
// it leaves unexplained: the run of bins around the bump's maximum where
// counts exceed those m expects, and the moments of that excess, its sigma
// at least a bin (from one or two bins' excess the moment sigma is a
// fraction of a bin, and a fit started there collapses into a spike). Empty
// when the maximum's own bin holds no excess.
Start added_start(const Histogram &h, const Mixture &m, const std::vector<double> &excess, std::size_t peak,
                  double area_per_count) {
  if (!(excess[peak] > 0.0)) return {};
  std::size_t first = peak, last = peak + 1;
  while (first > 0 && excess[first - 1] > 0.0) --first;
  while (last < excess.size() && excess[last] > 0.0) ++last;
  double count = 0.0, sx = 0.0, sxx = 0.0;
  for (std::size_t j = first; j < last; ++j) {
    const double x = centre_of(h, j);
    count += excess[j];
    sx += excess[j] * x;
    sxx += excess[j] * x * x;
  }
  const double mean = sx / count;
  Mixture more = m;
  more.weight.push_back(count);
  more.mean.push_back(mean);
  more.sigma.push_back(std::max(std::sqrt(std::max(sxx / count - mean * mean, 0.0)), static_cast<double>(h.dx)));
  return whole_start(more, StartSource::added, area_per_count);
}

// The likeliest mixture of n - 1 components with an n-th added on each of
// its most unexplained bumps in turn, at most most_bumps: the separated
// maxima, highest first, of the log-likelihood lost (smoothed once). A
// cluster small or narrow beside the others draws few spread seeds, and EM
// from elsewhere rarely moves a component onto it.
std::vector<Start> added_starts(const Histogram &h, const Start &fewer, std::size_t most_bumps,
                                double area_per_count) {
  const Mixture m = mixture_of(fewer, area_per_count);
  const Unexplained u = unexplained_by(h, m);
  std::vector<Start> out;
  for (std::size_t peak : separate_peaks(smoothed(u.loglik, 1))) {
    if (out.size() >= most_bumps) break;
    Start s = added_start(h, m, u.counts, peak, area_per_count);
    if (!s.means.empty()) out.push_back(std::move(s));
  }
  return out;
}

// A component split in two at its mean, a narrower and a wider one of half
// its area each: where a peak is two components of one centre (a narrow
// one on a wide one), starts from separate places rarely find them.
constexpr double split_narrower = 0.5, split_wider = 1.5;

// Starts from the likeliest EM mixture of n - 1 components: in turn, one
// added on its k-th most unexplained bump and its k-th component split;
// empty for n = 1.
std::vector<Start> starts_from_fewer(const Histogram &h, std::size_t n, int32_t draws, double area_per_count,
                                uint64_t &state) {
  if (n < 2) return {};
  const std::vector<Start> fewer = ranked_em_starts(h, n - 1, draws, area_per_count, state);
  if (fewer.empty()) return {};
  const Start &best = fewer.front();
  const std::vector<Start> added = added_starts(h, best, best.means.size(), area_per_count);
  std::vector<Start> out;
  for (std::size_t k = 0; k < best.means.size(); ++k) {
    if (k < added.size()) out.push_back(added[k]);
    Start s = best;
    s.source = StartSource::split;
    s.sigmas[k] *= split_narrower;
    s.areas[k] *= 0.5;
    s.means.insert(s.means.begin() + static_cast<std::ptrdiff_t>(k), best.means[k]);
    s.sigmas.insert(s.sigmas.begin() + static_cast<std::ptrdiff_t>(k) + 1, best.sigmas[k] * split_wider);
    s.areas.insert(s.areas.begin() + static_cast<std::ptrdiff_t>(k), s.areas[k]);
    out.push_back(std::move(s));
  }
  return out;
}

// The words the library receives, for telling repeated starts apart.
std::vector<uint32_t> start_bits(const Start &s) {
  std::vector<uint32_t> bits;
  for (const std::vector<double> *v : {&s.sigmas, &s.means, &s.areas})
    for (double x : *v) {
      const float f = static_cast<float>(x);
      uint32_t b = 0;
      std::memcpy(&b, &f, sizeof b);
      bits.push_back(b);
    }
  return bits;
}

// The candidate list as it grows: a means start that would be degenerate is
// repaired (or left out when a share is empty); a start the list already
// holds is left out.
class Candidates {
 public:
  Candidates(const Histogram &h, int32_t count, double area_per_count)
      : h_(h), count_(static_cast<std::size_t>(count)), area_per_count_(area_per_count) {}

  bool full() const { return list_.size() >= count_; }
  std::vector<Start> take() { return std::move(list_); }

  void add_means(StartSource source, std::vector<double> means) {
    if (means.empty()) return;
    Start s;
    s.source = source;
    s.means = std::move(means);
    add(start_is_degenerate(h_, s.means) ? repaired_start(h_, s, area_per_count_) : s);
  }
  void add(const Start &s) {
    if (full() || s.means.empty()) return;
    std::vector<uint32_t> bits = start_bits(s);
    if (std::find(seen_.begin(), seen_.end(), bits) != seen_.end()) return;
    seen_.push_back(std::move(bits));
    list_.push_back(s);
  }

 private:
  const Histogram &h_;
  std::size_t count_;
  double area_per_count_;
  std::vector<Start> list_;
  std::vector<std::vector<uint32_t>> seen_;
};

}  // namespace

bool start_is_degenerate(const Histogram &h, const std::vector<double> &means) {
  const std::vector<std::size_t> bound = share_bounds(h, means);
  for (std::size_t k = 0; k < means.size(); ++k)
    if (share_moments(h, bound[k], bound[k + 1]).occupied < 2) return true;
  return false;
}

Start repaired_start(const Histogram &h, const Start &s, double area_per_count) {
  const std::vector<std::size_t> bound = share_bounds(h, s.means);
  Start r = s;
  r.repaired = true;
  r.sigmas.clear();
  r.areas.clear();
  for (std::size_t k = 0; k < s.means.size(); ++k) {
    const Moments m = share_moments(h, bound[k], bound[k + 1]);
    if (!(m.count > 0.0)) return {};
    r.sigmas.push_back(std::max(std::sqrt(m.variance), min_sigma(h)));
    r.areas.push_back(m.count * area_per_count);
  }
  return r;
}

std::vector<Start> candidate_starts(const Histogram &h, std::size_t n, int32_t count, double area_per_count,
                                    const mixfit_cpp::Model &model) {
  Candidates c(h, count, area_per_count);
  const std::vector<double> picked = mixfit_cpp::pick_means(h, n, model);
  const std::vector<double> quantiles = quantile_means(h, n);
  c.add_means(StartSource::picked, picked);
  c.add_means(StartSource::quantiles, quantiles);
  c.add_means(StartSource::peaks, peak_means(h, n, wide_passes));
  c.add_means(StartSource::peaks, peak_means(h, n, wider_passes));
  if (!c.full()) c.add(em_start(h, picked, area_per_count));
  if (!c.full()) c.add(em_start(h, quantiles, area_per_count));
  uint64_t state = spread_seed;
  // The starts left are EM from spread seeds, one draw a start asked for
  // (more found no deeper minima on bench/real_data.py's data and cost more
  // than the fits), the likeliest first, in turn
  // with those from the likeliest mixture of one component fewer; a
  // histogram with few occupied bins repeats its draws, so they are bounded.
  const std::vector<Start> ranked = ranked_em_starts(h, n, count, area_per_count, state);
  const std::vector<Start> fewer = starts_from_fewer(h, n, count, area_per_count, state);
  for (std::size_t i = 0; i < std::max(ranked.size(), fewer.size()) && !c.full(); ++i) {
    if (i < ranked.size()) c.add(ranked[i]);
    if (i < fewer.size()) c.add(fewer[i]);
  }
  // More starts asked for than those give: further seeds, as they are and
  // through EM.
  for (int32_t attempt = 0; attempt < count && !c.full(); ++attempt) {
    const std::vector<double> seeds = spread_means(h, n, state);
    if (seeds.empty()) break;
    c.add_means(StartSource::spread, seeds);
    if (!c.full()) c.add(em_start(h, seeds, area_per_count));
  }
  return c.take();
}

}  // namespace mixfit_multistart
