// The I/O port bus: routes every port access to the chip that owns the port
// and records it. A port nobody owns reads 0xFF, as an undriven ISA bus does;
// the access is recorded like any other and is not an error.
#pragma once

#include <cstdint>
#include <vector>

namespace pcmodel {

class Clock;
class Cpu;

enum class Direction { In, Out };

struct PortAccess {
  uint16_t port;
  uint8_t value;          // the byte read or written
  Direction direction;
  bool owned;             // some chip answers at this port
  bool interrupts_enabled;  // the processor's IF at the access
  bool in_interrupt;      // made by an interrupt routine
  uint64_t time;          // model time of the access
};

// A chip's side of the bus.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint8_t In(uint16_t port) = 0;
  virtual void Out(uint16_t port, uint8_t value) = 0;
};

class PortBus {
 public:
  static constexpr uint8_t kUndriven = 0xFF;
  static constexpr uint64_t kAccessTicks = 1;  // an ISA I/O cycle, about a microsecond

  PortBus(Clock& clock, const Cpu& cpu);

  void Map(uint16_t port, PortDevice* device);
  void Unmap(uint16_t port);

  uint8_t In(uint16_t port);
  void Out(uint16_t port, uint8_t value);

  const std::vector<PortAccess>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }

 private:
  void Record(uint16_t port, uint8_t value, Direction direction, bool owned);

  Clock& clock_;
  const Cpu& cpu_;
  std::vector<PortDevice*> owner_;  // indexed by port
  std::vector<PortAccess> log_;
};

}  // namespace pcmodel
