/*
 * Wires the chips to one bus and clock and publishes the machine through a global pointer that the
 * constructor claims and the destructor clears. A card comes later through InstallCard, which
 * replaces an earlier one.
 */
#include "model/pc.h"

#include <cstdio>
#include <cstdlib>

namespace pcmodel {

namespace {

Pc* current = nullptr;

constexpr uint16_t kDmaRegisterPorts = 0x10;  // 0x00 to 0x0F

}  // namespace

Pc::Pc() {
  if (current != nullptr) {
    std::fprintf(stderr, "pcmodel: a second Pc while one exists\n");
    std::abort();
  }
  current = this;
  for (uint16_t port = 0; port < kDmaRegisterPorts; ++port) bus.Map(port, &dma);
  for (uint16_t port : Dma8237::kPagePort) bus.Map(port, &dma);
  bus.Map(Pic8259::kCommandPort, &pic);
  bus.Map(Pic8259::kDataPort, &pic);
  clock.SetAfterStep([this] { cpu.Poll(); });
}

Pc::~Pc() {
  // The clock was given a raw pointer to the card, so it must let go before the card is destroyed.
  if (dsp_) clock.Detach(dsp_.get());
  current = nullptr;
}

Pc& Pc::Current() {
  if (current == nullptr) {
    std::fprintf(stderr, "pcmodel: the library touched the platform with no Pc in place\n");
    std::abort();
  }
  return *current;
}

Dsp& Pc::InstallCard(CardConfig config) {
  if (dsp_) {
    clock.Detach(dsp_.get());
    // Read before the old card is destroyed below; the new base may differ, so config cannot tell
    // which ports to unmap.
    const uint16_t old = dsp_->config().base;
    for (uint16_t offset : {Dsp::kResetPort, Dsp::kReadDataPort, Dsp::kWritePort,
                            Dsp::kReadStatusPort})
      bus.Unmap(static_cast<uint16_t>(old + offset));
  }
  dsp_ = std::make_unique<Dsp>(config, clock, dma, pic);
  for (uint16_t offset :
       {Dsp::kResetPort, Dsp::kReadDataPort, Dsp::kWritePort, Dsp::kReadStatusPort})
    bus.Map(static_cast<uint16_t>(config.base + offset), dsp_.get());
  clock.Attach(dsp_.get());
  return *dsp_;
}

}  // namespace pcmodel
