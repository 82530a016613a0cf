// The picture of a tape, as one SVG document that needs nothing else to be
// shown: the title line with the verdict and its cause; the histogram of
// wave lengths with the decoder's windows and the peaks; the whole tape
// against time, with each program numbered, the blocks the decoder found
// (damaged ones outlined in red), the stretches taken from the other copy
// and the sections in other formats shaded, and the places where the
// format breaks.
//
// The elements a reader (or a test) looks for carry a class: "xtick" and
// "ttick" label the axes of the two panels, "window" the windows, "peak" a
// peak (its data-units and data-width give the figures), "block" a block
// (data-start and data-end in seconds, data-damaged), followed by its
// "blocklabel", "program" a program's bracket, "recovered" and "other"
// the shaded stretches, "fault" a break (data-time).
//
// No two texts overlap: every text is placed through one Layout that
// knows the box each takes (its position, anchor, font size and length),
// and a label with no room where it belongs moves to a free row or takes
// a shorter form.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "quotename.h"
#include "tapdecode.h"

namespace tapdecode {

namespace {

constexpr int kWidth = 960, kHeight = 640;
constexpr double kLeft = 70, kRight = 930;  // both panels' x range
constexpr double kFontSize = 11, kTitleSize = 14, kLabelSize = 9;
// The histogram: lengths 0 to kMaxUnits, counts on a log scale.
constexpr double kHistTop = 60, kHistBottom = 260;
constexpr int kMaxUnits = 160;
// The time line: lengths 0 to kTimeUnits upwards, time to the right. Above
// it, a row for the programs and three for the blocks' labels.
constexpr double kProgramRow = 318;
constexpr double kBlockRows[] = {330, 342, 354};
constexpr double kTimeTop = 362, kTimeBottom = 560;
constexpr int kTimeUnits = 140;
constexpr int kBucket = 2;  // units per row of the thinned time line
constexpr double kLegendTop = 612;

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

// The length of the UTF-8 sequence that starts at s[i] and encodes a
// character fit to show (printable, as file names are printed) that XML
// allows too: not U+FFFE or U+FFFF (EF BF BE, EF BF BF). 0 for any other.
size_t PrintableAt(const std::string& s, size_t i) {
  const size_t n = quotename::PrintableAt(s, i);
  if (n == 3 && (unsigned char)s[i] == 0xEF && (unsigned char)s[i + 1] == 0xBF &&
      ((unsigned char)s[i + 2] & 0xFE) == 0xBE)
    return 0;
  return n;
}

// `s` as XML character data or an attribute value: markup characters as
// entities, and every byte that is not part of a printable UTF-8
// character as {$XX}, the way header names show such bytes.
std::string Escape(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size();) {
    const size_t n = PrintableAt(s, i);
    if (n == 0) {
      char b[8];
      snprintf(b, sizeof b, "{$%02X}", (unsigned char)s[i]);
      o += b;
      ++i;
      continue;
    }
    switch (s[i]) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&apos;"; break;
      default: o.append(s, i, n);
    }
    i += n;
  }
  return o;
}

enum class Anchor { kStart, kMiddle, kEnd };

struct Box {
  double x0, y0, x1, y1;
  bool Meets(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

// What a text takes on the page. A sans-serif face gives most characters
// less than 0.6 of the font size and capitals and wide signs up to 0.8;
// the box allows for that, and for ascenders and descenders around the
// baseline at y.
Box TextBox(double x, double y, const std::string& s, double size, Anchor a, bool bold = false) {
  double em = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t n = PrintableAt(s, i);
    const unsigned char c = (unsigned char)s[i];
    if (n == 0) em += 5 * 0.65;  // "{$XX}"
    else if (n > 1) em += 0.85;
    else em += (c >= 'A' && c <= 'Z') || c == 'm' || c == 'w' ? 0.8 : 0.62;
    i += n ? n : 1;
  }
  const double w = em * size * (bold ? 1.08 : 1.0);
  const double x0 = a == Anchor::kStart ? x : a == Anchor::kMiddle ? x - w / 2 : x - w;
  return {x0 - 1, y - 0.95 * size, x0 + w + 1, y + 0.3 * size};
}

// A text to place: where, in what form.
struct Spot {
  double x, y;
  std::string text;
  Anchor anchor = Anchor::kStart;
};

// Every text of the picture, placed so that none covers another.
class Layout {
 public:
  // A text that must stand where it is (a title, an axis label): it is
  // placed whatever it meets, and later texts keep clear of it.
  std::string Fixed(double x, double y, const std::string& s, double size, Anchor a,
                    const std::string& attrs, bool bold = false) {
    taken_.push_back(TextBox(x, y, s, size, a, bold));
    return Text(x, y, s, size, a, attrs);
  }

