// Independent reference implementation of the mixture fit (see the header).
//
// Deliberately plain: fixed arrays in one workspace struct, every loop over
// the full ranges, every formula evaluated left to right in single precision
// exactly as written in the comments next to it.  Speed does not matter here;
// what matters is that each line can be checked against the rules by eye.
//
// Build with -ffp-contract=off and without fast-math: a fused multiply-add
// or a reassociated sum would change the bits that the comparison tests
// look at.

#include "reference_fit.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace reference {

namespace {

constexpr int kMaxComp = 10;
constexpr int kMaxBins = 100;
constexpr int kMaxPar = 3 * kMaxComp;  // 30
constexpr int kCvalStride = 10;        // slots of one bin in cval
constexpr int kCurvStride = 30;        // row stride of curv

// Word indices of the two blocks.
constexpr int kCtlNcomp = 0;
constexpr int kCtlNbins = 1;
constexpr int kCtlMethod = 2;
constexpr int kCtlMaxiter = 3;
constexpr int kDatX0 = 0;
constexpr int kDatDx = 1;
constexpr int kDatPar = 10;
constexpr int kDatY = 40;

// Method codes (after the one-component adjustment).
constexpr int kChiSquare = 1;
constexpr int kLeastSquares = 2;
constexpr int kFractionLikelihood = 3;
constexpr int kScaledLikelihood = 4;

constexpr int kMaxTries = 11;

// Working storage of one fit.
struct Workspace {
    float par[kMaxPar];
    float trial[kMaxPar];
    float xbin[kMaxBins];
    float ybin[kMaxBins];
    float cval[kMaxBins * kCvalStride];
    float mval[kMaxBins];
    float curv[kMaxPar * kCurvStride];
    float grad[kMaxPar];
    float dmod[kMaxPar];
    float dsave[kMaxPar];
    float step[kMaxPar];
    float mid[kMaxComp - 1];
    int32_t bound[kMaxComp + 1];
    float sy[kMaxComp];
    float sxy[kMaxComp];
    float sxxy[kMaxComp];
};

// Everything one call needs besides the arrays.
struct Fit {
    Workspace ws;
    int ncomp = 0;
    int nbins = 0;
    int npar = 0;
    int nsys = 0;
    int method = 0;
    int32_t maxiter = 0;
    float x0 = 0.0f;
    float dx = 0.0f;
    float ytot = 0.0f;
    float atot = 0.0f;
    float measure = 0.0f;
    float trial_atot = 0.0f;

