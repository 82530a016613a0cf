// The decoder's picture (--plot), read as a reader of the picture would: the
// SVG parsed by an XML parser, each mark found where the axes' own labels
// put its figure, and the whole drawn by a real SVG renderer.
#include <expat.h>

#include <cmath>
#include <cstdio>
#include <map>

#include "tapetest.h"

using namespace tapetest;

namespace {

struct Node {
  std::string name;
  std::map<std::string, std::string> attr;
  std::string text;
  int parent = -1;
};

// The document's elements in order, or an empty list and `error`.
std::vector<Node> ParseXml(const std::string& doc, std::string& error) {
  struct State {
    std::vector<Node> nodes;
    std::vector<int> open;
  } st;
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &st);
  XML_SetElementHandler(
      p,
      [](void* data, const XML_Char* name, const XML_Char** attrs) {
        State& s = *static_cast<State*>(data);
        Node n;
        n.name = name;
        n.parent = s.open.empty() ? -1 : s.open.back();
        for (int i = 0; attrs[i]; i += 2) n.attr[attrs[i]] = attrs[i + 1];
        s.open.push_back((int)s.nodes.size());
        s.nodes.push_back(n);
      },
      [](void* data, const XML_Char*) { static_cast<State*>(data)->open.pop_back(); });
  XML_SetCharacterDataHandler(p, [](void* data, const XML_Char* text, int len) {
    State& s = *static_cast<State*>(data);
    if (!s.open.empty()) s.nodes[s.open.back()].text.append(text, (size_t)len);
  });
  if (XML_Parse(p, doc.data(), (int)doc.size(), 1) == XML_STATUS_ERROR) {
    error = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(p));
    st.nodes.clear();
  }
  XML_ParserFree(p);
  return st.nodes;
}

struct Svg {
  std::vector<Node> nodes;
  std::vector<const Node*> Class(const std::string& c) const {
    std::vector<const Node*> out;
    for (const Node& n : nodes)
      if (n.attr.count("class") && n.attr.at("class") == c) out.push_back(&n);
    return out;
  }
  const Node* Id(const std::string& id) const {
    for (const Node& n : nodes)
      if (n.attr.count("id") && n.attr.at("id") == id) return &n;
    return nullptr;
  }
};

double Attr(const Node& n, const char* name) { return atof(n.attr.at(name).c_str()); }

// The x of a path "Mx,y...".
double PathX(const Node& n) { return atof(n.attr.at("d").c_str() + 1); }

// A linear axis from its labelled ticks: value at x. Checks that the ticks
// lie on one line.
struct Axis {
  double x0 = 0, v0 = 0, per_px = 0;
  double At(double x) const { return v0 + (x - x0) * per_px; }
  double X(double v) const { return x0 + (v - v0) / per_px; }
};
Axis FitAxis(const std::vector<std::pair<double, double>>& ticks) {  // (x, value)
  Axis a;
  EXPECT_GE(ticks.size(), 2u);
  if (ticks.size() < 2) return a;
  a.x0 = ticks.front().first;
  a.v0 = ticks.front().second;
  a.per_px = (ticks.back().second - a.v0) / (ticks.back().first - a.x0);
  for (const auto& [x, v] : ticks) EXPECT_NEAR(a.At(x), v, std::abs(a.per_px) * 0.6) << "tick " << v;
  return a;
}

double ClockLabel(const std::string& s) {  // "m:ss"
  unsigned m = 0, sec = 0;
  EXPECT_EQ(sscanf(s.c_str(), "%u:%u", &m, &sec), 2) << s;
  return m * 60.0 + sec;
}

// Where a wave begins, in seconds (a pause counted as 256 units).
double Seconds(const Bytes& tap, size_t wave) {
  double units = 0;
  for (size_t i = kTapHeader; i < kTapHeader + wave && i < tap.size(); ++i) {
    const unsigned char v = (unsigned char)tap[i];
    units += v ? v : 256;
  }
  return units * 8 / 985248.0;
}

std::string Clock(double s) {
  const long ms = std::lround(s * 1000);
  char b[32];
  snprintf(b, sizeof b, "%ld:%02ld.%03ld", ms / 60000, ms / 1000 % 60, ms % 1000);
  return b;
}

struct Drawn {
  Result run;
  Bytes tap;
  Svg svg;
  Axis units, time;  // the histogram's x axis, the time line's
};