  // Room that texts keep clear of: the bars of the histogram.
  void Reserve(const Box& b) { taken_.push_back(b); }

  // The first spot whose box meets no text placed and lies on the page;
  // its index in `spots` in `chosen`, or -1 and no text.
  std::string First(const std::vector<Spot>& spots, double size, const std::string& attrs,
                    int& chosen) {
    chosen = Free(spots, size);
    if (chosen < 0) return "";
    const Spot& s = spots[(size_t)chosen];
    taken_.push_back(TextBox(s.x, s.y, s.text, size, s.anchor));
    return Text(s.x, s.y, s.text, size, s.anchor, attrs);
  }

  // Labels that compete for the same rows, each with its forms from the
  // longest to the shortest and the spots for each form. First every label
  // takes its shortest form where it fits, so that one placed early does
  // not crowd out the rest; then each in turn takes the longest form that
  // fits anywhere among its spots. The texts, "" for a label with no room.
  std::vector<std::string> Compete(const std::vector<std::vector<std::vector<Spot>>>& labels,
                                   double size, const std::vector<std::string>& attrs) {
    std::vector<const Spot*> placed(labels.size(), nullptr);
    std::vector<size_t> slot(labels.size(), 0);
    for (size_t i = 0; i < labels.size(); ++i) {
      const std::vector<Spot>& shortest = labels[i].back();
      const int k = Free(shortest, size);
      if (k < 0) continue;
      placed[i] = &shortest[(size_t)k];
      slot[i] = taken_.size();
      taken_.push_back(TextBox(placed[i]->x, placed[i]->y, placed[i]->text, size, placed[i]->anchor));
    }
    for (size_t i = 0; i < labels.size(); ++i) {
      if (!placed[i]) continue;
      // Its own place is free again while it looks, so one form always fits.
      taken_[slot[i]] = kNowhere;
      for (const std::vector<Spot>& form : labels[i]) {
        const int k = Free(form, size);
        if (k >= 0) {
          placed[i] = &form[(size_t)k];
          break;
        }
      }
      taken_[slot[i]] = TextBox(placed[i]->x, placed[i]->y, placed[i]->text, size, placed[i]->anchor);
    }
    std::vector<std::string> out(labels.size());
    for (size_t i = 0; i < labels.size(); ++i)
      if (placed[i])
        out[i] = Text(placed[i]->x, placed[i]->y, placed[i]->text, size, placed[i]->anchor, attrs[i]);
    return out;
  }

 private:
  static constexpr Box kNowhere = {-10, -10, -10, -10};

  // The first spot whose box lies on the page and meets none taken, or -1.
  int Free(const std::vector<Spot>& spots, double size) const {
    for (size_t i = 0; i < spots.size(); ++i) {
      const Spot& s = spots[i];
      const Box b = TextBox(s.x, s.y, s.text, size, s.anchor);
      if (b.x0 < 0 || b.x1 > kWidth || b.y0 < 0 || b.y1 > kHeight) continue;
      if (std::none_of(taken_.begin(), taken_.end(), [&](const Box& t) { return t.Meets(b); }))
        return (int)i;
    }
    return -1;
  }

  static std::string Text(double x, double y, const std::string& s, double size, Anchor a,
                          const std::string& attrs) {
    std::string out = "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\"";
    if (size != kFontSize) out += " font-size=\"" + Num(size) + "\"";
    if (a == Anchor::kMiddle) out += " text-anchor=\"middle\"";
    if (a == Anchor::kEnd) out += " text-anchor=\"end\"";
    if (!attrs.empty()) out += " " + attrs;
    return out + ">" + Escape(s) + "</text>\n";
  }

