// The app.cpp of the README's recipes: finds the card on the model of the
// PC and plays one byte on it, through the installed headers and libraries alone.
#include <cstdio>

#include <model/pc.h>
#include <sb.h>

int main() {
  pcmodel::Pc pc;
  pcmodel::Dsp& card = pc.InstallCard({.base = 0x240});

  const uint16_t base = SB_DetectBase();
  if (base != 0x240 || P_Write != 0x24C) {
    printf("card not found: base 0x%X, write port 0x%X\n", base, P_Write);
    return 1;
  }
  SB_Speaker(1);
  SB_PlayByte(0x5A);
  if (card.Output().size() != 1 || card.Output()[0] != 0x5A) {
    printf("the played byte did not reach the card (%zu bytes)\n", card.Output().size());
    return 1;
  }
  printf("card at 0x%X played 0x5A\n", base);
  return 0;
}
