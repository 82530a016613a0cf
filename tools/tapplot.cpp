// The picture of a tape, as one SVG document that needs nothing else to be
// shown: the title line; the histogram of wave lengths with the decoder's
// windows and the peaks; the whole tape against time, with the blocks the
// decoder found and the places where the format breaks.
//
// The elements a reader (or a test) looks for carry a class: "xtick" and
// "ttick" label the axes of the two panels, "window" the windows, "peak" a
// peak (its data-units and data-width give the figures), "block" a block
// (data-start and data-end in seconds), "fault" a break (data-time).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "tapdecode.h"

namespace tapdecode {

namespace {

constexpr int kWidth = 960, kHeight = 600;
constexpr double kLeft = 70, kRight = 930;  // both panels' x range
// The histogram: lengths 0 to kMaxUnits, counts on a log scale.
constexpr double kHistTop = 60, kHistBottom = 260;
constexpr int kMaxUnits = 160;
// The time line: lengths 0 to kTimeUnits upwards, time to the right.
constexpr double kTimeTop = 330, kTimeBottom = 540;
constexpr int kTimeUnits = 140;
constexpr int kBucket = 2;  // units per row of the thinned time line

std::string Num(double v) {
  char b[32];
  snprintf(b, sizeof b, "%.1f", v);
  return b;
}

// Appends the pieces one by one: GCC 12 warns, wrongly, of an overlap in
// "literal" + std::string at -O3.
void Append(std::string& s, std::initializer_list<std::string> pieces) {
  for (const std::string& p : pieces) s += p;
}

std::string Escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

std::string Text(double x, double y, const std::string& s, const std::string& attrs = "") {
  return "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\"" + (attrs.empty() ? "" : " " + attrs) +
         ">" + Escape(s) + "</text>\n";
}

std::string Rect(double x, double y, double w, double h, const std::string& attrs) {
  return "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(std::max(w, 0.0)) +
         "\" height=\"" + Num(std::max(h, 0.0)) + "\" " + attrs + "/>\n";
}

double HistX(double units) { return kLeft + (kRight - kLeft) * units / kMaxUnits; }

std::string Histogram(const Figures& f) {
  std::string s = "<g id=\"histogram\">\n";
  s += Text(kLeft, kHistTop - 12, "wave lengths (TAP units), log count", "class=\"heading\"");
  struct Window {
    int from, to;  // lengths in the window
    const char* name;
    const char* fill;
  };
  const Window windows[] = {
      {kt::kShortest, kt::kShortMediumSplit - 1, "short", "#dbe9f6"},
      {kt::kShortMediumSplit, kt::kMediumLongSplit - 1, "medium", "#dcf0d8"},
      {kt::kMediumLongSplit, kt::kLongest, "long", "#f8e3cf"},
  };
  for (const Window& w : windows) {
    const double x0 = HistX(w.from - 0.5), x1 = HistX(w.to + 0.5);
    s += Rect(x0, kHistTop, x1 - x0, kHistBottom - kHistTop,
              std::string("class=\"window\" data-name=\"") + w.name + "\" fill=\"" + w.fill + "\"");
    s += Text((x0 + x1) / 2, kHistTop + 12, w.name, "text-anchor=\"middle\" fill=\"#555\"");
  }
  long top = 1;
  for (int v = 1; v <= kMaxUnits; ++v) top = std::max(top, f.histogram[v]);
  const double decades = std::max(1.0, std::ceil(std::log10((double)top)));
  auto y = [&](double count) {
    return kHistBottom - (kHistBottom - kHistTop - 20) * std::log10(count) / decades;
  };
  // One bar a length; a length held by one wave still shows as a sliver.
  const double bar = (kRight - kLeft) / kMaxUnits;
  std::string path;
  for (int v = 1; v <= kMaxUnits; ++v) {
    if (f.histogram[v] == 0) continue;
    const double h = std::max(1.5, kHistBottom - y((double)f.histogram[v]));
    Append(path, {"M", Num(HistX(v) - bar * 0.4), ",", Num(kHistBottom - h), "h", Num(bar * 0.8),
                  "v", Num(h), "h-", Num(bar * 0.8), "z"});
  }
  s += "<path class=\"bars\" fill=\"#345\" d=\"" + path + "\"/>\n";
  // Axes.
  s += "<path stroke=\"#000\" fill=\"none\" d=\"M" + Num(kLeft) + "," + Num(kHistTop) + "V" +
       Num(kHistBottom) + "H" + Num(kRight) + "\"/>\n";
  for (int v = 0; v <= kMaxUnits; v += 10) {
    s += "<path stroke=\"#000\" d=\"M" + Num(HistX(v)) + "," + Num(kHistBottom) + "v4\"/>\n";
    s += Text(HistX(v), kHistBottom + 16, std::to_string(v),
              "class=\"xtick\" text-anchor=\"middle\"");
  }
  for (int d = 0; d <= (int)decades; ++d) {
    const double c = std::pow(10.0, d);
    s += Text(kLeft - 6, y(c) + 4, d == 0 ? "1" : "1e" + std::to_string(d),
              "class=\"ytick\" text-anchor=\"end\"");
  }
  // Each peak: a marker over its mean, its figures beside it.
  for (const Peak& p : f.peaks) {
    if (p.units > kMaxUnits) continue;
    // Over the tallest bar under the peak.
    long tallest = 1;
    for (int v = std::max(1, (int)p.units - 3); v <= std::min(255, (int)p.units + 3); ++v)
      tallest = std::max(tallest, f.histogram[v]);
    const double x = HistX(p.units), yt = y((double)tallest);
    s += "<g class=\"peak\" data-units=\"" + Num(p.units) + "\" data-width=\"" + Num(p.width) +
         "\" data-count=\"" + std::to_string(p.count) + "\">\n";
    s += "<path stroke=\"#c00\" d=\"M" + Num(x) + "," + Num(yt - 4) + "v-10\"/>\n";
    s += Text(x + 3, yt - 16, Num(p.units) + " \u00b1" + Num(p.width), "fill=\"#c00\"");
    s += "</g>\n";
  }
  s += "</g>\n";
  return s;
}

// A step for the time axis that gives at most ten ticks.
double TimeStep(double total) {
  const double steps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1200, 1800, 3600};
  for (double st : steps)
    if (total / st <= 10) return st;
  return 7200;
}

std::string TimeLinePanel(const Picture& p) {
  const std::vector<uint8_t>& waves = *p.waves;
  const double total = std::max(p.time->Total(), 1e-3);
  auto x = [&](double t) { return kLeft + (kRight - kLeft) * t / total; };
  auto y = [&](double units) { return kTimeBottom - (kTimeBottom - kTimeTop) * units / kTimeUnits; };
  std::string s = "<g id=\"timeline\">\n";
  s += Text(kLeft, kTimeTop - 34, "wave length (TAP units) against time (minutes:seconds)",
            "class=\"heading\"");
  // The blocks under the waves, labels in two rows so that neighbours do
  // not overwrite each other.
  int row = 0;
  for (const Mark& m : p.blocks) {
    const double t0 = p.time->At(m.first), t1 = p.time->At(m.end);
    const double x0 = x(t0), x1 = std::max(x(t1), x0 + 1);
    char attrs[160];
    snprintf(attrs, sizeof attrs, "class=\"block\" data-start=\"%.3f\" data-end=\"%.3f\" fill=\"%s\"",
             t0, t1, m.header ? "#f3e08c" : "#b9dcb0");
    s += Rect(x0, kTimeTop, x1 - x0, kTimeBottom - kTimeTop, attrs);
    s += Text(x0, kTimeTop - 18 + 10 * row, m.label, "font-size=\"9\"");
    row ^= 1;
  }
  // Wave lengths, thinned to one mark for each column and band of lengths
  // that holds a wave; longer waves are drawn at the top.
  const int columns = (int)(kRight - kLeft);
  const int rows = kTimeUnits / kBucket + 1;
  std::vector<char> seen((size_t)columns * rows, 0);
  for (size_t i = 0; i < waves.size(); ++i) {
    if (waves[i] == 0) continue;
    int c = (int)((x(p.time->At(i)) - kLeft));
    c = std::clamp(c, 0, columns - 1);
    const int r = std::min((int)waves[i], kTimeUnits) / kBucket;
    seen[(size_t)c * rows + r] = 1;
  }
  std::string path;
  for (int c = 0; c < columns; ++c)
    for (int r = 0; r < rows; ++r)
      if (seen[(size_t)c * rows + r])
        Append(path, {"M", Num(kLeft + c), ",", Num(y(r * kBucket + kBucket / 2.0)), "h1"});
  s += "<path class=\"waves\" stroke=\"#234\" stroke-width=\"1.6\" d=\"" + path + "\"/>\n";
  // The windows' borders.
  for (int split : {kt::kShortMediumSplit, kt::kMediumLongSplit})
    s += "<path stroke=\"#999\" stroke-dasharray=\"3,3\" d=\"M" + Num(kLeft) + "," +
         Num(y(split - 0.5)) + "H" + Num(kRight) + "\"/>\n";
  // Breaks of the format, under the axis: the first in each column.
  int last_column = -1;
  for (const Fault& f : p.faults) {
    const double t = p.time->At(f.wave);
    if ((int)x(t) == last_column) continue;
    last_column = (int)x(t);
    char attrs[64];
    snprintf(attrs, sizeof attrs, "%.3f", t);
    s += "<path class=\"fault\" data-time=\"" + std::string(attrs) + "\" stroke=\"#d00\" d=\"M" +
         Num(x(t)) + "," + Num(kTimeBottom + 2) + "v10\"><title>" + Escape(f.what) + " at " +
         Clock(t) + "</title></path>\n";
  }
  s += "<path stroke=\"#000\" fill=\"none\" d=\"M" + Num(kLeft) + "," + Num(kTimeTop) + "V" +
       Num(kTimeBottom) + "H" + Num(kRight) + "\"/>\n";
  for (int v = 0; v <= kTimeUnits; v += 20)
    s += Text(kLeft - 6, y(v) + 4, std::to_string(v), "class=\"ytick\" text-anchor=\"end\"");
  const double step = TimeStep(total);
  for (double t = 0; t <= total + 1e-9; t += step) {
    const long sec = std::lround(t);
    char label[32];
    snprintf(label, sizeof label, "%ld:%02ld", sec / 60, sec % 60);
    s += "<path stroke=\"#000\" d=\"M" + Num(x(t)) + "," + Num(kTimeBottom) + "v4\"/>\n";
    s += Text(x(t), kTimeBottom + 26, label, "class=\"ttick\" text-anchor=\"middle\"");
  }
  s += "</g>\n";
  return s;
}

}  // namespace

std::string Svg(const Picture& p) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
      "\" height=\"" + std::to_string(kHeight) + "\" viewBox=\"0 0 " + std::to_string(kWidth) +
      " " + std::to_string(kHeight) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  s += Text(kLeft, 24, p.title, "id=\"title\" font-size=\"14\" font-weight=\"bold\"");
  s += Histogram(*p.figures);
  s += TimeLinePanel(p);
  s += Text(kLeft, kHeight - 12,
            "shaded: the decoder's windows; red: peaks (mean \u00b1 standard deviation) and "
            "breaks of the format; yellow: header blocks, green: data blocks",
            "fill=\"#555\"");
  s += "</svg>\n";
  return s;
}

}  // namespace tapdecode
