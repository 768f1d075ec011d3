// A small SVG writer for one chart: axes with 1-2-5 ticks, bars, curves and
// a legend beside the plot area.
#include "svg_plot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace mixfit_cli {
namespace {

// Builds the whole chart as one string of SVG elements, in painting order, so what is appended
// later covers what came before. plot_svg takes the abscissa range from the bin edges, samples the
// model curves over it, and makes one Scale per direction. The drawing helpers work from these
// scales and the layout constants below, so bars, curves and axes line up. Each helper returns its
// fragment and keeps no state between calls.
constexpr double width = 900, height = 540;
// SVG ordinates grow downwards, so top is the smaller number and bottom is where count zero lies.
constexpr double left = 80, right = 640, top = 56, bottom = 470;  // plot area
constexpr double legend_x = 665;
// Intervals, not samples: the sampling loop includes both ends and yields one point more, 501.
constexpr int curve_points = 500;

// Colours that stay apart from each other and from the black total.
constexpr const char *palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                   "#8c564b", "#e377c2", "#17becf", "#bcbd22", "#7f7f7f"};
constexpr std::size_t colours = sizeof palette / sizeof palette[0];

// The legend's height holds this many components; the rest are named by
// their number.
constexpr std::size_t legend_components = 10;

// Components beyond the palette take its colours again, in order.
const char *colour(std::size_t k) { return palette[k % colours]; }

// Linear map from a data range to a pixel range; lo and hi must differ. pixel_lo may be the larger
// one, which flips the direction, as the vertical scale needs: with lo 0, hi 108 and pixels 470 to
// 56, the value 54 lands at 470 + 0.5 * (56 - 470) = 263.
struct Scale {
  double lo, hi, pixel_lo, pixel_hi;
  double operator()(double v) const {
    return pixel_lo + (v - lo) / (hi - lo) * (pixel_hi - pixel_lo);
  }
};

// Tick i stands at first + i * step; decimals is the number of digits its label needs after the
// point.
struct Ticks {
  double first, step;
  int count;
  int decimals;
};

// About `target` ticks at multiples of 1, 2 or 5 times a power of ten.
Ticks nice_ticks(double lo, double hi, int target) {
  // Needs hi > lo, or the logarithm has no finite value. For 0 to 108 with target 6, raw is 18 and
  // power 10; the ratio 1.8 picks the multiplier 2, so step is 20 and the six ticks run from 0 to
  // 100.
  const double raw = (hi - lo) / target;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double mult = raw / power < 1.5   ? 1.0
                      : raw / power < 3.5 ? 2.0
                      : raw / power < 7.5 ? 5.0
                                          : 10.0;
  const double step = mult * power;
  // The 1e-9 here and in the count keeps a tick that sits on the end of the range when rounding
  // puts the quotient a hair outside it.
  const double first = std::ceil(lo / step - 1e-9) * step;
  const int count = static_cast<int>(std::floor((hi - first) / step + 1e-9)) + 1;
  // A step of 0.5 has floor(log10) = -1 and gets one decimal; a step of 20 gives -1 here, which is
  // raised to 0.
  const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
  return {first, step, count, decimals};
}

// XML text: markup characters as entities; control characters, which XML
// does not allow, as '?'.
std::string escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would turn into question marks. Tabs and newlines are replaced too.
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
  }
  return out;
}

// Only s is escaped. anchor and extra enter the tag as they are, so extra must start with a space
// and hold complete attributes.
std::string text(double x, double y, const std::string &s, const char *anchor, int size,
                 const char *extra = "") {
  return fmt::format(
      "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"{}\" font-size=\"{}\"{}>{}</text>\n", x, y,
      anchor, size, extra, escape(s));
}

std::string line(double x1, double y1, double x2, double y2, const char *stroke, double w) {
  return fmt::format(
      "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"{}\" "
      "stroke-width=\"{}\"/>\n",
      x1, y1, x2, y2, stroke, w);
}

// Expected counts per bin along the abscissa: one curve per component, the
// background's (zero without one), and their total.
struct Curves {
  // All the vectors run parallel to x, and component[k] belongs to fit.components[k].
  std::vector<double> x;
  std::vector<std::vector<double>> component;
  std::vector<double> background;
  std::vector<double> total;
};

