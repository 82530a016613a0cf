// Shared support for the card library's tests: a fresh model of the PC per
// test, the library's variables back at their start values, and readable
// views of the port log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "model/pc.h"
#include "sb.h"

// One port access as a test expects it.
struct Io {
  pcmodel::Direction direction;
  uint16_t port;
  uint8_t value;

  friend bool operator==(const Io&, const Io&) = default;
};

inline Io In(uint16_t port, uint8_t value) { return {pcmodel::Direction::In, port, value}; }
inline Io Out(uint16_t port, uint8_t value) { return {pcmodel::Direction::Out, port, value}; }
void PrintTo(const Io& io, std::ostream* os);

// The log as Io, without the reads of `poll_port` (the DSP's write-buffer
// status, whose polling FollowsWriteProtocol checks on its own).
std::vector<Io> Accesses(const std::vector<pcmodel::PortAccess>& log, int poll_port = -1);
// The bytes written to `port`, in order.
std::vector<uint8_t> Written(const std::vector<pcmodel::PortAccess>& log, uint16_t port);
// Every write to `write_port` comes right after a read of that port whose
// bit 7 was clear, and the DSP lost no byte.
::testing::AssertionResult FollowsWriteProtocol(const pcmodel::Pc& pc, uint16_t write_port);

// Puts every variable of the library back to zero and removes BLASTER.
void ResetLibrary();

class SbTest : public ::testing::Test {
 protected:
  SbTest() { ResetLibrary(); }
  ~SbTest() override { ResetLibrary(); }

  pcmodel::Pc pc;
};
