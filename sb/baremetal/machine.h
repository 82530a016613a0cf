// The emulated or real PC under the bare-metal backend, as far as the
// backend and the programs built on it need it: the serial console, the end
// of the run, a millisecond clock, the interrupt lines of the first 8259,
// the boot loader's modules and the environment.
//
// The entry code (entry.S) calls Start, which sets the machine up and then
// runs the program's main() with interrupts enabled; main's result is the
// status that Exit reports.
#pragma once

#include <cstdint>

#include "dosmem.h"
#include "multiboot.h"
#include "platform.h"
#include "vectors.h"

namespace baremetal {

// Selectors of the flat code and data segments (base 0, limit 4 GiB).
constexpr uint16_t kCodeSelector = 0x08;
constexpr uint16_t kDataSelector = 0x10;
// GDT entries from this one on describe DOS memory blocks (dpmi_*).
constexpr unsigned kFirstBlockDescriptor = 3;
constexpr unsigned kBlockDescriptors = DosMemory::kMaxBlocks;

// Exit statuses of the programs.
constexpr int kStatusDone = 0;      // ran to its end
constexpr int kStatusFailed = 1;    // something the program checks went wrong
constexpr int kStatusNoInput = 2;   // a boot module or variable it needs is missing
constexpr int kStatusCrashed = 3;   // a processor exception

// ---- Console (COM1) ------------------------------------------------------------
void Print(const char* text);
// %s %c %d %u %x %X, with an optional 0 flag and field width.
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Ends the run with `status`: QEMU's isa-debug-exit device at port 0xF4
// ends QEMU with (status << 1) | 1; Bochs ends on the word "Shutdown" at
// port 0x8900. Where neither is present the processor halts.
[[noreturn]] void Exit(int status);

// ---- Time and waiting -------------------------------------------------------------
// Milliseconds since Start, counted by the 8254's channel 0 on line 0.
uint32_t Milliseconds();
// Enables interrupts and halts until the next one. Interrupts are taken only
// after the halt has begun, so a caller that found its condition unmet with
// interrupts disabled cannot miss the interrupt that would meet it.
void Idle();
// Waits `ms` milliseconds, halted between timer interrupts.
void Sleep(uint32_t ms);

// ---- Interrupt lines of the first 8259 ----------------------------------------------
constexpr unsigned kIrqVectorBase = 0x20;  // where lines 0 to 7 arrive in the IDT
// How often the entry of `line` has run, whatever routine it called.
uint32_t InterruptsTaken(unsigned line);
// How many inp and outp calls the program has made, whoever made them. With
// interrupts disabled around a call, the difference is that call's own.
uint32_t PortAccesses();
// The routine each line called before any _dos_setvect: it ends the
// interrupt at the 8259 if the line is in service there, and does nothing
// for a spurious request.
far_routine DefaultRoutine(unsigned line);

// ---- Boot information -----------------------------------------------------------------
struct Module {
  const uint8_t* data;
  uint32_t size;
};
// The boot loader's module number `index` (QEMU's -initrd gives module 0).
bool BootModule(unsigned index, Module* module);
// What the boot loader handed over.
const MultibootInfo* BootInfo();
// The program's environment (environment.h), for getenv.
const char* GetVariable(const char* name);
// Linear address of the extended BIOS data area, as the BIOS data area
// gives it.
uint32_t ExtendedBiosDataArea();
// Conventional memory for DPMI 0100h, with everything in use reserved.
DosMemory& ConventionalMemory();
// Writes the GDT entry `index` as a writable data segment, or clears it.
void SetDataDescriptor(unsigned index, uint32_t base, uint32_t limit);
void ClearDescriptor(unsigned index);

}  // namespace baremetal

// Called by the entry code with what the boot loader left in EAX and EBX.
extern "C" [[noreturn]] void baremetal_start(uint32_t magic, const baremetal::MultibootInfo* info);

// The program, run by baremetal_start.
int main();