bool has_background(const RunSummary &s) {
  return s.settings.model.background != mixfit_cpp::Background::none;
}

Curves sample_curves(const RunSummary &s, double lo, double hi) {
  const mixfit_cpp::Bins bins = s.settings.model.bins;
  Curves c;
  c.component.resize(s.fit.components.size());
  for (int i = 0; i <= curve_points; ++i) {
    const double x = lo + (hi - lo) * i / curve_points;
    // The total starts from the background and gathers the very values stored for the components,
    // so the drawn curves add up to it at every sample.
    double sum = background_count(s.fit, s.histogram, x);
    c.background.push_back(sum);
    for (std::size_t k = 0; k < s.fit.components.size(); ++k) {
      const double y = mixfit_cpp::expected_count(s.fit.components[k], s.histogram.dx, x, bins);
      c.component[k].push_back(y);
      sum += y;
    }
    c.x.push_back(x);
    c.total.push_back(sum);
  }
  return c;
}

std::string points(const std::vector<double> &x, const std::vector<double> &y, const Scale &sx,
                   const Scale &sy) {
  std::string out;
  for (std::size_t i = 0; i < x.size(); ++i)
    out += fmt::format("{}{:.1f},{:.1f}", i ? " " : "", sx(x[i]), sy(y[i]));
  return out;
}

// A component: its curve over a light fill down to zero, so that each one
// stays visible where the total runs along it.
std::string component_curve(const std::vector<double> &x, const std::vector<double> &y,
                            const Scale &sx, const Scale &sy, const char *colour) {
  // One point list serves both shapes. The polygon adds a corner at count zero before the first
  // point and after the last, so it closes along the base line; x must not be empty.
  const std::string line = points(x, y, sx, sy);
  return fmt::format(
      "<g class=\"component\">\n"
      "<polygon fill=\"{0}\" fill-opacity=\"0.13\" stroke=\"none\" "
      "points=\"{1:.1f},{3:.1f} {2} {4:.1f},{3:.1f}\"/>\n"
      "<polyline fill=\"none\" stroke=\"{0}\" stroke-width=\"2\" points=\"{2}\"/>\n"
      "</g>\n",
      colour, sx(x.front()), line, sy(0.0), sx(x.back()));
}

std::string background_curve(const std::vector<double> &x, const std::vector<double> &y,
                             const Scale &sx, const Scale &sy) {
  return fmt::format(
      "<g class=\"background\">\n<polyline fill=\"none\" stroke=\"#555\" stroke-width=\"1.6\" "
      "stroke-dasharray=\"2 3\" points=\"{}\"/>\n</g>\n",
      points(x, y, sx, sy));
}

std::string total_curve(const std::vector<double> &x, const std::vector<double> &y, const Scale &sx,
                        const Scale &sy) {
  return fmt::format(
      "<g class=\"total\">\n<polyline fill=\"none\" stroke=\"#000\" stroke-width=\"2.2\" "
      "stroke-dasharray=\"7 4\" points=\"{}\"/>\n</g>\n",
      points(x, y, sx, sy));
}

// At most one bar a pixel of the plot's width: beyond that many bins,
// neighbours are drawn together as one bar at their mean count, which the
// count axis and the curves (counts per bin) still describe, and the
// picture keeps the same size whatever the number of bins.
constexpr auto most_bars = static_cast<std::size_t>(right - left);

std::string bars(const Histogram &h, const Scale &sx, const Scale &sy) {
  std::string out =
      "<g class=\"histogram\" fill=\"#dfe5ec\" stroke=\"#9aa8b8\" stroke-width=\"0.6\">\n";
  const std::size_t n = h.counts.size();
  const std::size_t group = (n + most_bars - 1) / most_bars;
  for (std::size_t first = 0; first < n; first += group) {
    const std::size_t last = std::min(first + group, n);
    double sum = 0.0;
    for (std::size_t j = first; j < last; ++j) sum += h.counts[j];
    const double x0 = sx(h.first_center + (static_cast<double>(first) - 0.5) * h.dx);
    const double x1 = sx(h.first_center + (static_cast<double>(last) - 0.5) * h.dx);
    const double y = sy(sum / static_cast<double>(last - first));
    out += fmt::format("<rect x=\"{:.2f}\" y=\"{:.2f}\" width=\"{:.2f}\" height=\"{:.2f}\"/>\n", x0,
                       y, x1 - x0, sy(0.0) - y);
  }
  return out + "</g>\n";
}