  std::vector<Box> taken_;
};

std::string Rect(double x, double y, double w, double h, const std::string& attrs) {
  return "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(std::max(w, 0.0)) +
         "\" height=\"" + Num(std::max(h, 0.0)) + "\" " + attrs + "/>\n";
}

double HistX(double units) { return kLeft + (kRight - kLeft) * units / kMaxUnits; }

std::string Histogram(const Figures& f, Layout& layout) {
  std::string s = "<g id=\"histogram\">\n";
  s += layout.Fixed(kLeft, kHistTop - 12, "wave lengths (TAP units), log count", kFontSize,
                    Anchor::kStart, "class=\"heading\"");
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
    s += layout.Fixed((x0 + x1) / 2, kHistTop + 12, w.name, kFontSize, Anchor::kMiddle,
                      "fill=\"#555\"");
  }
  long top = 1;
  for (int v = 1; v <= kMaxUnits; ++v) top = std::max(top, f.histogram[v]);
  const double decades = std::max(1.0, std::ceil(std::log10((double)top)));
  // The tallest bar stops short of the window names.
  auto y = [&](double count) {
    return kHistBottom - (kHistBottom - kHistTop - 24) * std::log10(count) / decades;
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
  for (int v = 1; v <= kMaxUnits; ++v)
    if (f.histogram[v] > 0)
      layout.Reserve({HistX(v) - bar * 0.4, y((double)f.histogram[v]) - 1, HistX(v) + bar * 0.4, kHistBottom});
  // Axes.
  s += "<path stroke=\"#000\" fill=\"none\" d=\"M" + Num(kLeft) + "," + Num(kHistTop) + "V" +
       Num(kHistBottom) + "H" + Num(kRight) + "\"/>\n";
  for (int v = 0; v <= kMaxUnits; v += 10) {
    s += "<path stroke=\"#000\" d=\"M" + Num(HistX(v)) + "," + Num(kHistBottom) + "v4\"/>\n";
    s += layout.Fixed(HistX(v), kHistBottom + 16, std::to_string(v), kFontSize, Anchor::kMiddle,
                      "class=\"xtick\"");
  }
  for (int d = 0; d <= (int)decades; ++d) {
    const double c = std::pow(10.0, d);
    s += layout.Fixed(kLeft - 6, y(c) + 4, d == 0 ? "1" : "1e" + std::to_string(d), kFontSize,
                      Anchor::kEnd, "class=\"ytick\"");
  }
  // Each peak: a marker over its mean, its figures beside it: to the right
  // or the left of the marker, as high as its bar allows, then higher.
  // The tallest peaks are placed first: they are the ones a reader looks
  // for.
  std::vector<size_t> order(f.peaks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return f.peaks[a].count > f.peaks[b].count; });
  // Each marker stands over the tallest bar under its peak; the markers
  // are reserved first, so that no figure covers another peak's.
  std::vector<double> top_of(f.peaks.size());
  for (size_t i = 0; i < f.peaks.size(); ++i) {
    const Peak& p = f.peaks[i];
    long tallest = 1;
    for (int v = std::max(1, (int)p.units - 3); v <= std::min(255, (int)p.units + 3); ++v)
      tallest = std::max(tallest, f.histogram[v]);
    top_of[i] = y((double)tallest);
    if (p.units <= kMaxUnits) layout.Reserve({HistX(p.units) - 1, top_of[i] - 14, HistX(p.units) + 1, top_of[i] - 4});
  }
  std::vector<std::string> drawn(f.peaks.size());
  for (size_t i : order) {
    const Peak& p = f.peaks[i];
    if (p.units > kMaxUnits) continue;
    const double x = HistX(p.units), yt = top_of[i];
    const std::string figure = Num(p.units) + " \u00b1" + Num(p.width);
    std::vector<Spot> spots;
    for (double up = 16; yt - up > kHistTop + 6; up += 11) {
      spots.push_back({x + 3, yt - up, figure, Anchor::kStart});
      spots.push_back({x - 3, yt - up, figure, Anchor::kEnd});
    }
    // Then lower, beside the marker, wherever the bars leave room.
    for (double yy = kHistBottom - 8; yy > kHistTop + 24; yy -= 11) {
      spots.push_back({x + 3, yy, figure, Anchor::kStart});
      spots.push_back({x - 3, yy, figure, Anchor::kEnd});
    }
    int chosen;
    const std::string text = layout.First(spots, kFontSize, "fill=\"#c00\"", chosen);
    std::string g = "<g class=\"peak\" data-units=\"" + Num(p.units) + "\" data-width=\"" +
                    Num(p.width) + "\" data-count=\"" + std::to_string(p.count) + "\">\n";
    g += "<path stroke=\"#c00\" d=\"M" + Num(x) + "," + Num(yt - 4) + "v-10\"/>\n";
    g += text;
    if (text.empty()) g += "<title>" + Escape(figure) + "</title>\n";
    g += "</g>\n";
    drawn[i] = g;
  }
  for (const std::string& g : drawn) s += g;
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

// A block's label in its shorter forms: "header 1 \"NAME\"" gives
// "header 1" and "H1".
std::vector<std::string> LabelForms(const Mark& m) {
  std::vector<std::string> forms;
  std::string full = m.label;
  if (m.damaged && full.find("damaged") == std::string::npos) full += " (damaged)";
  forms.push_back(full);
  const size_t one = m.label.find(' ');
  const size_t two = one == std::string::npos ? one : m.label.find(' ', one + 1);
  const std::string kind = m.label.substr(0, two);
  if (kind != full) forms.push_back(m.damaged ? kind + " damaged" : kind);
  std::string tag = m.header ? "H" : "D";
  if (one != std::string::npos) tag += m.label.substr(one + 1, two == std::string::npos ? two : two - one - 1);
  forms.push_back(tag);
  return forms;
}

std::string TimeLinePanel(const Picture& p, Layout& layout) {
  const std::vector<uint8_t>& waves = *p.waves;
  const double total = std::max(p.time->Total(), 1e-3);
  auto x = [&](double t) { return kLeft + (kRight - kLeft) * t / total; };
  auto xw = [&](size_t wave) { return x(p.time->At(wave)); };
  auto y = [&](double units) { return kTimeBottom - (kTimeBottom - kTimeTop) * units / kTimeUnits; };
  std::string s = "<g id=\"timeline\">\n";
  s += layout.Fixed(kLeft, kProgramRow - 14, "wave length (TAP units) against time (minutes:seconds)",
                    kFontSize, Anchor::kStart, "class=\"heading\"");

  // Sections in other formats: hatched grey over the panel's height.
  s += "<defs><pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
       "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#e4e4e4\"/>"
       "<path d=\"M0,0V6\" stroke=\"#aaa\" stroke-width=\"2\"/></pattern></defs>\n";
  for (const Span& o : p.other_sections) {
    const double x0 = xw(o.first), x1 = std::max(xw(o.end), x0 + 2);
    char attrs[160];
    snprintf(attrs, sizeof attrs, "class=\"other\" data-start=\"%.3f\" data-end=\"%.3f\" fill=\"url(#hatch)\"",
             p.time->At(o.first), p.time->At(o.end));
    s += Rect(x0, kTimeTop, x1 - x0, kTimeBottom - kTimeTop, attrs);
    const std::string label = o.label.empty() ? "other format" : o.label;
    std::vector<Spot> spots;
    for (const std::string& form : {label, std::string("other")})
      for (double row : kBlockRows) spots.push_back({x0, row, form});
    int chosen;
    s += layout.First(spots, kLabelSize, "class=\"otherlabel\" fill=\"#555\"", chosen);
  }

  // The blocks under the waves, each with its label: in one of the rows
  // where it meets no other, starting at the block or ending at its end,
  // in the longest of its forms that finds room.
  std::vector<std::vector<std::vector<Spot>>> labels;
  std::vector<std::string> label_attrs;
  std::vector<std::string> rects;
  for (const Mark& m : p.blocks) {
    const double t0 = p.time->At(m.first), t1 = p.time->At(m.end);
    const double x0 = x(t0), x1 = std::max(x(t1), x0 + 1);
    char attrs[200];
    snprintf(attrs, sizeof attrs,
             "class=\"block\" data-start=\"%.3f\" data-end=\"%.3f\" data-damaged=\"%d\" fill=\"%s\"%s",
             t0, t1, m.damaged ? 1 : 0, m.header ? "#f3e08c" : "#b9dcb0",
             m.damaged ? " stroke=\"#d00\" stroke-width=\"1.5\"" : "");
    rects.push_back(Rect(x0, kTimeTop, x1 - x0, kTimeBottom - kTimeTop, attrs));
    std::vector<std::vector<Spot>> forms;
    for (const std::string& form : LabelForms(m)) {
      std::vector<Spot> spots;
      for (double row : kBlockRows) {
        spots.push_back({x0, row, form, Anchor::kStart});
        spots.push_back({x1, row, form, Anchor::kEnd});
      }
      forms.push_back(spots);
    }
    labels.push_back(forms);
    label_attrs.push_back(std::string("class=\"blocklabel\"") + (m.damaged ? " fill=\"#c00\"" : ""));
  }
  const std::vector<std::string> texts = layout.Compete(labels, kLabelSize, label_attrs);
  for (size_t i = 0; i < p.blocks.size(); ++i) {
    s += rects[i];
    // No room at all: the label still names the block, for a reader of
    // the file and as a tooltip.
    s += !texts[i].empty() ? texts[i]
                           : "<text class=\"blocklabel\" display=\"none\">" + Escape(p.blocks[i].label) +
                                 "</text>\n";
  }

  // Bytes taken from the other copy, shaded blue over their block: a few
  // bytes of a long side span less than a pixel, so the band is given six
  // units at least, as much as an error's mark shows beside its line.
  for (const Span& r : p.recovered) {
    const double x0 = xw(r.first), x1 = std::max(xw(r.end), x0 + 6);
    char attrs[160];
    snprintf(attrs, sizeof attrs,
             "class=\"recovered\" data-start=\"%.3f\" data-end=\"%.3f\" fill=\"#4a7fd0\" "
             "fill-opacity=\"0.45\"",
             p.time->At(r.first), p.time->At(r.end));
    s += Rect(x0, kTimeTop, x1 - x0, kTimeBottom - kTimeTop, attrs);
  }

  // Each program: a bracket over its blocks, and its number.
  int programs = 0;
  for (const Mark& m : p.blocks) programs = std::max(programs, m.program);
  for (int n = 1; n <= programs; ++n) {
    double x0 = kRight, x1 = kLeft;
    for (const Mark& m : p.blocks)
      if (m.program == n) x0 = std::min(x0, xw(m.first)), x1 = std::max(x1, xw(m.end));
    if (x1 < x0) continue;
    x1 = std::max(x1, x0 + 2);
    s += "<path class=\"program\" data-program=\"" + std::to_string(n) +
         "\" stroke=\"#333\" fill=\"none\" d=\"M" + Num(x0) + "," + Num(kProgramRow + 6) + "v-4H" +
         Num(x1) + "v4\"/>\n";
    const std::string number = std::to_string(n);
    const double mid = (x0 + x1) / 2;
    const std::vector<Spot> spots = {{mid, kProgramRow, "program " + number, Anchor::kMiddle},
                                     {mid, kProgramRow, number, Anchor::kMiddle},
                                     {x0, kProgramRow, number, Anchor::kEnd},
                                     {x1, kProgramRow, number, Anchor::kStart}};
    int chosen;
    s += layout.First(spots, kLabelSize, "class=\"programlabel\" font-weight=\"bold\"", chosen);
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
  // Breaks of the format: a red line through the panel and a red triangle
  // under the axis, the first in each column.
  int last_column = -1;
  for (const Fault& f : p.faults) {
    const double t = p.time->At(f.wave);
    if ((int)x(t) == last_column) continue;
    last_column = (int)x(t);
    char at[64];
    snprintf(at, sizeof at, "%.3f", t);
    Append(s, {"<path class=\"fault\" data-time=\"", at, "\" stroke=\"#d00\" stroke-opacity=\"0.6\" d=\"M",
               Num(x(t)), ",", Num(kTimeTop), "V", Num(kTimeBottom), "\"><title>", Escape(f.what),
               " at ", Clock(t), "</title></path>\n"});
    Append(s, {"<path fill=\"#d00\" d=\"M", Num(x(t)), ",", Num(kTimeBottom + 1), "l-5,11h10z\"/>\n"});
  }
  s += "<path stroke=\"#000\" fill=\"none\" d=\"M" + Num(kLeft) + "," + Num(kTimeTop) + "V" +
       Num(kTimeBottom) + "H" + Num(kRight) + "\"/>\n";
  for (int v = 0; v <= kTimeUnits; v += 20)
    s += layout.Fixed(kLeft - 6, y(v) + 4, std::to_string(v), kFontSize, Anchor::kEnd,
                      "class=\"ytick\"");
  const double step = TimeStep(total);
  for (double t = 0; t <= total + 1e-9; t += step) {
    const long sec = std::lround(t);
    char label[32];
    snprintf(label, sizeof label, "%ld:%02ld", sec / 60, sec % 60);
    s += "<path stroke=\"#000\" d=\"M" + Num(x(t)) + "," + Num(kTimeBottom) + "v4\"/>\n";
    s += layout.Fixed(x(t), kTimeBottom + 26, label, kFontSize, Anchor::kMiddle, "class=\"ttick\"");
  }
  s += "</g>\n";
  return s;
}

// The key: a swatch and a word for each colour the picture uses, left to
// right, on as many lines as it takes.
std::string Legend(const Picture& p, Layout& layout) {
  struct Key {
    bool shown;
    const char* swatch;  // a rect's fill and stroke
    const char* words;
  };
  const auto any = [&](auto pred) { return std::any_of(p.blocks.begin(), p.blocks.end(), pred); };
  const Key keys[] = {
      {true, "fill=\"#dbe9f6\"", "the decoder's windows"},
      {!p.figures->peaks.empty(), "fill=\"#c00\"", "peaks (mean \u00b1 standard deviation)"},
      {any([](const Mark& m) { return m.header; }), "fill=\"#f3e08c\"", "header block"},
      {any([](const Mark& m) { return !m.header; }), "fill=\"#b9dcb0\"", "data block"},
      {any([](const Mark& m) { return m.damaged; }),
       "fill=\"#fff\" stroke=\"#d00\" stroke-width=\"1.5\"", "damaged"},
      {!p.recovered.empty(), "fill=\"#4a7fd0\" fill-opacity=\"0.45\"", "taken from the other copy"},
      {!p.other_sections.empty(), "fill=\"url(#hatch)\"", "not in the Kernal's format"},
      {!p.faults.empty(), "fill=\"#d00\"", "a break of the format"},
  };
  std::string s = "<g id=\"legend\">\n";
  double x = kLeft, y = kLegendTop;
  for (const Key& k : keys) {
    if (!k.shown) continue;
    const Box b = TextBox(0, 0, k.words, kFontSize, Anchor::kStart);
    const double w = 14 + (b.x1 - b.x0) + 14;
    if (x + w > kRight) x = kLeft, y += 16;
    s += Rect(x, y - 9, 10, 10, k.swatch);
    s += layout.Fixed(x + 14, y, k.words, kFontSize, Anchor::kStart, "fill=\"#555\"");
    x += w;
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
      " " + std::to_string(kHeight) + "\" font-family=\"sans-serif\" font-size=\"" +
      Num(kFontSize) + "\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  Layout layout;
  std::string title = p.title;
  if (!p.verdict.empty()) title += (title.empty() ? "" : " \u00b7 ") + p.verdict;
  if (!p.cause.empty()) title += " (" + p.cause + ")";
  s += layout.Fixed(kLeft, 24, title, kTitleSize, Anchor::kStart,
                    "id=\"title\" font-weight=\"bold\"", true);
  // The time line first: its labels have fewer places to go than the
  // peaks' figures.
  const std::string timeline = TimeLinePanel(p, layout);
  s += Histogram(*p.figures, layout);
  s += timeline;
  s += Legend(p, layout);
  s += "</svg>\n";
  return s;
}

}  // namespace tapdecode
