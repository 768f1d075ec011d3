// Filling the library's blocks, calling it, and reading its result back.
#include "fit_run.hpp"

#include <cmath>

namespace mixfit_cli {
namespace {

constexpr double pi = 3.14159265358979323846;

struct MethodName {
  int32_t code;
  const char *name;
  const char *title;
};

constexpr MethodName methods[] = {
    {MIXFIT_METHOD_CHI2, "chi2", "chi-square"},
    {MIXFIT_METHOD_LSQ, "lsq", "least squares"},
    {MIXFIT_METHOD_ML, "ml", "Poisson likelihood, areas as fractions"},
    {MIXFIT_METHOD_ML_SCALED, "ml-scaled", "Poisson likelihood, free areas"},
};

const MethodName *find_method(int32_t code) {
  for (const MethodName &m : methods)
    if (m.code == code) return &m;
  return nullptr;
}

// Methods 1 and 2 return areas of about dx times a component's count; 3 and
// 4 return counts.
double area_per_count(int32_t method_in_force, double dx) {
  return method_in_force <= MIXFIT_METHOD_LSQ ? dx : 1.0;
}

std::vector<float> data_block(const Histogram &h, const std::vector<double> &means) {
  const std::size_t ncomp = means.size();
  std::vector<float> dat(MIXFIT_DAT_Y + h.counts.size(), 0.0f);
  dat[MIXFIT_DAT_X0] = static_cast<float>(h.first_center);
  dat[MIXFIT_DAT_DX] = static_cast<float>(h.dx);
  for (std::size_t k = 0; k < ncomp; ++k)
    dat[MIXFIT_DAT_PAR + ncomp + k] = static_cast<float>(means[k]);
  for (std::size_t j = 0; j < h.counts.size(); ++j)
    dat[MIXFIT_DAT_Y + j] = static_cast<float>(h.counts[j]);
  return dat;
}

std::vector<ComponentFit> components(const std::vector<float> &dat, const mixfit_report &r,
                                     std::size_t ncomp, double dx) {
  const double per_count = area_per_count(r.method, dx);
  std::vector<ComponentFit> out;
  double total = 0.0;
  for (std::size_t k = 0; k < ncomp; ++k) {
    ComponentFit c{};
    c.sigma = dat[MIXFIT_DAT_PAR + k];
    c.mean = dat[MIXFIT_DAT_PAR + ncomp + k];
    c.area = dat[MIXFIT_DAT_PAR + 2 * ncomp + k];
    c.se_sigma = r.se_sigma[k];
    c.se_mean = r.se_mean[k];
    c.se_area = r.se_area[k];
    c.count = static_cast<double>(c.area) / per_count;
    c.se_count = c.se_area / per_count;
    total += c.count;
    out.push_back(c);
  }
  for (ComponentFit &c : out) c.fraction = c.count / total;
  return out;
}

}  // namespace

std::optional<int32_t> parse_method(const std::string &text) {
  for (const MethodName &m : methods)
    if (text == m.name || text == std::to_string(m.code)) return m.code;
  return std::nullopt;
}

const char *method_name(int32_t code) {
  const MethodName *m = find_method(code);
  return m ? m->name : "unknown";
}

const char *method_title(int32_t code) {
  const MethodName *m = find_method(code);
  return m ? m->title : "unknown";
}

FitOutcome run_fit(const Histogram &h, const std::vector<double> &means, int32_t method,
                   int32_t maxiter) {
  int32_t ctl[MIXFIT_CTL_WORDS];
  ctl[MIXFIT_CTL_NCOMP] = static_cast<int32_t>(means.size());
  ctl[MIXFIT_CTL_NBINS] = static_cast<int32_t>(h.counts.size());
  ctl[MIXFIT_CTL_METHOD] = method;
  ctl[MIXFIT_CTL_MAXITER] = maxiter;
  std::vector<float> dat = data_block(h, means);
  FitOutcome out;
  out.status = mixfit_ex(ctl, dat.data(), &out.report);
  out.components = components(dat, out.report, means.size(), h.dx);
  return out;
}

double expected_count(const ComponentFit &c, double dx, double x) {
  const double sigma = static_cast<double>(c.sigma);
  const double z = (x - static_cast<double>(c.mean)) / sigma;
  const double density = std::exp(-0.5 * z * z) / (sigma * std::sqrt(2.0 * pi));
  return c.count * dx * density;
}

}  // namespace mixfit_cli
