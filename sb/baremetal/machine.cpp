#include "machine.h"

#include <cstdarg>

#include "environment.h"
#include "text.h"

// Read and written by the interrupt entries in entry.S.
extern "C" {
interrupt_routine baremetal_irq_routines[baremetal::kIrqLines];
volatile uint32_t baremetal_irq_counts[baremetal::kIrqLines];
extern const uint32_t baremetal_irq_entries[baremetal::kIrqLines];
extern const uint32_t baremetal_exception_entries[];
void baremetal_stray_entry();
void baremetal_load_gdt(const void* gdtr);
}

namespace baremetal {

namespace {

// ---- Serial port COM1 (8250/16550 UART) ------------------------------------------
constexpr unsigned kCom1 = 0x3F8;
constexpr unsigned kUartData = 0;          // with DLAB: divisor low byte
constexpr unsigned kUartInterruptEnable = 1;  // with DLAB: divisor high byte
constexpr unsigned kUartFifoControl = 2;
constexpr unsigned kUartLineControl = 3;
constexpr unsigned kUartModemControl = 4;
constexpr unsigned kUartLineStatus = 5;
constexpr int kUartDivisorLatch = 0x80;    // line control: DLAB
constexpr int kUart8N1 = 0x03;
constexpr int kUartFifoEnableClear = 0xC7;
constexpr int kUartDtrRts = 0x03;
constexpr int kUartTransmitEmpty = 0x20;   // line status: THR empty
constexpr int kUartTransmitterIdle = 0x40; // line status: THR and shift register empty
constexpr int kUartDivisor115200 = 1;

// ---- Ending the run -------------------------------------------------------------------
constexpr unsigned kQemuDebugExit = 0xF4;
constexpr unsigned kBochsShutdownPort = 0x8900;
constexpr char kBochsShutdown[] = "Shutdown";

// ---- 8259 interrupt controllers ---------------------------------------------------------
constexpr unsigned kPic1Command = 0x20;
constexpr unsigned kPic1Data = 0x21;
constexpr unsigned kPic2Command = 0xA0;
constexpr int kIcw1Init = 0x11;          // edge triggered, cascaded, ICW4 follows
constexpr int kIcw3SlaveOnLine2 = 0x04;
constexpr int kIcw4Mode8086 = 0x01;      // normal end of interrupt
constexpr int kOcw2Eoi = 0x20;           // non-specific end of interrupt
constexpr int kOcw3ReadIsr = 0x0B;       // the next read of the command port gives ISR
constexpr unsigned kBiosSlaveVectorBase = 0x70;
constexpr unsigned kSlaveLines = 8;
constexpr unsigned kTimerLine = 0;

// ---- 8254 timer, channel 0 ---------------------------------------------------------------
constexpr unsigned kPitChannel0 = 0x40;
constexpr unsigned kPitControl = 0x43;
constexpr int kPitChannel0RateGenerator = 0x34;  // channel 0, low then high byte, mode 2
constexpr uint32_t kPitClock = 1193182;
constexpr uint32_t kTicksPerSecond = 1000;
constexpr uint32_t kByteMask = 0xFF;
constexpr unsigned kByteBits = 8;

// ---- Descriptors ------------------------------------------------------------------------------
constexpr unsigned kGdtEntries = kFirstBlockDescriptor + kBlockDescriptors;
constexpr uint64_t kFlatCode = 0x00CF9A000000FFFFull;  // base 0, 4 GiB, 32-bit, execute/read
constexpr uint64_t kFlatData = 0x00CF92000000FFFFull;  // base 0, 4 GiB, 32-bit, read/write
constexpr uint8_t kDataAccess = 0x92;                  // present, ring 0, read/write data
constexpr uint64_t kFlags32Bit = 0x4;                   // D bit set, limit in bytes (G clear)
constexpr unsigned kIdtEntries = 256;
constexpr uint8_t kInterruptGate = 0x8E;               // present, ring 0, 32-bit interrupt gate
constexpr unsigned kExceptionVectors = 20;
// A segment descriptor's fields: limit bits 0-15 and 16-19, base bits 0-23
// and 24-31, the access byte and the flags nibble.
constexpr uint32_t kLimitLowMask = 0xFFFF;
constexpr uint32_t kLimitHighMask = 0xF;
constexpr unsigned kLimitHighShift = 16;
constexpr uint32_t kBaseLowMask = 0xFFFFFF;
constexpr unsigned kBaseHighShift = 24;
constexpr unsigned kDescriptorBaseLow = 16;
constexpr unsigned kDescriptorAccess = 40;
constexpr unsigned kDescriptorLimitHigh = 48;
constexpr unsigned kDescriptorFlags = 52;
constexpr unsigned kDescriptorBaseHigh = 56;
constexpr uint32_t kGateOffsetMask = 0xFFFF;
constexpr unsigned kGateOffsetHighShift = 16;

// ---- Memory the BIOS and the boot loader use -------------------------------------------------
constexpr uint32_t kBiosDataEnd = 0x500;       // interrupt table and BIOS data area
constexpr uint32_t kBdaEbdaSegment = 0x40E;    // BIOS data area: segment of the EBDA
constexpr uint32_t kBdaBaseMemory = 0x413;     // BIOS data area: KiB below the EBDA
constexpr uint32_t kVideoMemory = 0xA0000;
constexpr uint32_t kKiB = 1024;

struct Gdtr {
  uint16_t limit;
  uint32_t base;
} __attribute__((packed));

struct Gate {
  uint16_t offset_low;
  uint16_t selector;
  uint8_t zero;
  uint8_t type;
  uint16_t offset_high;
} __attribute__((packed));

uint64_t gdt[kGdtEntries] __attribute__((aligned(8)));
Gate idt[kIdtEntries] __attribute__((aligned(8)));
Environment environment;
DosMemory conventional;
const MultibootInfo* boot_info = nullptr;

// Image bounds from the linker script.
extern "C" char baremetal_image_start[];
extern "C" char baremetal_image_end[];

// The BIOS data area lies at small addresses that the compiler would take
// for offsets from a null pointer; the empty asm hides where the pointer
// comes from.
uint16_t Read16(uint32_t linear) {
  asm("" : "+r"(linear));
  return *reinterpret_cast<const volatile uint16_t*>(linear);
}

// ---- Console ----------------------------------------------------------------------------------------

void SerialInit() {
  outp(kCom1 + kUartInterruptEnable, 0);
  outp(kCom1 + kUartLineControl, kUartDivisorLatch);
  outp(kCom1 + kUartData, kUartDivisor115200);
  outp(kCom1 + kUartInterruptEnable, 0);
  outp(kCom1 + kUartLineControl, kUart8N1);
  outp(kCom1 + kUartFifoControl, kUartFifoEnableClear);
  outp(kCom1 + kUartModemControl, kUartDtrRts);
}

void PutChar(char c) {
  while (!(inp(kCom1 + kUartLineStatus) & kUartTransmitEmpty)) {
  }
  outp(kCom1 + kUartData, c);
}

void PutNumber(uint32_t value, unsigned base, bool upper, bool negative, int width, bool zero) {
  char digits[12];
  int n = 0;
  do {
    const unsigned d = value % base;
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
    value /= base;
  } while (value != 0);
  int length = n + (negative ? 1 : 0);
  if (negative && zero) PutChar('-');
  for (; length < width; ++length) PutChar(zero ? '0' : ' ');
  if (negative && !zero) PutChar('-');
  while (n > 0) PutChar(digits[--n]);
}

// ---- The 8259s ----------------------------------------------------------------------------------------

bool InService(unsigned line) {
  outp(kPic1Command, kOcw3ReadIsr);
  return inp(kPic1Command) & (1 << line);
}

template <unsigned line>
void Unclaimed() {
  if (InService(line)) outp(kPic1Command, kOcw2Eoi);
}

constexpr interrupt_routine kDefaultRoutines[kIrqLines] = {
    Unclaimed<0>, Unclaimed<1>, Unclaimed<2>, Unclaimed<3>,
    Unclaimed<4>, Unclaimed<5>, Unclaimed<6>, Unclaimed<7>};

volatile uint32_t milliseconds = 0;

// Line 0 keeps time; nothing else is asked of it.
void TimerTick() {
  milliseconds = milliseconds + 1;
  outp(kPic1Command, kOcw2Eoi);
}

// The BIOS leaves the first 8259 at vector 8, on top of the processor's
// exceptions: it is initialised again at kIrqVectorBase with the mask it had.
void RemapFirstPic() {
  const int mask = inp(kPic1Data);
  outp(kPic1Command, kIcw1Init);
  outp(kPic1Data, kIrqVectorBase);
  outp(kPic1Data, kIcw3SlaveOnLine2);
  outp(kPic1Data, kIcw4Mode8086);
  outp(kPic1Data, mask);
}

void StartTimer() {
  const uint32_t divisor = (kPitClock + kTicksPerSecond / 2) / kTicksPerSecond;
  outp(kPitControl, kPitChannel0RateGenerator);
  outp(kPitChannel0, static_cast<int>(divisor & kByteMask));
  outp(kPitChannel0, static_cast<int>(divisor >> kByteBits));
  baremetal_irq_routines[kTimerLine] = TimerTick;
  outp(kPic1Data, inp(kPic1Data) & ~(1 << kTimerLine));
}

// ---- Descriptors ----------------------------------------------------------------------------------------

void SetGate(unsigned vector, uint32_t entry) {
  idt[vector] = Gate{static_cast<uint16_t>(entry & kGateOffsetMask), kCodeSelector, 0,
                     kInterruptGate, static_cast<uint16_t>(entry >> kGateOffsetHighShift)};
}

void LoadDescriptorTables() {
  gdt[0] = 0;
  gdt[kCodeSelector >> 3] = kFlatCode;
  gdt[kDataSelector >> 3] = kFlatData;
  const Gdtr gdtr{sizeof gdt - 1, reinterpret_cast<uint32_t>(gdt)};
  baremetal_load_gdt(&gdtr);

  for (unsigned v = 0; v < kExceptionVectors; ++v) SetGate(v, baremetal_exception_entries[v]);
  for (unsigned line = 0; line < kIrqLines; ++line) {
    SetGate(kIrqVectorBase + line, baremetal_irq_entries[line]);
    baremetal_irq_routines[line] = kDefaultRoutines[line];
  }
  for (unsigned line = 0; line < kSlaveLines; ++line)
    SetGate(kBiosSlaveVectorBase + line, reinterpret_cast<uint32_t>(baremetal_stray_entry));
  const Gdtr idtr{sizeof idt - 1, reinterpret_cast<uint32_t>(idt)};
  asm volatile("lidt %0" : : "m"(idtr));
}

// ---- Boot information ---------------------------------------------------------------------------------

void ReserveString(uint32_t address) {
  if (address != 0)
    conventional.Reserve(address, address + TextLength(reinterpret_cast<const char*>(address)) + 1);
}

// Conventional memory up to the EBDA, less what the BIOS, the boot loader
// and the program keep there.
void SetUpConventionalMemory(const MultibootInfo* info) {
  uint32_t end = (info->flags & kMultibootMemory) ? info->mem_lower * kKiB
                                                  : Read16(kBdaBaseMemory) * kKiB;
  const uint32_t ebda = ExtendedBiosDataArea();
  if (ebda >= kBiosDataEnd && ebda < end) end = ebda;
  if (end > kVideoMemory) end = kVideoMemory;
  conventional.Init(0, end);
  conventional.Reserve(0, kBiosDataEnd);
  conventional.Reserve(reinterpret_cast<uint32_t>(baremetal_image_start),
                       reinterpret_cast<uint32_t>(baremetal_image_end));
  const uint32_t mbi = reinterpret_cast<uint32_t>(info);
  conventional.Reserve(mbi, mbi + sizeof(MultibootInfo));
  if (info->flags & kMultibootCommandLine) ReserveString(info->cmdline);
  if (info->flags & kMultibootModules) {
    conventional.Reserve(info->mods_addr, info->mods_addr + info->mods_count * sizeof(MultibootModule));
    const auto* mods = reinterpret_cast<const MultibootModule*>(info->mods_addr);
    for (uint32_t i = 0; i < info->mods_count; ++i) {
      conventional.Reserve(mods[i].mod_start, mods[i].mod_end);
      ReserveString(mods[i].string);
    }
  }
  if (info->flags & kMultibootMemoryMap)
    conventional.Reserve(info->mmap_addr, info->mmap_addr + info->mmap_length);
  if (info->flags & kMultibootDrives)
    conventional.Reserve(info->drives_addr, info->drives_addr + info->drives_length);
  if (info->flags & kMultibootLoaderName) ReserveString(info->boot_loader_name);
}

struct ExceptionFrame {
  uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
  uint32_t vector, error, eip, cs, eflags;
};

}  // namespace

void Print(const char* text) {
  while (*text != '\0') PutChar(*text++);
}

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  for (const char* f = format; *f != '\0'; ++f) {
    if (*f != '%') {
      PutChar(*f);
      continue;
    }
    ++f;
    const bool zero = *f == '0';
    if (zero) ++f;
    int width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    switch (*f) {
      case 's':
        Print(va_arg(args, const char*));
        break;
      case 'c':
        PutChar(static_cast<char>(va_arg(args, int)));
        break;
      case 'd': {
        const int v = va_arg(args, int);
        PutNumber(v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v), 10, false,
                  v < 0, width, zero);
        break;
      }
      case 'u':
        PutNumber(va_arg(args, unsigned), 10, false, false, width, zero);
        break;
      case 'x':
      case 'X':
        PutNumber(va_arg(args, unsigned), 16, *f == 'X', false, width, zero);
        break;
      case '\0':
        --f;
        break;
      default:
        PutChar(*f);
        break;
    }
  }
  va_end(args);
}