// Converts `voc`, decodes it with --plot, parses the picture and fits its
// axes.
Drawn Draw(const TempDir& dir, const std::string& voc) {
  Drawn d;
  EXPECT_EQ(Sh(dir.path(), Q(kVordaxil) + " " + Q(voc) + " tape.TAP").status, 0);
  d.tap = ReadFile(dir / "tape.TAP");
  d.run = Sh(dir.path(), Q(kDecode) + " --plot tape.svg tape.TAP out.prg");
  EXPECT_NE(d.run.out.find("Drew tape.svg\n"), std::string::npos) << d.run.out;
  std::string error;
  d.svg.nodes = ParseXml(ReadFile(dir / "tape.svg"), error);
  EXPECT_EQ(error, "");
  EXPECT_FALSE(d.svg.nodes.empty());
  if (d.svg.nodes.empty()) return d;
  EXPECT_EQ(d.svg.nodes[0].name, "svg");
  EXPECT_EQ(d.svg.nodes[0].attr["xmlns"], "http://www.w3.org/2000/svg");
  std::vector<std::pair<double, double>> xt, tt;
  for (const Node* n : d.svg.Class("xtick")) xt.push_back({Attr(*n, "x"), atof(n->text.c_str())});
  for (const Node* n : d.svg.Class("ttick")) tt.push_back({Attr(*n, "x"), ClockLabel(n->text)});
  d.units = FitAxis(xt);
  d.time = FitAxis(tt);
  return d;
}

// The peaks drawn, as (units read off the axis under the marker, figure
// written in the picture), in order of length.
std::vector<std::pair<double, double>> Peaks(const Drawn& d) {
  std::vector<std::pair<double, double>> out;
  for (const Node* g : d.svg.Class("peak")) {
    const int gi = (int)(g - d.svg.nodes.data());
    for (const Node& n : d.svg.nodes)
      if (n.parent == gi && n.name == "path") out.push_back({d.units.At(PathX(n)), Attr(*g, "data-units")});
  }
  return out;
}

void ExpectRenders(const TempDir& dir) {
  if (!Have("rsvg-convert")) GTEST_SKIP() << "rsvg-convert (librsvg2-bin) not installed";
  Result r = Sh(dir.path(), "rsvg-convert -o tape.png tape.svg");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "") << "the renderer's complaints";
  const Bytes png = ReadFile(dir / "tape.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), Bytes("\x89PNG\r\n\x1a\n", 8));
  // IHDR: width and height, big-endian.
  auto be = [&](size_t at) {
    return (uint32_t)(unsigned char)png[at] << 24 | (uint32_t)(unsigned char)png[at + 1] << 16 |
           (uint32_t)(unsigned char)png[at + 2] << 8 | (unsigned char)png[at + 3];
  };
  EXPECT_EQ(be(16), 960u);
  EXPECT_EQ(be(20), 600u);
}

}  // namespace

// The bundled demo tape: three peaks at the nominal lengths, the windows
// where the manual page puts them, the four copies where the tape holds
// them, named, and a title with the tape's length and verdict.
TEST(Plot, DemoTapeShowsItsPeaksWindowsAndBlocks) {
  TempDir dir;
  fs::copy_file(kExamples / "demo.voc", dir / "demo.voc");
  Drawn d = Draw(dir, "demo.voc");
  ASSERT_FALSE(d.svg.nodes.empty());
  EXPECT_EQ(d.run.status, 0) << d.run.out;

  const Node* title = d.svg.Id("title");
  ASSERT_NE(title, nullptr);
  const size_t waves = d.tap.size() - kTapHeader;
  EXPECT_EQ(title->text, "tape.TAP \u00b7 " + Clock(Seconds(d.tap, waves)) +
                             " \u00b7 decoded: \"VORDAXIL DEMO\", 112 bytes");

  struct Window {
    const char* name;
    double from, to;  // lengths, the edges halfway between whole units
  };
  const Window windows[] = {{"short", 23.5, 56.5}, {"medium", 56.5, 75.5}, {"long", 75.5, 126.5}};
  const auto rects = d.svg.Class("window");
  ASSERT_EQ(rects.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(windows[i].name);
    EXPECT_EQ(rects[i]->attr.at("data-name"), windows[i].name);
    const double x = Attr(*rects[i], "x"), w = Attr(*rects[i], "width");
    EXPECT_NEAR(d.units.At(x), windows[i].from, 0.1);
    EXPECT_NEAR(d.units.At(x + w), windows[i].to, 0.1);
  }

  const auto peaks = Peaks(d);
  ASSERT_EQ(peaks.size(), 3u) << d.run.out;
  const double nominal[3] = {48, 66, 86};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(nominal[i]);
    EXPECT_NEAR(peaks[i].first, peaks[i].second, 0.2) << "the marker sits at its figure";
    EXPECT_NEAR(peaks[i].second, nominal[i], 3.0);
  }

  // header 1 and 2, then data 1 and 2: where the tape's layout puts them
  // (the converted tape starts a wave earlier than the ideal one: its
  // lead-in and first half-wave make one wave).
  Layout at{112};
  const size_t starts[4] = {at.HeaderFirst(), at.HeaderRepeat(), at.DataFirst(), at.DataRepeat()};
  const char* labels[4] = {"header 1 \"VORDAXIL DEMO\"", "header 2 \"VORDAXIL DEMO\"", "data 1",
                           "data 2"};
  const auto blocks = d.svg.Class("block");
  ASSERT_EQ(blocks.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(labels[i]);
    const double want = Seconds(d.tap, starts[i] - kTapHeader - 1);
    EXPECT_NEAR(Attr(*blocks[i], "data-start"), want, 0.002);
    EXPECT_NEAR(d.time.At(Attr(*blocks[i], "x")), want, 1.5 * d.time.per_px);
    // Its label follows it.
    const Node* label = blocks[i] + 1;
    EXPECT_EQ(label->name, "text");
    EXPECT_EQ(label->text, labels[i]);
  }
  EXPECT_TRUE(d.svg.Class("fault").empty()) << "a clean tape has no breaks";
  ExpectRenders(dir);
}

