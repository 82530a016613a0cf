#include "model/bus.h"

#include "model/clock.h"
#include "model/cpu.h"

namespace pcmodel {

namespace {
constexpr size_t kPortCount = 0x10000;
}

PortBus::PortBus(Clock& clock, const Cpu& cpu)
    : clock_(clock), cpu_(cpu), owner_(kPortCount, nullptr) {}

void PortBus::Map(uint16_t port, PortDevice* device) { owner_[port] = device; }

void PortBus::Unmap(uint16_t port) { owner_[port] = nullptr; }

void PortBus::Record(uint16_t port, uint8_t value, Direction direction, bool owned) {
  log_.push_back({port, value, direction, owned, cpu_.InterruptFlag(), cpu_.InInterrupt(),
                  clock_.Now()});
}

// The access is recorded before time moves on, so that whatever an interrupt
// routine does at the end of this cycle appears after it in the log.
uint8_t PortBus::In(uint16_t port) {
  PortDevice* device = owner_[port];
  const uint8_t value = device ? device->In(port) : kUndriven;
  Record(port, value, Direction::In, device != nullptr);
  clock_.Advance(kAccessTicks);
  return value;
}

void PortBus::Out(uint16_t port, uint8_t value) {
  PortDevice* device = owner_[port];
  Record(port, value, Direction::Out, device != nullptr);
  if (device) device->Out(port, value);
  clock_.Advance(kAccessTicks);
}

}  // namespace pcmodel
