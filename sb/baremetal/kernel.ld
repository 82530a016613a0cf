/* A bare-metal program loaded at 1 MiB by a multiboot boot loader. The
   multiboot header comes first, well within the first 8 KiB of the file. */
ENTRY(_start)

SECTIONS
{
  . = 0x100000;
  baremetal_image_start = .;

  .text : ALIGN(4096)
  {
    KEEP(*(.multiboot))
    *(.text .text.*)
  }

  .rodata : ALIGN(4096)
  {
    *(.rodata .rodata.*)
    . = ALIGN(4);
    baremetal_init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) .init_array))
    baremetal_init_array_end = .;
  }

  .data : ALIGN(4096)
  {
    *(.data .data.*)
  }

  .bss : ALIGN(4096)
  {
    *(.bss .bss.*)
    *(COMMON)
  }

  baremetal_image_end = .;

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
