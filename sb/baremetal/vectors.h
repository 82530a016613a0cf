// The DOS numbers of the first 8259's interrupt vectors, as the bare-metal
// backend serves them. _dos_getvect and _dos_setvect take DOS's numbers and
// keep one routine per line in tables of kIrqLines entries, so a number that
// is no line must be refused before it indexes them. Needs no PC: the host's
// tests check it.
#pragma once

namespace baremetal {

constexpr unsigned kIrqLines = 8;
constexpr unsigned kDosIrqVectorBase = 8;  // DOS: lines 0 to 7 at vectors 8 to 15

// The line whose interrupt DOS numbers `vector`: true and `*line` set, or
// false and `*line` left alone.
constexpr bool DosVectorLine(unsigned vector, unsigned* line) {
  if (vector < kDosIrqVectorBase || vector >= kDosIrqVectorBase + kIrqLines) return false;
  *line = vector - kDosIrqVectorBase;
  return true;
}

}  // namespace baremetal
