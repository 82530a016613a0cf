/*
 * Keeps two unordered tables of half-open paragraph ranges, reservations and blocks, and searches
 * both afresh for each request instead of keeping a free list. Init comes first, since it empties
 * both tables, and reservations belong before allocations because Reserve does not look at blocks
 * already handed out.
 */
#include "dosmem.h"

namespace baremetal {

namespace {
bool Overlap(uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1) { return a0 < b1 && b0 < a1; }
}  // namespace

void DosMemory::Init(uint32_t begin, uint32_t end) {
  begin_ = (begin + kParagraph - 1) / kParagraph;
  end_ = end / kParagraph;
  if (end_ < begin_) end_ = begin_;
  reserved_count_ = 0;
  block_count_ = 0;
}

bool DosMemory::Reserve(uint32_t begin, uint32_t end) {
  if (end <= begin) return true;
  const uint32_t first = begin / kParagraph;
  // Rounds up by the remainder, as adding 15 first would wrap for an end near 4 GiB; 0x501 gives
  // 0x51.
  const uint32_t last = end / kParagraph + (end % kParagraph != 0 ? 1 : 0);
  if (!Overlap(first, last, begin_, end_)) return true;
  if (reserved_count_ == kMaxReserved) return false;
  reserved_[reserved_count_++] = {first, last};
  return true;
}

bool DosMemory::IsFree(uint32_t begin, uint32_t end) const {
  if (begin < begin_ || end > end_) return false;
  for (int i = 0; i < reserved_count_; ++i)
    if (Overlap(begin, end, reserved_[i].begin, reserved_[i].end)) return false;
  for (int i = 0; i < block_count_; ++i)
    if (Overlap(begin, end, blocks_[i].begin, blocks_[i].end)) return false;
  return true;
}

bool DosMemory::Allocate(uint16_t paragraphs, uint16_t* segment) {
  if (paragraphs == 0 || block_count_ == kMaxBlocks) return false;
  // A lowest free place starts at the arena's start or where something ends.
  uint32_t best = end_;
  auto consider = [&](uint32_t at) {
    if (at < best && IsFree(at, at + paragraphs)) best = at;
  };
  consider(begin_);
  for (int i = 0; i < reserved_count_; ++i) consider(reserved_[i].end);
  for (int i = 0; i < block_count_; ++i) consider(blocks_[i].end);
  // end_ can stand for "no place": a block holds at least one paragraph, so none can start there.
  if (best == end_) return false;
  blocks_[block_count_++] = {best, best + paragraphs};
  *segment = static_cast<uint16_t>(best);
  return true;
}

bool DosMemory::Free(uint16_t segment) {
  for (int i = 0; i < block_count_; ++i) {
    if (blocks_[i].begin != segment) continue;
    // The last entry fills the gap; table order is free, as Allocate tries every entry.
    blocks_[i] = blocks_[--block_count_];
    return true;
  }
  return false;
}

}  // namespace baremetal
