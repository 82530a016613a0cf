/*
 * Builds VOC data in memory as byte strings. The sound and silence builders lay out a body and
 * pass it to Block, which puts type and length in front; Recording joins header, sound blocks and
 * terminator into a whole file, splitting samples that outgrow one block.
 */
#include "vocfile.h"

#include <algorithm>
#include <cmath>

#include "littleendian.h"

namespace vocfile {

namespace {

constexpr char kSignature[] = "Creative Voice File\x1A";
constexpr uint16_t kVersion = 0x010A;                    // 1.10
// ~0x010A is 0xFEF5 in 16 bits; adding 0x1234 and masking the carry gives 0x1129.
constexpr uint16_t kCheck = (~kVersion + 0x1234) & 0xFFFF;
constexpr uint16_t kFirstBlock = 26;
constexpr uint32_t kSoundFields = 2;
// Must equal the bytes Sound9 puts before the samples: 4 + 1 + 1 + 2 + 4.
constexpr uint32_t kSoundNewFields = 12;

}  // namespace

Bytes Header() {
  // Without the literal's closing NUL the signature is 20 bytes, so three words end the header at
  // kFirstBlock.
  Bytes b(kSignature, sizeof kSignature - 1);
  PutLE(b, kFirstBlock, 2);
  PutLE(b, kVersion, 2);
  PutLE(b, kCheck, 2);
  return b;
}

Bytes Block(uint8_t type, const Bytes& body) {
  Bytes b(1, static_cast<char>(type));
  PutLE(b, static_cast<uint32_t>(body.size()) & kMaxBody, 3);
  return b + body;
}

Bytes Sound1(uint8_t time_constant, const Bytes& samples) {
  return Block(kVocSoundData, Bytes{static_cast<char>(time_constant), '\0'} + samples);
}

Bytes Sound2(const Bytes& samples) { return Block(kVocSoundContinue, samples); }

Bytes Sound9(uint32_t rate, const Bytes& samples) {
  Bytes fields;
  PutLE(fields, rate, 4);
  fields += '\x08';      // bits per sample
  fields += '\x01';      // channels
  PutLE(fields, 0, 2);   // format: 8-bit unsigned PCM
  PutLE(fields, 0, 4);   // reserved
  return Block(kVocSoundDataNew, fields + samples);
}

Bytes Silence(uint16_t length, uint8_t time_constant) {
  Bytes body;
  PutLE(body, length, 2);
  body += static_cast<char>(time_constant);
  return Block(kVocSilence, body);
}

Bytes Terminator() { return Bytes(4, '\0'); }

uint8_t TimeConstant(int rate) {
  // 44100 Hz gives 256 - 23 = 233; below about 3.9 kHz the result no longer fits a byte.
  return static_cast<uint8_t>(256 - std::lround(1000000.0 / rate));
}

Bytes Recording(const Bytes& samples, int rate, int type) {
  // A long recording goes on in type 2 blocks, each within the 24-bit limit.
  const uint32_t fields = type == kVocSoundDataNew ? kSoundNewFields : kSoundFields;
  // The fields count towards the body length, so type 1 leaves room for 16777213 samples.
  const size_t first = std::min<size_t>(samples.size(), kMaxBody - fields);
  Bytes b = Header();
  if (type == kVocSoundDataNew)
    b += Sound9(static_cast<uint32_t>(rate), samples.substr(0, first));
  else
    b += Sound1(TimeConstant(rate), samples.substr(0, first));
  // Continuation bodies hold samples alone, so each may fill kMaxBody.
  for (size_t pos = first; pos < samples.size(); pos += kMaxBody)
    b += Sound2(samples.substr(pos, kMaxBody));
  return b + Terminator();
}

}  // namespace vocfile