void Exit(int status) {
  // The last character may still be on its way out of the UART; Bochs
  // writes it to its serial file only once it has been sent, and would lose
  // it at the shutdown.
  while (!(inp(kCom1 + kUartLineStatus) & kUartTransmitterIdle)) {
  }
  outp(kQemuDebugExit, status);
  for (const char* c = kBochsShutdown; *c != '\0'; ++c) outp(kBochsShutdownPort, *c);
  for (;;) asm volatile("cli; hlt");
}

uint32_t Milliseconds() { return milliseconds; }

void Idle() { asm volatile("sti; hlt" ::: "memory"); }

void Sleep(uint32_t ms) {
  const uint32_t start = milliseconds;
  while (milliseconds - start < ms) Idle();
}

uint32_t InterruptsTaken(unsigned line) { return line < kIrqLines ? baremetal_irq_counts[line] : 0; }

far_routine DefaultRoutine(unsigned line) {
  return far_routine{line < kIrqLines ? kDefaultRoutines[line] : nullptr, kCodeSelector};
}

bool BootModule(unsigned index, Module* module) {
  if (!(boot_info->flags & kMultibootModules) || index >= boot_info->mods_count) return false;
  const auto* mods = reinterpret_cast<const MultibootModule*>(boot_info->mods_addr);
  module->data = reinterpret_cast<const uint8_t*>(mods[index].mod_start);
  module->size = mods[index].mod_end - mods[index].mod_start;
  return true;
}