std::string x_axis(const Scale &sx) {
  const Ticks t = nice_ticks(sx.lo, sx.hi, 8);
  std::string out = line(left, bottom, right, bottom, "#333", 1);
  for (int i = 0; i < t.count; ++i) {
    const double v = t.first + i * t.step;
    out += line(sx(v), bottom, sx(v), bottom + 5, "#333", 1);
    out += text(sx(v), bottom + 20, fmt::format("{:.{}f}", v, t.decimals), "middle", 13);
  }
  return out + text((left + right) / 2, bottom + 48, "x", "middle", 15);
}

std::string y_axis(const Scale &sy) {
  const Ticks t = nice_ticks(sy.lo, sy.hi, 6);
  std::string out = line(left, top, left, bottom, "#333", 1);
  for (int i = 0; i < t.count; ++i) {
    const double v = t.first + i * t.step;
    // The first tick is count zero, where the x axis line already runs, so it gets no grid line.
    if (i > 0) out += line(left, sy(v), right, sy(v), "#e4e4e4", 1);
    out += line(left - 5, sy(v), left, sy(v), "#333", 1);
    out += text(left - 9, sy(v) + 4.5, fmt::format("{:.{}f}", v, t.decimals), "end", 13);
  }
  // The rotation centre repeats the text's own position, so the label turns in place; move both
  // together.
  const double mid = (top + bottom) / 2;
  return out + text(24, mid, "count per bin", "middle", 15,
                    fmt::format(" transform=\"rotate(-90 24 {:.1f})\"", mid).c_str());
}

// The parameters that ended on a bound, "mean at upper, sigma at lower
// bound"; empty when none did.
std::string bound_marks(const std::vector<std::pair<const char *, int32_t>> &parameters) {
  std::string marks;
  for (const auto &[name, at_bound] : parameters)
    if (const char *side = bound_side(at_bound))
      marks += fmt::format("{}{} at {}", marks.empty() ? "" : ", ", name, side);
  return marks.empty() ? marks : marks + " bound";
}

// A third line under a legend entry, for its parameters on a bound.
std::string bound_line(const std::string &marks, double &y) {
  if (marks.empty()) return {};
  y += 15;
  return text(legend_x + 34, y + 9, marks, "start", 12, " fill=\"#444\"");
}

std::string legend(const RunSummary &s) {
  std::string out = "<g class=\"legend\">\n";
  double y = top + 8;
  out += fmt::format(
      "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"26\" height=\"12\" fill=\"#dfe5ec\" "
      "stroke=\"#9aa8b8\"/>\n",
      legend_x, y - 10);
  out += text(legend_x + 34, y, "histogram", "start", 14);
  y += 24;
  out += fmt::format(
      "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#000\" "
      "stroke-width=\"2.2\" stroke-dasharray=\"7 4\"/>\n",
      legend_x, y - 4, legend_x + 26, y - 4);
  out += text(legend_x + 34, y, "total model", "start", 14);
  if (has_background(s)) {
    const mixfit_cpp::BackgroundFit &b = s.fit.background;
    y += 30;
    out += fmt::format(
        "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#555\" "
        "stroke-width=\"1.6\" stroke-dasharray=\"2 3\"/>\n",
        legend_x, y - 4, legend_x + 26, y - 4);
    out += text(legend_x + 34, y - 8, "background", "start", 14);
    out += text(legend_x + 34, y + 9,
                fmt::format("b0 {}, b1 {}", mixfit_cpp::with_error(b.b0, b.b0_error).first,
                            mixfit_cpp::with_error(b.b1, b.b1_error).first),
                "start", 13, " fill=\"#444\"");
    out += bound_line(bound_marks({{"b0", b.b0_at_bound}, {"b1", b.b1_at_bound}}), y);
    y += 8;
  }
  const std::size_t shown = std::min(s.fit.components.size(), legend_components);
  for (std::size_t k = 0; k < shown; ++k) {
    const mixfit_cpp::CountedComponent &c = s.fit.components[k];
    y += 30;
    out += line(legend_x, y - 4, legend_x + 26, y - 4, colour(k), 2);
    out += text(legend_x + 34, y - 8, fmt::format("component {}", k + 1), "start", 14);
    out += text(legend_x + 34, y + 9,
                fmt::format("mean {}, sigma {}", mixfit_cpp::with_error(c.mean, c.mean_error).first,
                            mixfit_cpp::with_error(c.sigma, c.sigma_error).first),
                "start", 13, " fill=\"#444\"");
    out += bound_line(
        bound_marks({{"mean", c.mean_at_bound}, {"sigma", c.sigma_at_bound}, {"area", c.area_at_bound}}), y);
    y += 8;
  }
  if (shown < s.fit.components.size()) {
    y += 30;
    out += text(legend_x, y, fmt::format("components {} to {}: see the table", shown + 1, s.fit.components.size()),
                "start", 13, " fill=\"#444\"");
  }
  const mixfit_report &r = s.fit.report;
  out += text(legend_x, y + 36, fmt::format("chi-square {:.4g} on {} dof", r.chi2, r.dof), "start",
              13, " fill=\"#444\"");
  return out + "</g>\n";
}

