// Bit-for-bit comparison of mixfit() with the independent reference
// implementation in tests/reference.
//
// Thousands of calls, generated from fixed seeds, go to both
// implementations on identical copies of the two blocks; afterwards every
// word of ctl and of the whole dat block must agree in every bit.  The
// random inputs are drawn with hand-written distributions built from raw
// std::mt19937 output and exact arithmetic only, so the same calls are made
// on every platform and every run.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mixfit.h"
#include "reference/reference_fit.hpp"

namespace {

constexpr int kMaxComp = 10;
constexpr int kMaxBins = 100;
constexpr int kDatPar = 10;
constexpr int kDatY = 40;
// The largest dat block a call may use, plus guard words behind it that no
// call may touch.
constexpr int kDatWords = kDatY + kMaxBins + 4;

// Iteration limits.  INT32_MAX iterates until an iteration fails all its
// tries (its limit must not wrap around); INT32_MIN means no iteration.
const int32_t kMaxiterChoices[] = {-1, 0, 1, 2, 5, 20, 100, INT32_MAX, INT32_MIN};
constexpr int kNumMaxiterChoices =
    static_cast<int>(sizeof kMaxiterChoices / sizeof kMaxiterChoices[0]);

uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

float float_of(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Deterministic random numbers from mt19937 bits.  Every value is formed by
// exact integer-to-double conversions, sums and products, so the sequence is
// the same on every conforming platform.
class Rng {
public:
    explicit Rng(uint32_t seed) : gen_(seed) {}

    uint32_t bits() { return static_cast<uint32_t>(gen_()); }

    // Uniform on [0, 1) with 32 random bits.
    double unit() { return static_cast<double>(bits()) * (1.0 / 4294967296.0); }

    double range(double lo, double hi) { return lo + (hi - lo) * unit(); }

    // Uniform integer in lo..hi (the modulo bias is irrelevant here).
    int integer(int lo, int hi) {
        return lo + static_cast<int>(bits() % static_cast<uint32_t>(hi - lo + 1));
    }

    bool chance(double p) { return unit() < p; }

    // Approximately standard normal: sum of 12 uniforms minus 6
    // (Irwin-Hall), exact in double, tails cut at 6.
    double normal() {
        double s = 0.0;
        for (int i = 0; i < 12; ++i) s += unit();
        return s - 6.0;
    }

    // Integer between lo and hi, skewed towards lo (cube of a uniform), so
    // that small and large histograms both occur often.  Exact arithmetic
    // only, unlike a log-uniform draw through pow().
    double skewed(double lo, double hi) {
        const double u = unit();
        return std::floor(lo + (hi - lo) * (u * u * u));
    }

private:
    std::mt19937 gen_;
};

// One call: the two blocks as the host passes them.
struct Call {
    int32_t ctl[4];
    float dat[kDatWords];
};

// How the histograms and starting means of a scenario are drawn.
struct Scenario {
    const char *name;
    uint32_t seed;
    int calls;
    int ncomp_lo, ncomp_hi;
    int nbins_lo, nbins_hi;
    double points_lo, points_hi;  // sampled points per histogram (0: all zero)
    double width_lo, width_hi;    // true sigma, in bins
    double pad_bins;              // range of true means extends this far beyond the histogram
    double matched;               // chance of a true mixture matching the starting means
    double wild_means;            // chance of unordered / out-of-range starting means
    double moved_min;             // least fraction of iterating calls that must move
    double moved_max;             // largest such fraction
    int method_lo, method_hi;     // method codes drawn
    bool far_counts;              // heavy points and one light count far out (add_far_count)
};

// Fill the words that a call must neither read nor change with random bit
// patterns (NaNs included), so that a stray read or write shows up.
void fill_garbage(Rng &rng, Call &c) {
    for (float &w : c.dat) w = float_of(rng.bits());
}

// The starting estimates of a call: the same call without iteration.
Call starting_estimates(const Call &c) {
    Call start = c;
    start.ctl[3] = -1;
    reference::fit(start.ctl, start.dat);
    return start;
}

// A count far from every component, where a component's exponent is between
// -104 and -100: the float exponential is then a subnormal, not yet +0, and
// the bin's model m is made of such values alone.  Only a likelihood notices
// (-y ln m is finite while m > 0), and only while the bin's curvature weight
// y/m^2 stays finite, else no step is ever taken: hence the scaled
// likelihood, whose areas are counts, heavy points (large areas lift m) and
// the least subnormal as the far count.  Points heavier still would dwarf
// the starting damping, and their fits would rarely take a step.
constexpr double kHeavyPoint = 256.0;
constexpr float kLightCount = 0x1p-149f;
constexpr double kFarSigmas = 14.3;  // exponent -102.2
constexpr double kFarLo = 14.2;      // exponent -100.8
constexpr double kFarHi = 14.4;      // exponent -103.7

// Distance of a bin from the nearest component of a start, in its sigmas
// (NaN when a sigma is not a number).
double sigmas_to_nearest(const Call &start, float x) {
    const int n = start.ctl[0];
    double nearest = INFINITY;
    for (int k = 0; k < n; ++k) {
        const double sigma = start.dat[kDatPar + k];
        const double r = std::fabs(x - static_cast<double>(start.dat[kDatPar + n + k])) / sigma;
        if (!(r >= nearest)) nearest = r;
    }
    return nearest;
}

// Puts a light count kFarSigmas starting sigmas beyond the first component,
// or else beyond the last, in the bin nearest that point when it is empty;
// every starting mean moves by less than half a bin so that the bin sits
// exactly there.  The count stays when the start of the call so made has it
// kFarLo to kFarHi sigmas from the nearest component.
void add_far_count(Call &c) {
    const int n = c.ctl[0];
    const float x0 = c.dat[0];
    const float dx = c.dat[1];
    const Call start = starting_estimates(c);
    for (const int k : {0, n - 1}) {
        const double out = k == 0 ? -1.0 : 1.0;
        const double target = start.dat[kDatPar + n + k] + out * kFarSigmas * start.dat[kDatPar + k];
        const double bin = std::floor((target - x0) / dx + 0.5);
        if (!(bin >= 0.0 && bin < c.ctl[1])) continue;
        const int j = static_cast<int>(bin);
        const float x = x0 + static_cast<float>(j) * dx;
        if (c.dat[kDatY + j] != 0.0f) continue;
        Call moved = c;
        for (int m = 0; m < n; ++m) {
            float &mean = moved.dat[kDatPar + n + m];
            mean = static_cast<float>(mean + (x - target));
        }
        moved.dat[kDatY + j] = kLightCount;
        const double r = sigmas_to_nearest(starting_estimates(moved), x);
        if (r >= kFarLo && r <= kFarHi) {
            c = moved;
            return;
        }
    }
}

bool has_far_count(const Call &c) {
    for (int j = 0; j < c.ctl[1]; ++j) {
        if (c.dat[kDatY + j] == kLightCount) return true;
    }
    return false;
}

Call make_call(Rng &rng, const Scenario &s) {
    Call c;
    fill_garbage(rng, c);

    const int ncomp = rng.integer(s.ncomp_lo, s.ncomp_hi);
    const int nbins = rng.integer(s.nbins_lo, s.nbins_hi);
    c.ctl[0] = ncomp;
    c.ctl[1] = nbins;
    c.ctl[2] = rng.integer(s.method_lo, s.method_hi);
    // the first seven (-1..100) are the common ones
    c.ctl[3] = rng.chance(0.05) ? kMaxiterChoices[rng.integer(7, kNumMaxiterChoices - 1)]
                                : kMaxiterChoices[rng.integer(0, 6)];

    // Abscissa scale: simple widths and offsets most of the time, arbitrary
    // ones otherwise.
    static const double kWidths[] = {1.0, 0.5, 0.25, 2.0, 0.1};
    const double dx = rng.chance(0.6) ? kWidths[rng.integer(0, 4)]
                                      : rng.range(0.01, 20.0);
    const double x0 = rng.chance(0.4) ? 0.0 : rng.range(-1000.0, 1000.0);
    c.dat[0] = static_cast<float>(x0);
    c.dat[1] = static_cast<float>(dx);

    // True mixture, in bin units.  A "matched" call has as many true
    // components as it fits, spread evenly over the histogram, and starts
    // from means near the true ones: the usual use, where the fit has
    // something to do.  Otherwise the true mixture is arbitrary, so that
    // starting shares may be empty or hold one bin (NaN or zero sigma).
    const bool matched = rng.chance(s.matched);
    const int ntrue = matched ? ncomp : rng.integer(1, kMaxComp);
    double tmean[kMaxComp], tsd[kMaxComp], tweight[kMaxComp];
    double wsum = 0.0;
    for (int k = 0; k < ntrue; ++k) {
        if (matched) {
            const double lo = s.pad_bins < 0.0 ? -s.pad_bins : 0.0;
            const double hi = nbins - lo;
            tmean[k] = lo + (hi - lo) * (k + 0.5 + 0.4 * (rng.unit() - 0.5)) / ntrue;
        } else {
            tmean[k] = rng.range(-s.pad_bins, nbins + s.pad_bins);
        }
        tsd[k] = rng.range(s.width_lo, s.width_hi);
        tweight[k] = rng.range(0.1, 1.0);
        wsum += tweight[k];
    }

    // Counts: points sampled from the mixture and binned.  Bins are
    // [j, j+1) in bin units, so the count is a multinomial (Poisson-like)
    // integer.
    for (int j = 0; j < nbins; ++j) c.dat[kDatY + j] = 0.0f;
    const int npoints = s.points_hi <= 0.0
                            ? 0
                            : static_cast<int>(rng.skewed(s.points_lo, s.points_hi));
    std::vector<int> counts(static_cast<size_t>(nbins), 0);
    for (int p = 0; p < npoints; ++p) {
        double pick = rng.unit() * wsum;
        int k = 0;
        while (k < ntrue - 1 && pick >= tweight[k]) {
            pick -= tweight[k];
            ++k;
        }
        const double x = tmean[k] + tsd[k] * rng.normal();
        const double b = std::floor(x);
        if (b >= 0.0 && b < nbins) ++counts[static_cast<size_t>(b)];
    }
    const double weight = s.far_counts ? kHeavyPoint : 1.0;
    for (int j = 0; j < nbins; ++j) {
        c.dat[kDatY + j] = static_cast<float>(counts[static_cast<size_t>(j)] * weight);
    }

    // Starting means, in bin units: near the true means (sorted) when the
    // numbers of components agree, spread over the histogram otherwise;
    // occasionally unordered, duplicated or outside the histogram.
    double mean[kMaxComp];
    const bool wild = rng.chance(s.wild_means);
    for (int k = 0; k < ncomp; ++k) {
        if (wild) {
            const int kind = rng.integer(0, 3);
            if (kind == 0) {
                mean[k] = rng.range(-2.0 * nbins, 3.0 * nbins);
            } else if (kind == 1 && k > 0) {
                mean[k] = mean[k - 1];
            } else {
                mean[k] = rng.range(0.0, nbins);
            }
        } else if (matched) {
            mean[k] = tmean[k] + tsd[k] * 0.3 * rng.normal();
        } else {
            mean[k] = rng.range(0.0, nbins);
        }
    }
    if (rng.chance(0.2)) {
        // Round means, as hosts often pass them: midpoints then fall on bin
        // edges, where the boundary rule decides which component owns the bin.
        for (int k = 0; k < ncomp; ++k) mean[k] = std::floor(mean[k] * 2.0 + 0.5) * 0.5;
    }
    if (!wild) {
        // insertion sort, ascending
        for (int a = 1; a < ncomp; ++a) {
            for (int b = a; b > 0 && mean[b - 1] > mean[b]; --b) {
                const double t = mean[b];
                mean[b] = mean[b - 1];
                mean[b - 1] = t;
            }
        }
    }
    for (int k = 0; k < ncomp; ++k) {
        c.dat[kDatPar + ncomp + k] = static_cast<float>(x0 + dx * mean[k]);
    }
    if (s.far_counts) add_far_count(c);
    return c;
}

std::string hex(uint32_t u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", u);
    return buf;
}

std::string describe_word(const Call &c, int i) {
    const int n = c.ctl[0];
    std::ostringstream os;
    os << "dat[" << i << "]";
    if (n >= 1 && n <= kMaxComp && i >= kDatPar && i < kDatPar + 3 * n) {
        const int p = i - kDatPar;
        static const char *kWhat[] = {"sigma", "mean", "area"};
        os << " (" << kWhat[p / n] << " " << p % n << ")";
    }
    return os.str();
}

// Readable account of a call and of the words in which two results differ.
std::string report(const std::string &where, const Call &in, const Call &lib,
                   const Call &ref, const char *other = "reference") {
    std::ostringstream os;
    os << where << "\n  ctl: ncomp=" << in.ctl[0] << " nbins=" << in.ctl[1]
       << " method=" << in.ctl[2] << " maxiter=" << in.ctl[3]
       << "\n  x0=" << in.dat[0] << " (" << hex(bits_of(in.dat[0]))
       << ") dx=" << in.dat[1] << " (" << hex(bits_of(in.dat[1])) << ")";
    const int n = in.ctl[0];
    if (n >= 1 && n <= kMaxComp) {
        os << "\n  starting means:";
        for (int k = 0; k < n; ++k) {
            const float m = in.dat[kDatPar + n + k];
            os << " " << m << " (" << hex(bits_of(m)) << ")";
        }
    }
    const int nb = in.ctl[1];
    if (nb >= 1 && nb <= kMaxBins) {
        os << "\n  counts:";
        for (int j = 0; j < nb; ++j) os << " " << in.dat[kDatY + j];
    }
    os << "\n  differing words (library vs " << other << "):";
    for (int i = 0; i < 4; ++i) {
        if (lib.ctl[i] != ref.ctl[i]) {
            os << "\n    ctl[" << i << "]: " << lib.ctl[i] << " vs " << ref.ctl[i];
        }
    }
    for (int i = 0; i < kDatWords; ++i) {
        const uint32_t a = bits_of(lib.dat[i]);
        const uint32_t b = bits_of(ref.dat[i]);
        if (a != b) {
            os << "\n    " << describe_word(in, i) << ": " << hex(a) << " ("
               << lib.dat[i] << ") vs " << hex(b) << " (" << ref.dat[i] << ")";
        }
    }
    return os.str();
}

bool same_bits(const Call &a, const Call &b) {
    return std::memcmp(a.ctl, b.ctl, sizeof a.ctl) == 0 &&
           std::memcmp(a.dat, b.dat, sizeof a.dat) == 0;
}

// Runs both implementations on copies of one call.  Returns true when they
// agree; the first disagreement of a test is reported in full.
class Comparer {
public:
    bool run(const std::string &where, const Call &in, Call *lib_out = nullptr) {
        Call lib = in;
        Call ref = in;
        mixfit(lib.ctl, lib.dat);
        reference::fit(ref.ctl, ref.dat);
        ++calls_;
        if (lib_out != nullptr) *lib_out = lib;
        if (same_bits(lib, ref)) return true;
        if (mismatches_ == 0) {
            ADD_FAILURE() << "first mismatch: " << report(where, in, lib, ref);
        }
        ++mismatches_;
        return false;
    }
    int calls() const { return calls_; }
    int mismatches() const { return mismatches_; }

private:
    int calls_ = 0;
    int mismatches_ = 0;
};

bool parameters_differ(const Call &a, const Call &b) {
    const int n = a.ctl[0];
    return std::memcmp(a.dat + kDatPar, b.dat + kDatPar,
                       sizeof(float) * static_cast<size_t>(3 * n)) != 0;
}

class ReferenceCompare : public ::testing::TestWithParam<Scenario> {};

TEST_P(ReferenceCompare, EveryBitAgrees) {
    const Scenario &s = GetParam();
    Rng rng(s.seed);
    Comparer cmp;
    int iterating = 0;  // valid calls with maxiter >= 0
    int moved = 0;      // ... whose parameters differ from the starting estimates
    int methods_moved[5] = {0, 0, 0, 0, 0};
    int far = 0;  // calls with a far count

    for (int i = 0; i < s.calls; ++i) {
        const Call in = make_call(rng, s);
        if (has_far_count(in)) ++far;
        const std::string where =
            std::string(s.name) + " call " + std::to_string(i);
        Call fitted;
        cmp.run(where, in, &fitted);

        if (in.ctl[3] >= 0) {
            // The same input without iteration: the starting estimates.
            Call start_in = in;
            start_in.ctl[3] = -1;
            Call start;
            cmp.run(where + " (maxiter -1)", start_in, &start);
            ++iterating;
            if (parameters_differ(fitted, start)) {
                ++moved;
                ++methods_moved[in.ctl[2]];
            }
        }
    }

    const double fraction = iterating > 0 ? static_cast<double>(moved) / iterating : 0.0;
    std::printf("[ %s ] %d calls compared, %d mismatches; %d of %d iterating calls "
                "(%.1f%%) moved away from the start (by method: %d %d %d %d)\n",
                s.name, cmp.calls(), cmp.mismatches(), moved, iterating,
                100.0 * fraction, methods_moved[1], methods_moved[2],
                methods_moved[3], methods_moved[4]);
    EXPECT_EQ(cmp.mismatches(), 0);
    // Keep the comparison meaningful: enough fits must really iterate (and,
    // for histograms without counts, none can).
    if (s.moved_min > 0.0) {
        EXPECT_GE(fraction, s.moved_min);
    }
    if (s.moved_max < 1.0) {
        EXPECT_LE(fraction, s.moved_max);
    }
    if (s.far_counts) {
        std::printf("[ %s ] %d of %d calls with a far count\n", s.name, far, s.calls);
        EXPECT_GE(far, s.calls / 2);
    }
}

// name, seed, calls, ncomp lo/hi, nbins lo/hi, points lo/hi, true sigma lo/hi
// (bins), pad (bins), matched, wild, moved fraction min/max, method lo/hi,
// far counts
const Scenario kScenarios[] = {
    {"sampled_mixtures", 1001u, 2000, 1, 10, 1, 100, 200.0, 20000.0, 0.7, 6.0, 0.0, 0.85, 0.03, 0.6, 1.0, 1, 4, false},
    {"empty_tails", 2002u, 500, 1, 6, 30, 100, 100.0, 5000.0, 0.5, 2.5, -10.0, 0.85, 0.0, 0.7, 1.0, 1, 4, false},
    {"sparse_counts", 3003u, 400, 1, 10, 1, 100, 1.0, 40.0, 0.5, 8.0, 2.0, 0.5, 0.05, 0.05, 1.0, 1, 4, false},
    {"all_zero_counts", 4004u, 150, 1, 10, 1, 100, 0.0, 0.0, 1.0, 2.0, 0.0, 0.5, 0.1, 0.0, 0.0, 1, 4, false},
    {"wild_means", 5005u, 500, 2, 10, 1, 100, 50.0, 5000.0, 0.7, 6.0, 5.0, 0.5, 0.6, 0.15, 1.0, 1, 4, false},
    {"largest_problem", 6006u, 200, 10, 10, 100, 100, 1000.0, 50000.0, 1.0, 5.0, 0.0, 0.9, 0.03, 0.65, 1.0, 1, 4, false},
    {"smallest_problems", 7007u, 300, 1, 2, 1, 3, 1.0, 200.0, 0.3, 2.0, 0.0, 0.7, 0.1, 0.15, 1.0, 1, 4, false},
    {"far_single_counts", 9009u, 300, 1, 3, 60, 100, 200.0, 5000.0, 0.4, 1.2, 0.0, 1.0, 0.0, 0.5, 1.0, 4, 4, true},
};

INSTANTIATE_TEST_SUITE_P(Random, ReferenceCompare, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                             return std::string(info.param.name);
                         });

// Invalid calls: each takes a valid call and breaks one limit.  Both
// implementations must agree, and the result must be the documented one:
// the parameter section filled with the quiet NaN 0x7FC00000 when ncomp is
// usable, nothing written at all otherwise.
struct Breakage {
    const char *name;
    int word;      // ctl word (0..3) or dat word (100 + index)
    uint32_t bits; // value to store (int32 for ctl, float bits for dat)
};

const Breakage kBreakages[] = {
    {"ncomp 0", 0, 0u},
    {"ncomp 11", 0, 11u},
    {"ncomp -1", 0, 0xFFFFFFFFu},
    {"ncomp INT32_MIN", 0, 0x80000000u},
    {"nbins 0", 1, 0u},
    {"nbins 101", 1, 101u},
    {"nbins -3", 1, 0xFFFFFFFDu},
    {"method 0", 2, 0u},
    {"method 5", 2, 5u},
    {"method -1", 2, 0xFFFFFFFFu},
    {"dx 0", 101, 0x00000000u},
    {"dx -0", 101, 0x80000000u},
    {"dx -1", 101, 0xBF800000u},
    {"dx NaN", 101, 0x7FC00000u},
    {"dx +inf", 101, 0x7F800000u},
    {"x0 NaN", 100, 0x7FC00000u},
    {"x0 +inf", 100, 0x7F800000u},
    {"x0 -inf", 100, 0xFF800000u},
};

TEST(ReferenceCompareInvalid, BrokenLimitsAgreeAndWriteOnlyNaN) {
    const Scenario base = {"invalid", 8008u, 0, 1, 10, 1, 100, 50.0, 2000.0,
                           0.7, 5.0, 0.0, 0.8, 0.0, 0.0, 1.0, 1, 4, false};
    Rng rng(base.seed);
    Comparer cmp;
    for (const Breakage &b : kBreakages) {
        for (int rep = 0; rep < 8; ++rep) {
            Call in = make_call(rng, base);
            if (rep == 0) in.ctl[0] = 1;   // the edges of the valid
            if (rep == 1) in.ctl[0] = 10;  // ncomp range, too
            if (b.word < 100) {
                in.ctl[b.word] = static_cast<int32_t>(b.bits);
            } else {
                in.dat[b.word - 100] = float_of(b.bits);
            }
            const std::string where =
                std::string("invalid call '") + b.name + "' #" + std::to_string(rep);
            Call out;
            cmp.run(where, in, &out);

            // Expected effect, independently of both implementations.
            Call expect = in;
            const int n = in.ctl[0];
            if (n >= 1 && n <= kMaxComp) {
                for (int i = 0; i < 3 * n; ++i) expect.dat[kDatPar + i] = float_of(0x7FC00000u);
            }
            EXPECT_TRUE(same_bits(out, expect))
                << report(where + ": library result differs from the expected one",
                          in, out, expect, "expected");
        }
    }
    EXPECT_EQ(cmp.mismatches(), 0);
}

// Counts negative or not finite, one bin of an ordinary call spoilt: mixfit
// fits them as it always has, bit for bit the reference's result, and
// mixfit_ex writes the same words but says what was wrong with the counts
// (MIXFIT_BAD_COUNTS) in place of any outcome, MIXFIT_OK included.
struct BadCount {
    const char *name;
    uint32_t bits;
};

const BadCount kBadCounts[] = {
    {"-50", 0xC2480000u},
    {"the least negative float", 0x80000001u},
    {"-inf", 0xFF800000u},
    {"+inf", 0x7F800000u},
    {"NaN", 0x7FC00000u},
};

TEST(ReferenceCompareCounts, CountsNegativeOrNotFiniteFitAsBeforeAndAreNeverOk) {
    const Scenario base = {"bad counts", 8118u, 0, 1, 10, 1, 100, 50.0, 2000.0,
                           0.7, 5.0, 0.0, 0.8, 0.0, 0.0, 1.0, 1, 4, false};
    Rng rng(base.seed);
    Comparer cmp;
    for (const BadCount &b : kBadCounts) {
        for (int rep = 0; rep < 40; ++rep) {
            Call in = make_call(rng, base);
            in.dat[kDatY + rng.integer(0, in.ctl[1] - 1)] = float_of(b.bits);
            const std::string where = std::string("count ") + b.name + " #" + std::to_string(rep);
            Call out;
            cmp.run(where, in, &out);
            Call ex = in;
            mixfit_report r;
            EXPECT_EQ(mixfit_ex(ex.ctl, ex.dat, &r), MIXFIT_BAD_COUNTS) << where;
            EXPECT_TRUE(same_bits(ex, out)) << report(where + ": mixfit_ex differs from mixfit", in, ex, out, "mixfit");
            EXPECT_NE(r.method, -1) << where << ": the report of a fit that ran";
        }
    }
    EXPECT_EQ(cmp.mismatches(), 0);
}

}  // namespace