// An inverted recording: the peaks on the windows' borders that the
// diagnosis reads, and the break where the header's pilot ends, at the
// time the report gives.
TEST(Plot, DamagedTapeShowsTheBorderPeaksAndItsFirstError) {
  TempDir dir;
  WriteFile(dir / "in.prg", RandomPrg(200, 23));
  ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " in.prg --voc tape.voc --invert").status, 0);
  Drawn d = Draw(dir, "tape.voc");
  ASSERT_FALSE(d.svg.nodes.empty());
  EXPECT_EQ(d.run.status, 2) << d.run.out;
  const Node* title = d.svg.Id("title");
  ASSERT_NE(title, nullptr);
  EXPECT_NE(title->text.find(" \u00b7 not decoded (polarity or pairing)"), std::string::npos)
      << title->text;

  bool border[2] = {false, false};
  for (const auto& [drawn, figure] : Peaks(d)) {
    EXPECT_NEAR(drawn, figure, 0.2);
    border[0] = border[0] || std::abs(figure - 57) <= 2;
    border[1] = border[1] || std::abs(figure - 76) <= 2;
  }
  EXPECT_TRUE(border[0] && border[1]) << d.run.out;

  size_t wave = 0;
  const size_t at = d.run.out.find("First error: wave ");
  ASSERT_NE(at, std::string::npos) << d.run.out;
  ASSERT_EQ(sscanf(d.run.out.c_str() + at, "First error: wave %zu", &wave), 1);
  const auto faults = d.svg.Class("fault");
  ASSERT_FALSE(faults.empty());
  const double t = Seconds(d.tap, wave);
  EXPECT_NEAR(Attr(*faults[0], "data-time"), t, 0.001);
  EXPECT_NEAR(d.time.At(PathX(*faults[0])), t, 1.5 * d.time.per_px);
  EXPECT_TRUE(d.svg.Class("block").empty()) << "no block starts on this tape";
  ExpectRenders(dir);
}

// The README's two pictures are what the tool draws now, from the commands
// the README gives.
TEST(Plot, CommittedPicturesAreWhatTheToolDraws) {
  TempDir dir;
  const std::string demo_voc = Q((kExamples / "demo.voc").string());
  const std::string demo_prg = Q((kExamples / "demo.prg").string());
  ASSERT_EQ(Sh(dir.path(), Q(kVordaxil) + " " + demo_voc + " demo.TAP").status, 0);
  ASSERT_EQ(Sh(dir.path(), Q(kDecode) + " --plot demo-tape.svg demo.TAP demo.prg").status, 0);
  ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " " + demo_prg +
                               " --name 'VORDAXIL DEMO' --invert --voc inverted.voc").status,
            0);
  ASSERT_EQ(Sh(dir.path(), Q(kVordaxil) + " inverted.voc inverted.TAP").status, 0);
  ASSERT_EQ(Sh(dir.path(), Q(kDecode) + " --plot inverted-tape.svg inverted.TAP inverted.prg").status,
            2);
  for (const char* name : {"demo-tape.svg", "inverted-tape.svg"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ReadFile(dir / name) == ReadFile(kExamples / name))
        << "examples/" << name << " is stale: remake it with the commands in the README";
  }
}
