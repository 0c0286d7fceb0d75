; Startup, exit and interrupt entries of the tiny-model .COM build.
;
; The C++ code is 32-bit code (g++ -m16) that runs in real mode in the one
; 64 KB segment that DOS gave the program: CS = DS = ES = SS, the upper half
; of ESP zero, and every call a 32-bit near call that returns with "retl".
; Whatever enters the C++ code from outside (the start, the Ctrl-Break exit
; 23h, the line interrupt) restores those conditions first.

BITS 16
CPU 386

extern __bss_start, __bss_end, __stack_limit
extern dosrt_init               ; C++: argv, constructors; returns argc
extern dosrt_argv               ; char *dosrt_argv[]
extern main
extern exit
extern dosrt_break              ; C++: Ctrl-Break; returns non-zero to go on

ISR_STACK_SIZE equ 4096

section .startup progbits alloc exec nowrite align=1

global _start
_start:
        cld
        ; DOS gives a .COM all the memory it has, up to 64 KB: SP is the top
        ; of what is there. Below it must lie the program and its stack.
        cmp     sp, __stack_limit
        jb      no_memory

        mov     di, __bss_start
        mov     cx, __bss_end
        sub     cx, di
        xor     al, al
        rep stosb

        and     esp, 0xFFFF
        fninit

        call    copy_program_path

        call    dword dosrt_init
        push    dword dosrt_argv
        push    eax
        call    dword main
        push    eax
        call    dword exit      ; never returns

no_memory:
        mov     dx, msg_no_memory
        mov     ah, 09h
        int     21h
        mov     ax, 4C01h
        int     21h

; argv[0]: DOS 3 and later put the program's full path behind the
; environment's strings (which end with an empty one) and a word count.
copy_program_path:
        mov     di, dosrt_argv0
        mov     byte [di], 0
        mov     bx, [002Ch]             ; environment segment, from the PSP
        test    bx, bx
        jz      .done
        push    ds
        mov     ds, bx
        xor     si, si
.next_string:
        cmp     byte [si], 0
        je      .end_of_strings
.skip:
        lodsb
        test    al, al
        jnz     .skip
        cmp     si, 8000h               ; an environment is at most 32 KB
        jb      .next_string
        jmp     .restore
.end_of_strings:
        inc     si
        lodsw
        test    ax, ax
        jz      .restore
        mov     cx, 127
.copy:
        lodsb
        stosb
        test    al, al
        jz      .restore
        loop    .copy
        mov     byte [es:di], 0
.restore:
        pop     ds
.done:
        ret

msg_no_memory db 'Not enough memory', 13, 10, '$'

section .text progbits alloc exec nowrite align=1

; void dosrt_terminate(int status): INT 21h 4Ch.
global dosrt_terminate
dosrt_terminate:
        mov     al, [esp+4]
        mov     ah, 4Ch
        int     21h

; uint32_t dosrt_get_vector(int number): the far pointer, segment in the
; upper half, offset in the lower.
global dosrt_get_vector
dosrt_get_vector:
        push    ebx
        push    es
        mov     al, [esp+10]
        mov     ah, 35h
        int     21h
        mov     ax, es
        shl     eax, 16
        mov     ax, bx
        pop     es
        pop     ebx
        o32 ret

; void dosrt_set_vector(int number, uint32_t vector)
global dosrt_set_vector
dosrt_set_vector:
        push    ds
        mov     al, [esp+6]
        mov     dx, [esp+10]
        mov     ds, [esp+12]
        mov     ah, 25h
        int     21h
        pop     ds
        o32 ret

; Interrupt 23h. DOS calls it on Ctrl-C or Ctrl-Break, on the program's
; stack, during one of its services. dosrt_break returns only when the
; program is to go on; the iret then lets DOS repeat the interrupted call.
global dosrt_break_entry
dosrt_break_entry:
        pushad
        push    ds
        push    es
        mov     ax, cs
        mov     ds, ax
        mov     es, ax
        and     esp, 0xFFFF
        cld
        call    dword dosrt_break
        pop     es
        pop     ds
        popad
        iret

; The line interrupt (IRQ 7, vector 0Fh). It saves every register, points
; DS and ES at the program, moves to a stack of its own and calls the C++
; handler in dosrt_isr_target. The handler itself sends the end of
; interrupt to the 8259, so none is sent here. dosrt_isr_depth is non-zero
; while a handler runs (plat_enable_interrupts leaves the flag to the iret
; then); should the entry be taken again all the same, the inner call
; stays on the stack it finds.
global dosrt_isr_entry
dosrt_isr_entry:
        pushad
        push    ds
        push    es
        push    fs
        push    gs
        mov     ax, cs
        mov     ds, ax
        mov     es, ax
        inc     byte [dosrt_isr_depth]
        cmp     byte [dosrt_isr_depth], 1
        jne     .call
        mov     [isr_saved_ss], ss
        mov     [isr_saved_esp], esp
        mov     ss, ax
        mov     esp, isr_stack + ISR_STACK_SIZE
.call:
        cld
        mov     eax, [dosrt_isr_target]
        test    eax, eax
        jz      .no_handler
        call    eax
        jmp     .back
.no_handler:
        mov     al, 20h                 ; nobody else will acknowledge it
        out     20h, al
.back:
        cli
        dec     byte [dosrt_isr_depth]
        jnz     .restore
        mov     ss, [isr_saved_ss]
        mov     esp, [isr_saved_esp]
.restore:
        pop     gs
        pop     fs
        pop     es
        pop     ds
        popad
        iret

section .data progbits alloc noexec write align=4

global dosrt_isr_target
dosrt_isr_target dd 0

section .bss nobits alloc noexec write align=4

global dosrt_argv0
dosrt_argv0     resb 128
isr_saved_esp   resd 1
isr_saved_ss    resw 1
global dosrt_isr_depth
dosrt_isr_depth resb 1
alignb 4
global dosrt_isr_stack
dosrt_isr_stack:
isr_stack       resb ISR_STACK_SIZE

section .note.GNU-stack noalloc noexec nowrite progbits
