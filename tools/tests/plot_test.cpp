// The decoder's picture (--plot), read as a reader of the picture would: the
// SVG parsed by an XML parser, each mark found where the axes' own labels
// put its figure, and the whole drawn by a real SVG renderer.
#include <expat.h>

#include <cmath>
#include <cstdio>
#include <map>

#include "tapdecode.h"
#include "tapetest.h"

using namespace tapetest;
namespace td = tapdecode;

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
  EXPECT_EQ(be(20), 640u);
}

// An attribute of the element or of the nearest one around it that has it.
std::string Inherited(const std::vector<Node>& nodes, const Node& n, const char* name,
                      const std::string& fallback) {
  for (const Node* at = &n;; at = &nodes[(size_t)at->parent]) {
    if (at->attr.count(name)) return at->attr.at(name);
    if (at->parent < 0) return fallback;
  }
}

// Characters of UTF-8 text: every byte but the continuation bytes.
size_t Characters(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

struct TextBox {
  const Node* node;
  double x0, y0, x1, y1;
};

// The box each text shown takes: a sans-serif face's characters are on
// average a little over half the font size wide; ascenders reach about
// 0.8 of it above the baseline, descenders 0.2 below.
std::vector<TextBox> TextBoxes(const std::vector<Node>& nodes) {
  std::vector<TextBox> boxes;
  for (const Node& n : nodes) {
    if (n.name != "text" || Inherited(nodes, n, "display", "") == "none") continue;
    const double size = atof(Inherited(nodes, n, "font-size", "16").c_str());
    const std::string anchor = Inherited(nodes, n, "text-anchor", "start");
    const double w = 0.55 * size * (double)Characters(n.text);
    const double x = Attr(n, "x"), y = Attr(n, "y");
    const double x0 = anchor == "middle" ? x - w / 2 : anchor == "end" ? x - w : x;
    boxes.push_back({&n, x0, y - 0.8 * size, x0 + w, y + 0.2 * size});
  }
  return boxes;
}

void ExpectNoTextsOverlap(const std::vector<Node>& nodes) {
  const std::vector<TextBox> boxes = TextBoxes(nodes);
  EXPECT_FALSE(boxes.empty());
  for (size_t i = 0; i < boxes.size(); ++i)
    for (size_t j = i + 1; j < boxes.size(); ++j) {
      const TextBox &a = boxes[i], &b = boxes[j];
      EXPECT_FALSE(a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1)
          << "\"" << a.node->text << "\" at " << a.x0 << "," << a.y0 << " meets \"" << b.node->text
          << "\" at " << b.x0 << "," << b.y0;
    }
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
  ExpectNoTextsOverlap(d.svg.nodes);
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
  ExpectNoTextsOverlap(d.svg.nodes);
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

namespace {

// A tape of five programs, made wave by wave: for each a pilot, two header
// copies, a pilot and two data copies; a section in another format after
// the third.
struct Crowd {
  std::vector<uint8_t> waves;
  std::vector<td::Mark> marks;
  std::vector<td::Span> other, recovered;
  std::vector<td::Fault> faults;

  void Run(size_t n, uint8_t v) { waves.insert(waves.end(), n, v); }
  // A copy of `bytes` bytes with the countdown, the checksum and the end.
  std::pair<size_t, size_t> Copy(size_t bytes) {
    const size_t first = waves.size();
    for (size_t k = 0; k < (bytes + 10) * 10; ++k) {
      waves.push_back(86);
      waves.push_back(k % 3 ? 48 : 66);
    }
    return {first, waves.size()};
  }

  Crowd() {
    Run(2000, 0x30);
    for (int p = 1; p <= 5; ++p) {
      const std::string name = "\"PROGRAM " + std::to_string(p) + "\"";
      Run(3000, 48);
      auto h1 = Copy(192);
      Run(80, 48);
      auto h2 = Copy(192);
      Run(1500, 48);
      auto d1 = Copy(64u << p);
      Run(80, 48);
      auto d2 = Copy(64u << p);
      Run(200, 48);
      // The first program's first header is damaged, and stays a header.
      marks.push_back({h1.first, h1.second, "header 1 " + name, true, p == 1, p});
      marks.push_back({h2.first, h2.second, "header 2 " + name, true, false, p});
      marks.push_back({d1.first, d1.second, "data 1", false, p == 2, p});
      marks.push_back({d2.first, d2.second, "data 2", false, false, p});
      if (p == 2) recovered.push_back({d1.first + 400, d1.first + 480, "taken from copy 2"});
      if (p == 2) faults.push_back({d1.first + 400, "a framing error"});
      if (p == 1) faults.push_back({h1.first + 60, "a framing error"});
      if (p == 3) {
        const size_t at = waves.size();
        for (int k = 0; k < 20000; ++k) waves.push_back(k % 2 ? 26 : 40);
        other.push_back({at, waves.size(), "not in the Kernal's format"});
      }
    }
    // A data block whose header is lost.
    Run(1500, 48);
    auto lone = Copy(100);
    marks.push_back({lone.first, lone.second, "data ?", false, false, 0});
  }
};

}  // namespace

// A crowded picture made by hand: a long tape of five programs, blocks a
// few pixels apart, peaks close together. No two texts overlap; every
// block shows a label that says what it is, damaged or not; every program
// is numbered; the shaded stretches and the breaks are there, the breaks
// drawn through the whole panel; the title says the verdict and the cause.
TEST(Plot, CrowdedTapeKeepsEveryLabelClearAndEveryBlockNamed) {
  Crowd c;
  td::Figures f = td::Measure(c.waves);
  f.peaks.clear();
  for (double units : {26.0, 40.0, 44.0, 47.6, 50.0, 56.4, 57.8, 62.0, 65.5, 66.0, 70.0, 75.8, 86.0})
    f.peaks.push_back({units, 1.2, 5000});
  const td::TimeLine time(c.waves);
  td::Picture p;
  p.title = "side A.TAP \u00b7 " + td::Clock(time.Total());
  p.verdict = "5 programs, 4 read";
  p.cause = "dropouts";
  p.waves = &c.waves;
  p.time = &time;
  p.figures = &f;
  p.blocks = c.marks;
  p.faults = c.faults;
  p.other_sections = c.other;
  p.recovered = c.recovered;
  std::string error;
  Svg svg{ParseXml(td::Svg(p), error)};
  ASSERT_EQ(error, "");
  ASSERT_FALSE(svg.nodes.empty());

  ExpectNoTextsOverlap(svg.nodes);
  const Node* title = svg.Id("title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text, p.title + " \u00b7 5 programs, 4 read (dropouts)");

  const auto blocks = svg.Class("block");
  ASSERT_EQ(blocks.size(), c.marks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    const td::Mark& m = c.marks[i];
    SCOPED_TRACE(m.label);
    EXPECT_EQ(blocks[i]->attr.at("data-damaged"), m.damaged ? "1" : "0");
    EXPECT_EQ(blocks[i]->attr.count("stroke") == 1, m.damaged) << "damage outlined";
    const Node* label = blocks[i] + 1;
    ASSERT_EQ(label->attr.at("class"), "blocklabel");
    EXPECT_EQ(label->attr.count("display"), 0u) << "shown";
    // The label in one of its forms: "header 1 ...", "header 1", "H1".
    const std::string kind = m.header ? "header" : "data";
    const std::string copy = m.label.substr(kind.size() + 1, 1);
    const std::string& shown = label->text;
    EXPECT_TRUE(shown.rfind(kind + " " + copy, 0) == 0 ||
                shown == std::string(m.header ? "H" : "D") + copy)
        << shown;
    EXPECT_EQ(label->attr.count("fill") && label->attr.at("fill") == "#c00", m.damaged) << shown;
    if (m.damaged && shown.size() > 2) {
      EXPECT_NE(shown.find("damaged"), std::string::npos) << shown;
    }
  }

  std::vector<std::string> numbers;
  for (const Node* n : svg.Class("programlabel")) numbers.push_back(n->text);
  ASSERT_EQ(numbers.size(), 5u);
  for (int n = 1; n <= 5; ++n)
    EXPECT_TRUE(numbers[n - 1] == std::to_string(n) || numbers[n - 1] == "program " + std::to_string(n))
        << numbers[n - 1];

  const auto other = svg.Class("other"), recovered = svg.Class("recovered");
  ASSERT_EQ(other.size(), 1u);
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_NEAR(Attr(*other[0], "data-start"), time.At(c.other[0].first), 0.001);
  EXPECT_NEAR(Attr(*recovered[0], "data-end"), time.At(c.recovered[0].end), 0.001);

  // A break is a line through the panel (a red tick of a few pixels under
  // the axis is lost at 960 pixels).
  const auto faults = svg.Class("fault");
  ASSERT_EQ(faults.size(), c.faults.size());
  for (const Node* n : faults) {
    double x = 0, y0 = 0, y1 = 0;
    ASSERT_EQ(sscanf(n->attr.at("d").c_str(), "M%lf,%lfV%lf", &x, &y0, &y1), 3) << n->attr.at("d");
    EXPECT_GE(y1 - y0, 150) << n->attr.at("d");
  }
  // The key names only what the picture shows, and each of those.
  std::string key;
  for (const Node& n : svg.nodes)
    if (n.name == "text" && n.parent >= 0 && svg.nodes[(size_t)n.parent].attr["id"] == "legend")
      key += n.text + "|";
  for (const char* k : {"header block", "data block", "damaged", "taken from the other copy",
                        "not in the Kernal's format", "a break of the format"})
    EXPECT_NE(key.find(k), std::string::npos) << key;

  TempDir dir;
  WriteFile(dir / "tape.svg", td::Svg(p));
  ExpectRenders(dir);
}

// Whatever bytes a file name holds, the picture is XML: markup escaped,
// bytes that are not printable UTF-8 shown as {$XX}, as the header names
// show them, and printable UTF-8 as it is.
TEST(Plot, AnyFileNameGivesAnSvgThatParses) {
  struct Case {
    std::string name;   // of the TAP
    std::string shown;  // in the title
  };
  const Case cases[] = {
      {"R&D.TAP", "R&D.TAP"},
      {"<b>\"it's\" &amp; <i>.TAP", "<b>\"it's\" &amp; <i>.TAP"},
      {"\x1b[31mred.TAP", "{$1B}[31mred.TAP"},
      {"tab\there\x7f.TAP", "tab{$09}here{$7F}.TAP"},
      {"\xff\xfe\xc3(.TAP", "{$FF}{$FE}{$C3}(.TAP"},
      {"caf\xc3\xa9 \xe2\x82\xac.TAP", "caf\xc3\xa9 \xe2\x82\xac.TAP"},
      {"c1\xc2\x85 over\xc0\xaf.TAP", "c1{$C2}{$85} over{$C0}{$AF}.TAP"},
      // UTF-8, but characters that XML does not allow.
      {"no\xef\xbf\xbe\xef\xbf\xbf.TAP", "no{$EF}{$BF}{$BE}{$EF}{$BF}{$BF}.TAP"},
  };
  TempDir dir;
  fs::copy_file(kExamples / "demo.voc", dir / "demo.voc");
  ASSERT_EQ(Sh(dir.path(), Q(kVordaxil) + " demo.voc demo.TAP").status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    fs::copy_file(dir / "demo.TAP", dir / c.name, fs::copy_options::overwrite_existing);
    const RunResult r = kit::Run(kDecode, dir.path(), {"--plot", "tape.svg", c.name, "out.prg"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string error;
    Svg svg{ParseXml(ReadFile(dir / "tape.svg"), error)};
    ASSERT_EQ(error, "");
    const Node* title = svg.Id("title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text.rfind(c.shown + " \u00b7 ", 0), 0u) << title->text;
    ExpectRenders(dir);
  }
  // Every byte, in the title and in a block's label.
  std::string all;
  for (int b = 1; b < 256; ++b) all += (char)b;
  const std::vector<uint8_t> waves(3000, 48);
  const td::TimeLine time(waves);
  const td::Figures f = td::Measure(waves);
  td::Picture p;
  p.title = all;
  p.waves = &waves;
  p.time = &time;
  p.figures = &f;
  p.blocks = {{100, 2000, all, true}};
  p.faults = {{500, all}};
  std::string error;
  EXPECT_FALSE(ParseXml(td::Svg(p), error).empty());
  EXPECT_EQ(error, "");
}

// A header copy whose type byte is lost is still drawn and labelled as a
// header, and as damaged; its twin and the data copies are whole.
TEST(Plot, ADamagedHeaderIsADamagedHeader) {
  TempDir dir;
  WriteFile(dir / "in.prg", RandomPrg(64, 5));
  ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " in.prg --name NAME --tap tape.TAP").status, 0);
  Bytes tap = ReadFile(dir / "tape.TAP");
  const Layout at{64};
  tap[Layout::Byte(at.HeaderFirst(), 0) + 2] = 0;  // a pause inside the file type byte
  WriteFile(dir / "tape.TAP", tap);
  const Result r = Sh(dir.path(), Q(kDecode) + " --plot tape.svg tape.TAP out.prg");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string error;
  Svg svg{ParseXml(ReadFile(dir / "tape.svg"), error)};
  ASSERT_EQ(error, "");
  const auto blocks = svg.Class("block");
  ASSERT_EQ(blocks.size(), 4u);
  const char* kinds[4] = {"header 1", "header 2", "data 1", "data 2"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(kinds[i]);
    const Node* label = blocks[i] + 1;
    EXPECT_EQ(label->text.rfind(kinds[i], 0), 0u) << label->text;
    EXPECT_EQ(blocks[i]->attr.at("fill"), i < 2 ? "#f3e08c" : "#b9dcb0");
    EXPECT_EQ(blocks[i]->attr.at("data-damaged"), i == 0 ? "1" : "0");
  }
  EXPECT_NE((blocks[0] + 1)->text.find("damaged"), std::string::npos) << (blocks[0] + 1)->text;
  // Its error mark names it a header too.
  const auto faults = svg.Class("fault");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ((faults[0] + 1)->text.rfind("a framing error in header 1 \"NAME\"", 0), 0u)
      << (faults[0] + 1)->text;
  ExpectNoTextsOverlap(svg.nodes);
}