// The title's bold 17-pixel characters are narrower than this on average,
// even in wide fonts: so many fit between the left margin and the edge.
constexpr double title_font = 17;
constexpr double title_char_width = 0.66 * title_font;
constexpr std::size_t title_chars = static_cast<std::size_t>((width - left - 16) / title_char_width);

// Where each UTF-8 character of s starts, and s.size() at the end.
std::vector<std::size_t> character_starts(const std::string &s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  starts.push_back(s.size());
  return starts;
}

// The name in at most most characters: its beginning and its end, which
// holds the file's own name, around an ellipsis.
std::string shortened(const std::string &name, std::size_t most) {
  const std::vector<std::size_t> at = character_starts(name);
  const std::size_t chars = at.size() - 1;
  if (chars <= most) return name;
  const std::size_t kept = most > 1 ? most - 1 : 0;
  const std::size_t head = kept / 3, tail = kept - head;
  return name.substr(0, at[head]) + "\u2026" + name.substr(at[chars - tail]);
}

std::string title(const RunSummary &s) {
  const std::size_t n = s.fit.components.size();
  const std::string what = fmt::format(": {} component{}, method {}, model {}", n, n == 1 ? "" : "s",
                                       mixfit_cpp::method_name(s.fit.method()),
                                       mixfit_cpp::model_name(s.settings.model));
  // The file name gives way, however long it is; the rest always fits.
  const std::size_t room = title_chars > what.size() + 8 ? title_chars - what.size() : 8;
  return text(left, 30, shortened(s.input_name, room) + what, "start", static_cast<int>(title_font),
              " font-weight=\"bold\"");
}

}  // namespace

std::string plot_svg(const RunSummary &s) {
  const Histogram &h = s.histogram;
  const double lo = h.first_center - 0.5 * h.dx;
  const double hi = lo + static_cast<double>(h.counts.size()) * h.dx;
  const Curves curves = sample_curves(s, lo, hi);
  const double peak = std::max(*std::max_element(h.counts.begin(), h.counts.end()),
                               *std::max_element(curves.total.begin(), curves.total.end()));
  const Scale sx{lo, hi, left, right};
  const Scale sy{0.0, peak * 1.08, bottom, top};

  std::string svg = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} "
      "{1}\" "
      "font-family=\"DejaVu Sans, Arial, sans-serif\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n",
      width, height);
  svg += title(s) + y_axis(sy) + bars(h, sx, sy);
  for (std::size_t k = 0; k < curves.component.size(); ++k)
    svg += component_curve(curves.x, curves.component[k], sx, sy, colour(k));
  if (has_background(s)) svg += background_curve(curves.x, curves.background, sx, sy);
  svg += total_curve(curves.x, curves.total, sx, sy);
  svg += x_axis(sx) + legend(s);
  return svg + "</svg>\n";
}

}  // namespace mixfit_cli
