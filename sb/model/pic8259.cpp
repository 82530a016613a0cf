#include "model/pic8259.h"

namespace pcmodel {

namespace {
constexpr int kLines = 8;
constexpr int kSpuriousLine = 7;
// Command port bits 4 and 3 mark ICW1 and OCW3; both clear make an OCW2.
constexpr uint8_t kNotOcw2 = 0x18;
uint8_t Bit(int line) { return static_cast<uint8_t>(1u << line); }
}  // namespace

void Pic8259::Reset() {
  irr_ = 0;
  isr_ = 0;
  lines_ = 0;
  imr_ = kBiosMask;
}

void Pic8259::SetLine(int line, bool level) {
  if (line < 0 || line >= kLines) return;
  const bool was = lines_ & Bit(line);
  if (level && !was) irr_ |= Bit(line);
  if (level)
    lines_ |= Bit(line);
  else
    lines_ &= static_cast<uint8_t>(~Bit(line));
}

int Pic8259::HighestRequest() const {
  for (int line = 0; line < kLines; ++line) {
    if (isr_ & Bit(line)) return -1;  // this or a higher priority is being served
    if ((irr_ & ~imr_) & Bit(line)) return line;
  }
  return -1;
}

bool Pic8259::HasRequest() const { return HighestRequest() >= 0; }

uint8_t Pic8259::Acknowledge() {
  const int line = HighestRequest();
  // With nothing left to pass on the 8259 answers as for its lowest line.
  if (line < 0) return static_cast<uint8_t>(kBiosVectorBase + kSpuriousLine);
  irr_ &= static_cast<uint8_t>(~Bit(line));
  isr_ |= Bit(line);
  return static_cast<uint8_t>(kBiosVectorBase + line);
}

uint8_t Pic8259::In(uint16_t port) { return port == kDataPort ? imr_ : irr_; }

void Pic8259::Out(uint16_t port, uint8_t value) {
  if (port == kDataPort) {
    imr_ = value;
    return;
  }
  if ((value & kNotOcw2) || !(value & kOcw2Eoi)) return;
  if (value & kOcw2Specific) {
    isr_ &= static_cast<uint8_t>(~Bit(value & kOcw2Level));
    return;
  }
  // Non-specific: the highest priority line in service is done.
  for (int line = 0; line < kLines; ++line) {
    if (isr_ & Bit(line)) {
      isr_ &= static_cast<uint8_t>(~Bit(line));
      return;
    }
  }
}

}  // namespace pcmodel
