// Conventional memory (the first 1 MiB of physical memory) and the DOS
// memory allocator behind DPMI functions 0100h and 0101h.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace pcmodel {

class ConventionalMemory {
 public:
  static constexpr uint32_t kSize = 0x100000;
  static constexpr uint8_t kUnmapped = 0xFF;  // what a DMA read above 1 MiB sees

  ConventionalMemory() : bytes_(kSize, 0) {}

  // The flat mapping: the program's pointer for a linear address and back.
  // Both stop the run when the address lies outside the model's memory,
  // since no pointer of the host can stand for it.
  uint8_t* Pointer(uint32_t linear);
  uint32_t Linear(const void* pointer) const;

  // Physical accesses, as the DMA controller makes them. Above 1 MiB there
  // is nothing: reads give kUnmapped, writes are lost.
  uint8_t Read(uint32_t physical) const;
  void Write(uint32_t physical, uint8_t value);

  void Reset();

 private:
  std::vector<uint8_t> bytes_;
};

// DOS's memory blocks, allocated in paragraphs from the free conventional
// memory between the program and the video memory at segment 0xA000.
class DosAllocator {
 public:
  static constexpr uint16_t kFirstSegment = 0x1000;  // below it: DOS, drivers, the program
  static constexpr uint16_t kEndSegment = 0xA000;    // video memory begins
  static constexpr uint16_t kFirstSelector = 0x0100;
  static constexpr uint16_t kSelectorStep = 8;

  // DPMI functions and error codes.
  static constexpr unsigned kAllocateDosBlock = 0x0100;
  static constexpr unsigned kFreeDosBlock = 0x0101;
  static constexpr unsigned kInsufficientMemory = 0x0008;
  static constexpr unsigned kInvalidSelector = 0x8022;

  struct Block {
    uint16_t segment;
    uint16_t paragraphs;
    uint16_t selector;
  };

  // One DPMI request as the allocator received it.
  struct Call {
    unsigned function;  // 0x0100 or 0x0101
    uint16_t argument;  // paragraphs asked for, or the selector given back
    unsigned result;    // 0 or the DPMI error code
  };

  // DPMI 0100h: first fit, or at the forced segment if a test set one.
  unsigned Allocate(uint16_t paragraphs, uint16_t* segment, uint16_t* selector);
  // DPMI 0101h.
  unsigned Free(uint16_t selector);

  // The next allocation is placed at `segment`; it fails if that place is
  // not free for the whole block.
  void ForceNextSegment(uint16_t segment) { forced_ = segment; }

  const std::vector<Block>& Blocks() const { return blocks_; }
  const std::vector<Call>& Calls() const { return calls_; }
  void Reset();

 private:
  bool Fits(uint32_t segment, uint32_t paragraphs) const;

  std::vector<Block> blocks_;
  std::vector<Call> calls_;
  std::optional<uint16_t> forced_;
  uint16_t next_selector_ = kFirstSelector;
};

}  // namespace pcmodel
