// What a multiboot (version 1) boot loader hands the kernel: the magic value
// in EAX and the physical address of this information in EBX.
#pragma once

#include <cstdint>

namespace baremetal {

constexpr uint32_t kMultibootBootMagic = 0x2BADB002;  // in EAX at the entry

// Bits of MultibootInfo::flags: which fields are valid.
constexpr uint32_t kMultibootMemory = 1u << 0;      // mem_lower, mem_upper
constexpr uint32_t kMultibootCommandLine = 1u << 2;
constexpr uint32_t kMultibootModules = 1u << 3;
constexpr uint32_t kMultibootMemoryMap = 1u << 6;
constexpr uint32_t kMultibootDrives = 1u << 7;
constexpr uint32_t kMultibootLoaderName = 1u << 9;

struct MultibootInfo {
  uint32_t flags;
  uint32_t mem_lower;  // KiB of memory from 0
  uint32_t mem_upper;  // KiB of memory from 1 MiB
  uint32_t boot_device;
  uint32_t cmdline;    // physical address of a NUL-terminated string
  uint32_t mods_count;
  uint32_t mods_addr;  // physical address of mods_count MultibootModule
  uint32_t syms[4];
  uint32_t mmap_length;
  uint32_t mmap_addr;
  uint32_t drives_length;
  uint32_t drives_addr;
  uint32_t config_table;
  uint32_t boot_loader_name;
  uint32_t apm_table;
  uint32_t vbe_control_info;
  uint32_t vbe_mode_info;
  uint16_t vbe_mode;
  uint16_t vbe_interface_seg;
  uint16_t vbe_interface_off;
  uint16_t vbe_interface_len;
  uint32_t framebuffer_addr_low;
  uint32_t framebuffer_addr_high;
  uint32_t framebuffer_pitch;
  uint32_t framebuffer_width;
  uint32_t framebuffer_height;
  uint8_t framebuffer_bpp;
  uint8_t framebuffer_type;
  uint8_t color_info[6];
};

// The whole structure is reserved, whichever of its fields are valid.
static_assert(sizeof(MultibootInfo) == 116);

struct MultibootModule {
  uint32_t mod_start;  // first byte
  uint32_t mod_end;    // one past the last byte
  uint32_t string;
  uint32_t reserved;
};

}  // namespace baremetal
