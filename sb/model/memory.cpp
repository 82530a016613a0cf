/*
 * Holds the first megabyte as one byte array and tracks DOS blocks beside it as bookkeeping:
 * allocating or freeing changes no byte of the array. Address conversions abort outside the array,
 * while physical accesses there are absorbed. The allocator finds room by testing candidate
 * segments against the live blocks, and logs refused calls as well as granted ones.
 */
#include "model/memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace pcmodel {

uint8_t* ConventionalMemory::Pointer(uint32_t linear) {
  if (linear >= kSize) {
    std::fprintf(stderr, "pcmodel: linear address %#x lies above conventional memory\n",
                 static_cast<unsigned>(linear));
    std::abort();
  }
  return bytes_.data() + linear;
}

uint32_t ConventionalMemory::Linear(const void* pointer) const {
  const auto* p = static_cast<const uint8_t*>(pointer);
  const uint8_t* begin = bytes_.data();
  const uint8_t* end = begin + bytes_.size();
  // std::less gives a total order even for pointers into different objects.
  if (std::less<const uint8_t*>()(p, begin) || !std::less<const uint8_t*>()(p, end)) {
    std::fprintf(stderr, "pcmodel: pointer %p is not in the model's conventional memory\n",
                 pointer);
    std::abort();
  }
  return static_cast<uint32_t>(p - begin);
}

uint8_t ConventionalMemory::Read(uint32_t physical) const {
  return physical < kSize ? bytes_[physical] : kUnmapped;
}

void ConventionalMemory::Write(uint32_t physical, uint8_t value) {
  if (physical < kSize) bytes_[physical] = value;
}

void ConventionalMemory::Reset() { std::fill(bytes_.begin(), bytes_.end(), 0); }

bool DosAllocator::Fits(uint32_t segment, uint32_t paragraphs) const {
  // Segments are summed in 32 bits: 0x9000 + 0x8000 gives 0x11000 and is refused, where 16 bits
  // would wrap to 0x1000. A block may end exactly at 0xA000.
  if (segment < kFirstSegment || segment + paragraphs > kEndSegment) return false;
  return std::none_of(blocks_.begin(), blocks_.end(), [&](const Block& b) {
    // The ranges are half-open: a block at 0x1000 of 0x100 paragraphs leaves 0x1100 free for the
    // next.
    return segment < uint32_t{b.segment} + b.paragraphs && b.segment < segment + paragraphs;
  });
}

unsigned DosAllocator::Allocate(uint16_t paragraphs, uint16_t* segment, uint16_t* selector) {
  std::optional<uint32_t> place;
  if (forced_) {
    if (Fits(*forced_, paragraphs)) place = *forced_;
    // The forced place is used up even when the block does not fit there, and there is no fallback
    // to first fit.
    forced_.reset();
  } else {
    // First fit: try the start of free memory and the end of every block.
    std::vector<uint32_t> candidates{kFirstSegment};
    for (const Block& b : blocks_) candidates.push_back(uint32_t{b.segment} + b.paragraphs);
    // Blocks are kept in allocation order, so without sorting a higher gap could win over a lower
    // one.
    std::sort(candidates.begin(), candidates.end());
    for (uint32_t c : candidates) {
      if (Fits(c, paragraphs)) {
        place = c;
        break;
      }
    }
  }
  if (!place || paragraphs == 0) {
    calls_.push_back({kAllocateDosBlock, paragraphs, kInsufficientMemory});
    return kInsufficientMemory;
  }
  const Block block{static_cast<uint16_t>(*place), paragraphs, next_selector_};
  // Freeing does not rewind this: after 0x0100 is given back, the next block gets 0x0108.
  next_selector_ = static_cast<uint16_t>(next_selector_ + kSelectorStep);
  blocks_.push_back(block);
  *segment = block.segment;
  *selector = block.selector;
  calls_.push_back({kAllocateDosBlock, paragraphs, 0});
  return 0;
}

unsigned DosAllocator::Free(uint16_t selector) {
  auto it = std::find_if(blocks_.begin(), blocks_.end(),
                         [&](const Block& b) { return b.selector == selector; });
  if (it == blocks_.end()) {
    calls_.push_back({kFreeDosBlock, selector, kInvalidSelector});
    return kInvalidSelector;
  }
  blocks_.erase(it);
  calls_.push_back({kFreeDosBlock, selector, 0});
  return 0;
}

void DosAllocator::Reset() {
  blocks_.clear();
  calls_.clear();
  forced_.reset();
  next_selector_ = kFirstSelector;
}

}  // namespace pcmodel