const MultibootInfo* BootInfo() { return boot_info; }

const char* GetVariable(const char* name) { return environment.Get(name); }

uint32_t ExtendedBiosDataArea() { return uint32_t{Read16(kBdaEbdaSegment)} * DosMemory::kParagraph; }

DosMemory& ConventionalMemory() { return conventional; }

void SetDataDescriptor(unsigned index, uint32_t base, uint32_t limit) {
  gdt[index] = uint64_t{limit & kLimitLowMask} |
               uint64_t{base & kBaseLowMask} << kDescriptorBaseLow |
               uint64_t{kDataAccess} << kDescriptorAccess |
               uint64_t{(limit >> kLimitHighShift) & kLimitHighMask} << kDescriptorLimitHigh |
               kFlags32Bit << kDescriptorFlags | uint64_t{base >> kBaseHighShift} << kDescriptorBaseHigh;
}

void ClearDescriptor(unsigned index) { gdt[index] = 0; }

}  // namespace baremetal

using namespace baremetal;

extern "C" void baremetal_stray_interrupt() {
  outp(kPic2Command, kOcw2Eoi);
  outp(kPic1Command, kOcw2Eoi);
}

extern "C" [[noreturn]] void baremetal_exception(const ExceptionFrame* frame) {
  Printf("\nprocessor exception %u (error code 0x%X) at 0x%X\n", frame->vector, frame->error,
         frame->eip);
  Exit(kStatusCrashed);
}

// Constructors of the program's static objects, from the linker script.
extern "C" void (*baremetal_init_array_start[])();
extern "C" void (*baremetal_init_array_end[])();

extern "C" void baremetal_start(uint32_t magic, const MultibootInfo* info) {
  SerialInit();
  if (magic != kMultibootBootMagic) {
    Print("not started by a multiboot boot loader\n");
    Exit(kStatusCrashed);
  }
  boot_info = info;
  for (auto* init = baremetal_init_array_start; init != baremetal_init_array_end; ++init) (*init)();
  LoadDescriptorTables();
  RemapFirstPic();
  StartTimer();
  SetUpConventionalMemory(info);
  if ((info->flags & kMultibootCommandLine) &&
      !environment.Parse(reinterpret_cast<const char*>(info->cmdline)))
    Print("the kernel command line holds more variables than the environment keeps\n");
  _enable();
  Exit(main());
}
