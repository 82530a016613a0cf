// The platform seam's host backend: every operation goes to the model of the PC.
#include "platform.h"

#include "model/pc.h"

using pcmodel::Pc;

int inp(unsigned port) { return Pc::Current().bus.In(static_cast<uint16_t>(port)); }

// Only the low 8 bits of the value reach the bus: 0x1D0 is written as 0xD0.
void outp(unsigned port, int value) {
  Pc::Current().bus.Out(static_cast<uint16_t>(port), static_cast<uint8_t>(value));
}

void _disable() { Pc::Current().cpu.SetInterruptFlag(false); }

void _enable() { Pc::Current().cpu.SetInterruptFlag(true); }

// Pairs the routine with the Cpu's kProgramCode; unlike the other calls here, it needs no Pc in
// place.
far_routine far_entry(interrupt_routine routine) {
  return far_routine{routine, pcmodel::Cpu::kProgramCode};
}

far_routine _dos_getvect(unsigned vector) { return Pc::Current().cpu.GetVector(vector); }

void _dos_setvect(unsigned vector, far_routine routine) {
  Pc::Current().cpu.SetVector(vector, routine);
}

// On failure this returns 8 and leaves both outputs unwritten, so the caller must check the result
// before using them.
unsigned dpmi_allocate_dos_block(uint16_t paragraphs, uint16_t* segment, uint16_t* selector) {
  return Pc::Current().dos.Allocate(paragraphs, segment, selector);
}

unsigned dpmi_free_dos_block(uint16_t selector) { return Pc::Current().dos.Free(selector); }

// Aborts for addresses from 0x100000 up; below that, flat_address undoes the conversion.
char* flat_pointer(uint32_t linear) {
  return reinterpret_cast<char*>(Pc::Current().memory.Pointer(linear));
}

uint32_t flat_address(const void* pointer) { return Pc::Current().memory.Linear(pointer); }
