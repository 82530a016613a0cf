// Conventional memory handed out in paragraphs (16 bytes), the way DOS
// serves DPMI function 0100h: first fit, lowest address first.
//
// The arena is the memory below the video memory that the BIOS reports;
// what lies in it and must stay (the interrupt table and the BIOS data
// area, the extended BIOS data area, the boot loader's information and
// modules, the program and its stack) is reserved before the first
// allocation and never handed out.
#pragma once

#include <cstdint>

namespace baremetal {

class DosMemory {
 public:
  static constexpr int kMaxReserved = 32;
  static constexpr int kMaxBlocks = 16;
  static constexpr uint32_t kParagraph = 16;

  // The arena: linear addresses [begin, end), cut inwards to whole
  // paragraphs. Forgets every reservation and block.
  void Init(uint32_t begin, uint32_t end);

  // Keeps [begin, end) out of every block; widened outwards to whole
  // paragraphs. A range outside the arena costs nothing. False when the
  // table of reservations is full.
  bool Reserve(uint32_t begin, uint32_t end);

  // A block of `paragraphs` at the lowest segment where it fits. False when
  // there is no such place, no room in the table of blocks, or `paragraphs`
  // is 0.
  bool Allocate(uint16_t paragraphs, uint16_t* segment);

  // Gives back the block that starts at `segment`; false if none does.
  bool Free(uint16_t segment);

 private:
  struct Range {
    uint32_t begin;  // paragraphs
    uint32_t end;
  };
  bool IsFree(uint32_t begin, uint32_t end) const;  // in the arena, nothing overlaps

  uint32_t begin_ = 0;
  uint32_t end_ = 0;
  Range reserved_[kMaxReserved] = {};
  int reserved_count_ = 0;
  Range blocks_[kMaxBlocks] = {};
  int block_count_ = 0;
};

}  // namespace baremetal
