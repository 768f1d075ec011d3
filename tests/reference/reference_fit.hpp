// Independent reference implementation of the mixture fit.
//
// reference::fit has the same contract as the library's C entry point
// mixfit(ctl, dat): it reads the control block (ncomp, nbins, method,
// maxiter) and the data block (x0, dx, starting means at words
// 10+ncomp .. 10+2*ncomp-1, counts from word 40), fits the mixture and
// writes sigma, mean and area of every component into dat words
// 10 .. 10+3*ncomp-1.  Nothing else is written.
//
// It is written separately from the library, plainly and literally, so that
// the tests can compare the two bit for bit.  Every call works on its own
// workspace (a local object), so it never shares state with the library or
// with an earlier call.
#ifndef MIXFIT_TESTS_REFERENCE_FIT_HPP
#define MIXFIT_TESTS_REFERENCE_FIT_HPP

#include <cstdint>

namespace reference {

// Whole fit, same block layout and results as mixfit(ctl, dat).
void fit(int32_t *ctl, float *dat);

// The two transcendental functions the fit uses, exposed for the tests.
// exp_f: the single-precision exponential, correctly rounded.
// ln_f:  the single-precision natural logarithm, correctly rounded
//        (ln 0 = -inf, ln of a negative number = NaN, NaN -> NaN).
float exp_f(float z);
float ln_f(float x);

}  // namespace reference

#endif  // MIXFIT_TESTS_REFERENCE_FIT_HPP
