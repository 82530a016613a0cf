// The platform seam on a PC without an operating system: the processor's
// port instructions and interrupt flag, the 8259's lines behind the DOS
// vector numbers, and DOS memory blocks from the backend's own allocator,
// each with a data descriptor of its own in the GDT. The program runs flat
// and unpaged, so a pointer is a linear address and a physical one.
#include "platform.h"

#include "machine.h"

extern "C" interrupt_routine baremetal_irq_routines[baremetal::kIrqLines];

namespace {

using namespace baremetal;

// DPMI error codes.
constexpr unsigned kDescriptorUnavailable = 0x8011;
constexpr unsigned kInsufficientMemory = 0x0008;
constexpr unsigned kInvalidSelector = 0x8022;

constexpr unsigned kSelectorIndexShift = 3;  // below: table indicator and privilege level
constexpr uint16_t kSelectorLowBits = 0x7;

// The routine _dos_setvect installed per line, as _dos_getvect gives it back.
far_routine installed[kIrqLines];
bool installed_set[kIrqLines];
// Which segment each block descriptor describes; 0 for a free descriptor.
uint16_t block_segment[kBlockDescriptors];

volatile uint32_t port_accesses;

}  // namespace

uint32_t baremetal::PortAccesses() { return port_accesses; }

int inp(unsigned port) {
  port_accesses = port_accesses + 1;
  uint8_t value;
  asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(static_cast<uint16_t>(port)));
  return value;
}

void outp(unsigned port, int value) {
  port_accesses = port_accesses + 1;
  asm volatile("outb %0, %w1" : : "a"(static_cast<uint8_t>(value)), "Nd"(static_cast<uint16_t>(port)));
}

void _disable() { asm volatile("cli" ::: "memory"); }

void _enable() { asm volatile("sti" ::: "memory"); }

far_routine far_entry(interrupt_routine routine) { return far_routine{routine, kCodeSelector}; }

// Vectors other than the first 8259's lines are not served here: reading
// one gives a null routine, setting one does nothing.
far_routine _dos_getvect(unsigned vector) {
  unsigned line;
  if (!DosVectorLine(vector, &line)) return far_routine{nullptr, 0};
  return installed_set[line] ? installed[line] : DefaultRoutine(line);
}

// Every code selector of the program has base 0, so the routine is entered
// by its offset alone; a null one would be called on the next interrupt, so
// it is refused.
void _dos_setvect(unsigned vector, far_routine routine) {
  unsigned line;
  if (!DosVectorLine(vector, &line) || routine.offset == nullptr) return;
  installed[line] = routine;
  installed_set[line] = true;
  baremetal_irq_routines[line] = routine.offset;  // one aligned store: the entry sees old or new
}

unsigned dpmi_allocate_dos_block(uint16_t paragraphs, uint16_t* segment, uint16_t* selector) {
  unsigned slot = 0;
  while (slot < kBlockDescriptors && block_segment[slot] != 0) ++slot;
  if (slot == kBlockDescriptors) return kDescriptorUnavailable;
  uint16_t seg;
  if (!ConventionalMemory().Allocate(paragraphs, &seg)) return kInsufficientMemory;
  block_segment[slot] = seg;
  const unsigned index = kFirstBlockDescriptor + slot;
  SetDataDescriptor(index, uint32_t{seg} * DosMemory::kParagraph,
                    uint32_t{paragraphs} * DosMemory::kParagraph - 1);
  *segment = seg;
  *selector = static_cast<uint16_t>(index << kSelectorIndexShift);
  return 0;
}

unsigned dpmi_free_dos_block(uint16_t selector) {
  const unsigned index = selector >> kSelectorIndexShift;
  if ((selector & kSelectorLowBits) != 0 || index < kFirstBlockDescriptor ||
      index >= kFirstBlockDescriptor + kBlockDescriptors)
    return kInvalidSelector;
  const unsigned slot = index - kFirstBlockDescriptor;
  if (block_segment[slot] == 0 || !ConventionalMemory().Free(block_segment[slot]))
    return kInvalidSelector;
  block_segment[slot] = 0;
  ClearDescriptor(index);
  return 0;
}

char* flat_pointer(uint32_t linear) { return reinterpret_cast<char*>(linear); }

uint32_t flat_address(const void* pointer) { return reinterpret_cast<uint32_t>(pointer); }
