// The platform under the card library: port I/O, the processor's interrupt
// flag, interrupt vectors, DOS memory blocks and the flat memory mapping.
//
// The library is compiled once against these declarations; which backend
// gives them their bodies is decided when the program is linked. The host
// build links the model of the PC (model/); a build for a PC links a backend
// that uses the processor's port instructions and the DOS extender's
// services. A backend provides every declaration below and nothing else is
// asked of it.
#pragma once

#include <cstdint>

// ---- Port I/O --------------------------------------------------------------

// Reads one byte from an x86 I/O port, zero-extended.
int inp(unsigned port);
// Writes the low 8 bits of `value` to an x86 I/O port.
void outp(unsigned port, int value);

// ---- Interrupt flag --------------------------------------------------------

void _disable();  // clear IF: no hardware interrupt is taken until _enable
void _enable();   // set IF

// ---- Interrupt routines and vectors ----------------------------------------

// An interrupt routine as the library writes it: a plain procedure without
// arguments. The backend supplies the entry around it: on the card's
// interrupt it saves every register the routine may touch, the segment
// registers included, loads the program's data segment, calls the routine
// and leaves by an interrupt return. The routine therefore never runs
// nested inside itself: IF stays clear while it runs.
using interrupt_routine = void (*)();

// Far pointer to an interrupt routine: its entry (the offset, 32 bits on the
// target) and the selector of its code segment.
struct far_routine {
  interrupt_routine offset;
  uint16_t selector;

  friend bool operator==(const far_routine&, const far_routine&) = default;
};

// `routine` paired with the program's own code selector, ready for
// _dos_setvect.
far_routine far_entry(interrupt_routine routine);

// Interrupt vectors are numbered as DOS numbers them: lines 0 to 7 of the
// first 8259 arrive at vectors 8 to 15. A backend whose controller is
// programmed to another vector base maps the numbers itself.
far_routine _dos_getvect(unsigned vector);
void _dos_setvect(unsigned vector, far_routine routine);

// ---- DOS memory blocks (DPMI) ----------------------------------------------

// DPMI function 0100h, allocate DOS memory block: `paragraphs` 16-byte
// paragraphs below 1 MiB. Returns 0 and fills the block's real-mode segment
// and its selector, or returns the DPMI error code (the call came back with
// carry set) and leaves both untouched.
unsigned dpmi_allocate_dos_block(uint16_t paragraphs, uint16_t* segment,
                                 uint16_t* selector);

// DPMI function 0101h, free DOS memory block. Returns 0 or the DPMI error code.
unsigned dpmi_free_dos_block(uint16_t selector);

// ---- Flat memory -----------------------------------------------------------

// The extender's flat model maps conventional memory one to one: a linear
// address below 1 MiB is at once the program's pointer and the physical
// address that the DMA controller is given. These two give that mapping in
// both directions; on the target both are plain conversions.
char* flat_pointer(uint32_t linear);
uint32_t flat_address(const void* pointer);
