; RUNNER ERRFILE PROGRAM [ARGUMENTS]
;
; Runs PROGRAM (a path with its extension) with ARGUMENTS, its standard
; error going to the new file ERRFILE, and ends with the program's exit
; status. COMMAND.COM redirects standard output but not standard error;
; this sends handle 2 to the file (INT 21h 46h) before the program is
; started. ERRFILE "-" sends standard error where standard output goes.
; Exit status 255 when the file or the program cannot be opened.

BITS 16
CPU 386
org 100h

start:
        mov     sp, stack_top
        ; Give back all memory above this program so that EXEC has some.
        mov     bx, (stack_top - $$ + 100h + 15) / 16
        mov     ah, 4Ah
        int     21h

        ; The tail: ERRFILE, PROGRAM, then the program's own arguments.
        mov     si, 81h
        call    skip_blanks
        mov     [err_name], si
        call    end_word
        call    skip_blanks
        mov     [prog_name], si
        call    end_word
        ; What is left, from the blank before it, becomes the child's tail.
        mov     di, child_tail + 1
        xor     cx, cx
.copy:
        lodsb
        cmp     al, 0Dh
        je      .copied
        test    al, al
        jz      .copied
        cmp     cx, 125
        jae     .copied
        cmp     cx, 0
        jne     .store
        mov     byte [di], ' '
        inc     di
        inc     cx
.store:
        stosb
        inc     cx
        jmp     .copy
.copied:
        mov     byte [di], 0Dh
        mov     [child_tail], cl

        ; Standard error onto ERRFILE, or onto standard output.
        mov     bx, [err_name]
        cmp     word [bx], '-'          ; "-" and its terminating zero
        jne     .create
        mov     bx, 1
        mov     cx, 2
        mov     ah, 46h
        int     21h
        jc      fail
        jmp     exec
.create:
        mov     dx, [err_name]
        xor     cx, cx
        mov     ah, 3Ch
        int     21h
        jc      fail
        mov     bx, ax
        mov     cx, 2
        mov     ah, 46h
        int     21h
        jc      fail
        mov     ah, 3Eh
        int     21h

exec:
        mov     [params + 4], cs
        mov     [params + 8], cs
        mov     [params + 12], cs
        mov     [saved_sp], sp
        mov     dx, [prog_name]
        mov     bx, params
        mov     ax, 4B00h
        int     21h
        cli
        mov     ax, cs
        mov     ss, ax
        mov     sp, [cs:saved_sp]
        sti
        mov     ds, ax
        mov     es, ax
        jc      fail

        mov     ah, 4Dh
        int     21h
        mov     ah, 4Ch
        int     21h

fail:
        mov     ax, 4CFFh
        int     21h

; SI: the first character that is not a blank.
skip_blanks:
        cmp     byte [si], ' '
        je      .next
        cmp     byte [si], 9
        je      .next
        ret
.next:
        inc     si
        jmp     skip_blanks

; Ends the word at SI with a zero; SI then points behind it, or at that
; zero when the word was the last.
end_word:
        mov     al, [si]
        cmp     al, ' '
        je      .end
        cmp     al, 9
        je      .end
        cmp     al, 0Dh
        je      .last
        inc     si
        jmp     end_word
.end:
        mov     byte [si], 0
        inc     si
        ret
.last:
        mov     byte [si], 0
        ret

err_name        dw 0
prog_name       dw 0
saved_sp        dw 0
; Environment (0: a copy of ours), tail, and the two FCBs of the PSP.
params          dw 0, child_tail, 0, 5Ch, 0, 6Ch, 0
child_tail      times 128 db 0

align 2
                times 256 db 0
stack_top:
