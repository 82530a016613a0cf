// The block types of a Creative Voice File, with the format's values: the
// one list for the reader, the project's VOC writer and the tests. Every
// block is a type byte and a 24-bit little-endian body length, then the body.
#pragma once

enum VocBlock : unsigned char {
  kVocTerminator = 0,     // no body; ends the file
  kVocSoundData = 1,      // time constant, packing, samples
  kVocSoundContinue = 2,  // samples at the rate of the block before
  kVocSilence = 3,        // length - 1 (16 bits), time constant
  kVocMarker = 4,
  kVocText = 5,
  kVocRepeatStart = 6,
  kVocRepeatEnd = 7,
  kVocExtended = 8,       // time constant (16 bits), packing, mode: for the next sound block
  kVocSoundDataNew = 9,   // rate (32 bits), bits, channels, format (16 bits), reserved, samples
};