    float &C(int r, int c) { return ws.curv[r * kCurvStride + c]; }
};

// ---------------------------------------------------------------------------
// Starting values: bin abscissae, total count, one share of bins per
// component split at the midpoints of the starting means, and moment
// estimates of sigma and area from each share.
void estimate_start(Fit &f) {
    Workspace &w = f.ws;
    const int n = f.ncomp;

    // Bin abscissae: x0 + (float)j * dx.  Total count in ascending order.
    f.ytot = 0.0f;
    for (int j = 0; j < f.nbins; ++j) {
        w.xbin[j] = f.x0 + static_cast<float>(j) * f.dx;
        f.ytot = f.ytot + w.ybin[j];
    }

    // Midpoints between neighbouring starting means.
    for (int k = 0; k <= n - 2; ++k) {
        w.mid[k] = (w.par[n + k] + w.par[n + k + 1]) * 0.5f;
    }

    // Inner boundaries: the number of bins whose abscissa does not exceed
    // the midpoint.  The bin containing a midpoint thus goes to the lower
    // component.  A NaN midpoint counts no bin (boundary 0); a midpoint at
    // or beyond the last bin counts all of them (boundary nbins).
    w.bound[0] = 0;
    for (int k = 1; k <= n - 1; ++k) {
        int32_t count = 0;
        for (int j = 0; j < f.nbins; ++j) {
            if (w.xbin[j] <= w.mid[k - 1]) {
                count = count + 1;
            }
        }
        w.bound[k] = count;
    }
    w.bound[n] = f.nbins;

    // Moment sums over each share (bins bound[k] .. bound[k+1]-1; a share
    // whose upper boundary is not above its lower one is empty).
    for (int k = 0; k < n; ++k) {
        w.sy[k] = 0.0f;
        w.sxy[k] = 0.0f;
        w.sxxy[k] = 0.0f;
    }
    for (int k = 0; k < n; ++k) {
        for (int j = w.bound[k]; j < w.bound[k + 1]; ++j) {
            const float y = w.ybin[j];
            const float x = w.xbin[j];
            w.sy[k] = w.sy[k] + y;
            w.sxy[k] = w.sxy[k] + y * x;
            w.sxxy[k] = w.sxxy[k] + y * (x * x);
        }
    }

    // Area dx * sy; sigma = sqrt((sxxy - sxy*sxy/sy) / sy), not clamped.
    f.atot = 0.0f;
    for (int k = 0; k < n; ++k) {
        w.par[2 * n + k] = f.dx * w.sy[k];
        const float sxy2 = w.sxy[k] * w.sxy[k];
        const float var = (w.sxxy[k] - sxy2 / w.sy[k]) / w.sy[k];
        w.par[k] = std::sqrt(var);
    }
    for (int k = 0; k < n; ++k) {
        f.atot = f.atot + w.par[2 * n + k];
    }

    // Fraction likelihood: areas become fractions of their total.  atot
    // keeps the total from before the division.
    if (f.method == kFractionLikelihood) {
        for (int k = 0; k < n; ++k) {
            w.par[2 * n + k] = w.par[2 * n + k] / f.atot;
        }
    }

    for (int i = 0; i < f.npar; ++i) {
        w.trial[i] = w.par[i];
    }
}

// ---------------------------------------------------------------------------
// Model of the vector in trial: per-bin component values and model totals,
// and the fit measure selected by the method code.
float evaluate_model(Fit &f, int method, float area_total) {
    Workspace &w = f.ws;
    const int n = f.ncomp;
    const float inf = INFINITY;

    float F = 0.0f;
    for (int j = 0; j < f.nbins; ++j) {
        const float x = w.xbin[j];
        const float y = w.ybin[j];
        float m = 0.0f;
        for (int k = 0; k < n; ++k) {
            const float sigma = w.trial[k];
            const float mu = w.trial[n + k];
            const float A = w.trial[2 * n + k];
            const float d = x - mu;
            // z = ((-0.5*d)*d) / sigma / sigma
            float z = ((-0.5f * d) * d) / sigma / sigma;
            // Exponent bound: |z| > 174 becomes (z/|z|)*174; an infinite z
            // thereby becomes NaN, a NaN z fails the test and stays NaN.
            if (std::fabs(z) > 174.0f) {
                z = (z / std::fabs(z)) * 174.0f;
            }
            // c = ((A*0.398942)/sigma)*exp(z)
            const float c = ((A * 0.398942f) / sigma) * exp_f(z);
            w.cval[kCvalStride * j + k] = c;
            m = m + c;
        }
        w.mval[j] = m;

        const bool empty = (y == 0.0f && m == 0.0f);
        if (method == kLeastSquares) {
            F = F + (y - m) * (y - m);
        } else if (method == kFractionLikelihood ||
                   method == kScaledLikelihood) {
            // An empty bin with a zero model adds nothing.
            if (!empty) {
                F = F - ln_f(m) * y;
            }
        } else {
            // Chi-square.  An empty bin with a zero model adds nothing; a
            // negative model value adds +infinity, so that no trial with a
            // negative model is ever accepted.
            if (empty) {
                // nothing
            } else if (m < 0.0f) {
                F = F + inf;
            } else {
                F = F + ((y - m) * (y - m)) / m;
            }
        }
    }

    if (method == kScaledLikelihood) {
        F = F + ln_f(area_total) * f.ytot;
    }
    return F;
}

// ---------------------------------------------------------------------------
// Negative gradient (grad) and curvature (lower triangle of curv) of the
// measure at par, with respect to relative parameter steps.
void build_curvature(Fit &f) {
    Workspace &w = f.ws;
    const int n = f.ncomp;
    const int npar = f.npar;
    const int method = f.method;
    const bool likelihood =
        (method == kFractionLikelihood || method == kScaledLikelihood);

    for (int i = 0; i < npar; ++i) {
        w.grad[i] = 0.0f;
    }
    for (int r = 0; r < npar; ++r) {
        for (int c = 0; c < npar; ++c) {
            f.C(r, c) = 0.0f;
        }
    }
    const float ya = f.ytot / f.atot;   // ytot/atot
    const float yaa = ya / f.atot;      // (ytot/atot)/atot

    for (int j = 0; j < f.nbins; ++j) {
        const float y = w.ybin[j];
        const float m = w.mval[j];
        const float x = w.xbin[j];
        const bool empty = (y == 0.0f && m == 0.0f);

        // Residual factor V and curvature weight B, ratio y/m formed first.
        float V = 0.0f;
        float B = 0.0f;
        if (method == kChiSquare) {
            if (empty) {
                V = -1.0f;
                B = 0.0f;
            } else {
                const float t = y / m;
                V = t * t - 1.0f;               // (y/m)*(y/m) - 1
                B = ((2.0f * t) * t) / m;       // ((2*(y/m))*(y/m))/m
            }
        } else if (method == kLeastSquares) {
            V = 2.0f * (y - m);
            B = 2.0f;
        } else {
            if (empty) {
                V = 0.0f;
                B = 0.0f;
            } else {
                const float t = y / m;
                V = t;                          // y/m
                B = t / m;                      // (y/m)/m
            }
        }

        // Fraction likelihood: the last fraction depends on the others.
        float last_ratio = 0.0f;
        if (method == kFractionLikelihood) {
            last_ratio = w.cval[kCvalStride * j + (n - 1)] / w.par[3 * n - 1];
        }

        for (int k = 0; k < n; ++k) {
            const float sigma = w.par[k];
            const float mu = w.par[n + k];
            const float A = w.par[2 * n + k];
            const float c = w.cval[kCvalStride * j + k];
            const float u = x - mu;
            const float u2 = u * u;
            const float s2 = sigma * sigma;

            w.dmod[k] = (c * (u2 - s2)) / s2;
            w.dmod[n + k] = ((c * u) * mu) / s2;
            if (method == kFractionLikelihood) {
                w.dmod[2 * n + k] = c - A * last_ratio;
            } else {
                w.dmod[2 * n + k] = c;
            }

            if (likelihood) {
                const float wv = c * V;
                const float q = u2 / s2;
                const float s4 = s2 * s2;
                const float mu2 = mu * mu;
                // (k, k): w*((q*q - 5*q) + 2)
                f.C(k, k) = f.C(k, k) - wv * ((q * q - 5.0f * q) + 2.0f);
                // (n+k, k): (((w*mu)*u)*(u2 - 3*s2))/s4
                f.C(n + k, k) = f.C(n + k, k) -
                                (((wv * mu) * u) * (u2 - 3.0f * s2)) / s4;
                // (2n+k, k): (w*(u2 - s2))/s2
                f.C(2 * n + k, k) = f.C(2 * n + k, k) - (wv * (u2 - s2)) / s2;
                // (n+k, n+k): ((w*mu2)*(u2 - s2))/s4
                f.C(n + k, n + k) =
                    f.C(n + k, n + k) - ((wv * mu2) * (u2 - s2)) / s4;
                // (2n+k, n+k): ((w*mu)*u)/s2
                f.C(2 * n + k, n + k) =
                    f.C(2 * n + k, n + k) - ((wv * mu) * u) / s2;
            }
        }

        for (int i = 0; i < npar; ++i) {
            w.grad[i] = w.grad[i] + V * w.dmod[i];
        }
        // Outer product over the full square: B*dmod[c]*dmod[r].
        for (int r = 0; r < npar; ++r) {
            for (int c = 0; c < npar; ++c) {
                f.C(r, c) = f.C(r, c) + (B * w.dmod[c]) * w.dmod[r];
            }
        }
    }

    // Scaled likelihood: derivatives of the term ytot*ln(atot).
    if (method == kScaledLikelihood) {
        for (int k = 0; k < n; ++k) {
            w.grad[2 * n + k] = w.grad[2 * n + k] - ya * w.par[2 * n + k];
        }
        for (int i = 0; i < n; ++i) {
            for (int l = 0; l <= i; ++l) {
                f.C(2 * n + i, 2 * n + l) =
                    f.C(2 * n + i, 2 * n + l) -
                    (yaa * w.par[2 * n + l]) * w.par[2 * n + i];
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Damped solver.  The backup of everything the elimination changes lives in
// dsave (diagonal 1..npar-1), row 0 right of the diagonal (grad[1..]) and
// the strict upper triangle (the lower triangle, transposed).
void save_system(Fit &f) {
    Workspace &w = f.ws;
    const int npar = f.npar;
    for (int i = 1; i <= npar - 1; ++i) {
        w.dsave[i] = f.C(i, i);
        f.C(0, i) = w.grad[i];
    }
    for (int r = 1; r <= npar - 2; ++r) {
        for (int c = r + 1; c <= npar - 1; ++c) {
            f.C(r, c) = f.C(c, r);
        }
    }
}

void solve_damped(Fit &f, float lambda, float lambda_prev) {
    Workspace &w = f.ws;
    const int nsys = f.nsys;
    const int n = f.ncomp;

    // Damping: the diagonal already holds lambda_prev.
    const float delta = lambda - lambda_prev;
    for (int i = 0; i < nsys; ++i) {
        f.C(i, i) = f.C(i, i) + delta;
    }

    // Forward elimination without pivoting, lower triangle only.
    for (int k = 0; k <= nsys - 2; ++k) {
        for (int i = k + 1; i <= nsys - 1; ++i) {
            const float fac = f.C(i, k) / f.C(k, k);
            w.grad[i] = w.grad[i] - w.grad[k] * fac;
            for (int j = i; j <= nsys - 1; ++j) {
                f.C(j, i) = f.C(j, i) - f.C(j, k) * fac;
            }
        }
    }

    // Back-substitution, reduced rows read from the columns.
    w.step[nsys - 1] = w.grad[nsys - 1] / f.C(nsys - 1, nsys - 1);
    for (int k = nsys - 2; k >= 0; --k) {
        float t = w.grad[k];
        for (int j = k + 1; j <= nsys - 1; ++j) {
            t = t - w.step[j] * f.C(j, k);
        }
        w.step[k] = t / f.C(k, k);
    }

    // Relative solution -> absolute step -> trial vector.
    for (int i = 0; i < nsys; ++i) {
        w.step[i] = w.step[i] * w.par[i];
        w.trial[i] = w.par[i] + w.step[i];
    }

    if (f.method == kFractionLikelihood || f.method == kScaledLikelihood) {
        f.trial_atot = 0.0f;
        for (int i = 2 * n; i <= nsys - 1; ++i) {
            f.trial_atot = f.trial_atot + w.trial[i];
        }
    }
    if (f.method == kFractionLikelihood) {
        w.trial[f.npar - 1] = 1.0f - f.trial_atot;
    }
}

void restore_system(Fit &f, float lambda_prev) {
    Workspace &w = f.ws;
    const int nsys = f.nsys;
    for (int i = 1; i <= nsys - 1; ++i) {
        f.C(i, i) = w.dsave[i] + lambda_prev;
        w.grad[i] = f.C(0, i);
    }
    for (int c = 1; c <= nsys - 2; ++c) {
        for (int j = c + 1; j <= nsys - 1; ++j) {
            f.C(j, c) = f.C(c, j);
        }
    }
}

// ---------------------------------------------------------------------------
// Damped Newton iteration: at most maxiter+1 accepted steps, at most 11
// tries per iteration, lambda starting at 10000.
void iterate_fit(Fit &f) {
    Workspace &w = f.ws;
    float lambda = 10000.0f;
    // 64-bit so that maxiter + 1 cannot overflow.
    int64_t iter = 1;
    const int64_t limit = static_cast<int64_t>(f.maxiter) + 1;

    for (;;) {
        build_curvature(f);
        save_system(f);
        float lambda_prev = 0.0f;
        int tries = 0;
        bool accepted = false;
        for (;;) {
            tries = tries + 1;
            if (tries > kMaxTries) {
                break;
            }
            solve_damped(f, lambda, lambda_prev);
            const float trial_measure =
                evaluate_model(f, f.method, f.trial_atot);
            if (f.measure > trial_measure) {
                lambda = lambda / 2.0f;
                f.measure = trial_measure;
                for (int i = 0; i < f.npar; ++i) {
                    w.par[i] = w.trial[i];
                }
                if (f.method == kScaledLikelihood) {
                    f.atot = f.trial_atot;
                }
                iter = iter + 1;
                accepted = true;
                break;
            }
            lambda_prev = lambda;
            lambda = 2.0f * lambda;
            restore_system(f, lambda_prev);
        }
        if (!accepted) {
            return;  // 11 tries failed: the fit ends
        }
        if (!(iter <= limit)) {
            return;  // limit of accepted steps reached
        }
    }
}

bool valid_call(int ncomp, int nbins, int method, float x0, float dx) {
    if (ncomp < 1 || ncomp > kMaxComp) return false;
    if (nbins < 1 || nbins > kMaxBins) return false;
    if (method < 1 || method > 4) return false;
    if (!std::isfinite(x0)) return false;
    if (!std::isfinite(dx) || !(dx > 0.0f)) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
float exp_f(float z) {
    // Rounding the double-precision exponential to single precision is
    // correctly rounded for every single-precision argument.
    return static_cast<float>(std::exp(static_cast<double>(z)));
}

float ln_f(float x) {
    // The 64-bit-mantissa logarithm rounded once to single precision.  The
    // double-precision logarithm rounded to float goes the wrong way for
    // five arguments whose exact logarithm lies within about 1e-16 relative
    // of a rounding boundary; the extended result (error well below 1e-18
    // relative) decides them correctly.  Checked against a 60-digit decimal
    // evaluation:
    //   ln(0x1.827a74p-7)  = -4.44013190269470187483... -> 0xC08E158F,
    //                        rounded upwards (toward zero)
    //   ln(0x1.2f1fd6p+3)  =  2.24840724468231192940... -> 0x400FE5E7,
    //                        rounded downwards
    //   ln(0x1.bacb4ap+25) = 17.87660694122314468798... -> 0x418F034B,
    //                        rounded upwards
    //   ln(0x1.b121a6p+76) = 53.20504951477050802794... -> 0x4254D1F9,
    //                        rounded upwards
    //   ln(0x1.6351d8p+95) = 66.17682266235352211194... -> 0x42845A89,
    //                        rounded upwards
    // (the double route gives the neighbour in each case: C08E1590,
    // 400FE5E8, 418F034A, 4254D1F8, 42845A88).
    // ln 0 = -inf, ln(negative) = NaN, ln(NaN) = NaN, ln(+inf) = +inf.
    return static_cast<float>(std::log(static_cast<long double>(x)));
}

void fit(int32_t *ctl, float *dat) {
    if (ctl == nullptr || dat == nullptr) {
        return;
    }
    const int32_t ncomp = ctl[kCtlNcomp];
    const int32_t nbins = ctl[kCtlNbins];
    const int32_t method = ctl[kCtlMethod];
    const int32_t maxiter = ctl[kCtlMaxiter];

    if (ncomp < 1 || ncomp > kMaxComp) {
        return;  // invalid, and not even the parameter section is known
    }
    const float x0 = dat[kDatX0];
    const float dx = dat[kDatDx];
    if (!valid_call(ncomp, nbins, method, x0, dx)) {
        const uint32_t qnan_bits = 0x7FC00000u;
        float qnan;
        std::memcpy(&qnan, &qnan_bits, sizeof qnan);
        for (int i = 0; i < 3 * ncomp; ++i) {
            dat[kDatPar + i] = qnan;
        }
        return;
    }

    Fit f{};
    f.ncomp = ncomp;
    f.nbins = nbins;
    f.npar = 3 * ncomp;
    f.maxiter = maxiter;
    f.x0 = x0;
    f.dx = dx;

    // Starting means and counts.
    for (int k = 0; k < ncomp; ++k) {
        f.ws.par[ncomp + k] = dat[kDatPar + ncomp + k];
    }
    for (int j = 0; j < nbins; ++j) {
        f.ws.ybin[j] = dat[kDatY + j];
    }

    // One component: chi-square -> least squares -> fraction likelihood ->
    // scaled likelihood; scaled likelihood stays scaled likelihood.
    int code = method;
    if (ncomp == 1) {
        code = code + 1;
        if (code > kScaledLikelihood) {
            code = kScaledLikelihood;
        }
    }
    f.method = code;
    f.nsys = (code == kFractionLikelihood) ? f.npar - 1 : f.npar;

    estimate_start(f);
    f.measure = evaluate_model(f, f.method, f.atot);

    if (maxiter >= 0) {
        iterate_fit(f);
    }

    // Final rescale of the areas to counts.
    const int n = ncomp;
    if (code == kScaledLikelihood) {
        for (int k = 0; k < n; ++k) {
            f.ws.par[2 * n + k] = (f.ytot * f.ws.par[2 * n + k]) / f.atot;
        }
    } else if (code == kFractionLikelihood) {
        for (int k = 0; k < n; ++k) {
            f.ws.par[2 * n + k] = f.ytot * f.ws.par[2 * n + k];
        }
    }

    for (int i = 0; i < f.npar; ++i) {
        dat[kDatPar + i] = f.ws.par[i];
    }
}

}  // namespace reference
