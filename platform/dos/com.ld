/* A tiny-model .COM: one 64 KB segment, loaded at offset 100h behind the
   program segment prefix, with code, constants, data, the zeroed data and
   then the stack, which grows down from the top of the segment. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

/* The least stack the program starts with: the main flow's frames and the
   interrupts that arrive on its stack. */
STACK_MIN = 0x2000;

/* The program segment prefix that DOS builds in front of the program. */
dosrt_psp = 0;

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.startup))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
    }
    .init_array : {
        PROVIDE_HIDDEN(__init_array_start = .);
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array .ctors))
        PROVIDE_HIDDEN(__init_array_end = .);
    }
    .data : {
        *(.data .data.*)
    }
    .bss (NOLOAD) : ALIGN(4) {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    __stack_limit = __bss_end + STACK_MIN;
    ASSERT(__stack_limit <= 0xFFFE, "the program leaves no room for its stack in 64 KB")

    /DISCARD/ : {
        *(.comment) *(.note*) *(.eh_frame*) *(.fini_array*) *(.dtors*)
    }
}
