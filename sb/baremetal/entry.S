/* Entry of a bare-metal program: the multiboot header, the first
   instructions after the boot loader, the GDT switch, and the entries of
   the processor's exceptions and of the hardware interrupts. */

#define MULTIBOOT_MAGIC 0x1BADB002
#define MULTIBOOT_PAGE_ALIGN 0x00000001  /* modules on 4 KiB boundaries */
#define MULTIBOOT_MEMORY_INFO 0x00000002 /* mem_lower and mem_upper wanted */
#define MULTIBOOT_FLAGS (MULTIBOOT_PAGE_ALIGN | MULTIBOOT_MEMORY_INFO)

#define CODE_SELECTOR 0x08
#define DATA_SELECTOR 0x10
#define STACK_BYTES 65536
#define IRQ_LINES 8

/* The boot loader looks for this in the first 8 KiB of the file; the
   linker script puts the section first. */
        .section .multiboot, "a"
        .align 4
        .long MULTIBOOT_MAGIC
        .long MULTIBOOT_FLAGS
        .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

        .section .bss
        .align 16
stack_bottom:
        .skip STACK_BYTES
stack_top:

        .section .text
        .globl _start
_start:
        /* The boot loader leaves protected mode with interrupts disabled,
           flat segments of its own and no stack. */
        cli
        cld
        mov $stack_top, %esp
        push %ebx               /* multiboot information */
        push %eax               /* boot loader's magic */
        call baremetal_start
1:      cli
        hlt
        jmp 1b

/* baremetal_load_gdt(const void* gdtr): loads the GDT and reloads every
   segment register with the program's own selectors. */
        .globl baremetal_load_gdt
baremetal_load_gdt:
        mov 4(%esp), %eax
        lgdt (%eax)
        ljmp $CODE_SELECTOR, $2f
2:      mov $DATA_SELECTOR, %ax
        mov %ax, %ds
        mov %ax, %es
        mov %ax, %fs
        mov %ax, %gs
        mov %ax, %ss
        ret

/* One entry per line of the first 8259. It saves every register, the
   segment registers included, loads the program's data segment, counts the
   interrupt, calls the routine installed for the line and leaves by an
   interrupt return. The routine ends the interrupt at the 8259 itself. The
   IDT holds interrupt gates, so IF stays clear while the routine runs. */
        .macro IRQ_ENTRY line
irq_entry\line:
        pushal
        push %ds
        push %es
        push %fs
        push %gs
        mov $DATA_SELECTOR, %ax
        mov %ax, %ds
        mov %ax, %es
        mov %ax, %fs
        mov %ax, %gs
        cld
        incl baremetal_irq_counts + 4 * \line
        call *baremetal_irq_routines + 4 * \line
        pop %gs
        pop %fs
        pop %es
        pop %ds
        popal
        iret
        .endm

        IRQ_ENTRY 0
        IRQ_ENTRY 1
        IRQ_ENTRY 2
        IRQ_ENTRY 3
        IRQ_ENTRY 4
        IRQ_ENTRY 5
        IRQ_ENTRY 6
        IRQ_ENTRY 7

/* Lines of the second 8259, left by the BIOS at its vectors: none of them
   is used, and a request that gets through is ended and counted. */
        .globl baremetal_stray_entry
baremetal_stray_entry:
        pushal
        push %ds
        push %es
        mov $DATA_SELECTOR, %ax
        mov %ax, %ds
        mov %ax, %es
        cld
        call baremetal_stray_interrupt
        pop %es
        pop %ds
        popal
        iret

/* Processor exceptions: a uniform frame (vector, error code or 0, then the
   general registers) for baremetal_exception, which reports and ends the
   run. */
        .macro EXCEPTION_ENTRY vector, pushes_error
exception_entry\vector:
        .if \pushes_error == 0
        pushl $0
        .endif
        pushl $\vector
        pushal
        mov $DATA_SELECTOR, %ax
        mov %ax, %ds
        mov %ax, %es
        cld
        push %esp
        call baremetal_exception
        .endm

        EXCEPTION_ENTRY 0, 0
        EXCEPTION_ENTRY 1, 0
        EXCEPTION_ENTRY 2, 0
        EXCEPTION_ENTRY 3, 0
        EXCEPTION_ENTRY 4, 0
        EXCEPTION_ENTRY 5, 0
        EXCEPTION_ENTRY 6, 0
        EXCEPTION_ENTRY 7, 0
        EXCEPTION_ENTRY 8, 1
        EXCEPTION_ENTRY 9, 0
        EXCEPTION_ENTRY 10, 1
        EXCEPTION_ENTRY 11, 1
        EXCEPTION_ENTRY 12, 1
        EXCEPTION_ENTRY 13, 1
        EXCEPTION_ENTRY 14, 1
        EXCEPTION_ENTRY 15, 0
        EXCEPTION_ENTRY 16, 0
        EXCEPTION_ENTRY 17, 1
        EXCEPTION_ENTRY 18, 0
        EXCEPTION_ENTRY 19, 0

        .section .rodata
        .align 4
        .globl baremetal_irq_entries
baremetal_irq_entries:
        .long irq_entry0, irq_entry1, irq_entry2, irq_entry3
        .long irq_entry4, irq_entry5, irq_entry6, irq_entry7

        .globl baremetal_exception_entries
baremetal_exception_entries:
        .long exception_entry0, exception_entry1, exception_entry2, exception_entry3
        .long exception_entry4, exception_entry5, exception_entry6, exception_entry7
        .long exception_entry8, exception_entry9, exception_entry10, exception_entry11
        .long exception_entry12, exception_entry13, exception_entry14, exception_entry15
        .long exception_entry16, exception_entry17, exception_entry18, exception_entry19

        .section .note.GNU-stack, "", @progbits
