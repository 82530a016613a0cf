/*
 * Turns the model PC's port log into values a test can compare, checks the handshake around
 * writes, and clears the library's globals between tests.
 */
#include "sb_fixture.h"

#include <cstdlib>
#include <iomanip>

using pcmodel::Direction;
using pcmodel::PortAccess;

// GoogleTest calls this for failed comparisons; the value goes through int so that it prints as a
// number, not a character.
void PrintTo(const Io& io, std::ostream* os) {
  *os << (io.direction == Direction::In ? "in " : "out ") << std::hex << std::showbase
      << io.port << (io.direction == Direction::In ? " -> " : " <- ") << int{io.value}
      << std::dec << std::noshowbase;
}

std::vector<Io> Accesses(const std::vector<PortAccess>& log, int poll_port) {
  std::vector<Io> out;
  for (const PortAccess& a : log) {
    // Writes to the polled port stay; the default of -1 equals no 16-bit port, so nothing is
    // dropped.
    if (a.direction == Direction::In && a.port == poll_port) continue;
    out.push_back({a.direction, a.port, a.value});
  }
  return out;
}

std::vector<uint8_t> Written(const std::vector<PortAccess>& log, uint16_t port) {
  std::vector<uint8_t> out;
  for (const PortAccess& a : log)
    if (a.direction == Direction::Out && a.port == port) out.push_back(a.value);
  return out;
}

::testing::AssertionResult FollowsWriteProtocol(const pcmodel::Pc& pc, uint16_t write_port) {
  const std::vector<PortAccess>& log = pc.bus.Log();
  for (size_t i = 0; i < log.size(); ++i) {
    const PortAccess& a = log[i];
    if (a.direction != Direction::Out || a.port != write_port) continue;
    // One read covers one write: of two writes in a row the second fails. A status of 0x7F passes,
    // 0x80 does not.
    if (i == 0 || log[i - 1].direction != Direction::In || log[i - 1].port != write_port ||
        (log[i - 1].value & 0x80))
      return ::testing::AssertionFailure()
             << "access " << i << " writes " << int{a.value} << " without a status read "
             << "showing room just before it";
  }
  if (const pcmodel::Dsp* dsp = pc.card();
      dsp != nullptr && dsp->lost_bytes() != 0)
    return ::testing::AssertionFailure() << "the DSP lost " << dsp->lost_bytes() << " bytes";
  return ::testing::AssertionSuccess();
}

void ResetLibrary() {
  SB_Base = 0;
  P_Read = 0;
  P_Write = 0;
  P_Data = 0;
  SB_Irq = 0;
  SB_Dma = 0;
  SB_sel = 0;
  SB_OldIrq = far_routine{nullptr, 0};
  SB_DMAComplete = 0;
  SB_HighSpeed = false;
  // The environment belongs to the process and would outlive the test that set it.
  unsetenv("BLASTER");
}
