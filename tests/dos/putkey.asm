; PUTKEY KKKK
;
; Puts the key KKKK (scan code and character, four hexadecimal digits)
; into the BIOS keyboard buffer (INT 16h 05h), as if it had been typed.
; Exit status 1 when the buffer is full or the argument is not a key.

BITS 16
CPU 386
org 100h

start:
        mov     si, 81h
.blank:
        lodsb
        cmp     al, ' '
        je      .blank
        dec     si
        xor     cx, cx
        mov     bl, 4
.digit:
        lodsb
        sub     al, '0'
        cmp     al, 9
        jbe     .value
        and     al, 0DFh                ; 'a'-'0' -> 'A'-'0'
        sub     al, 'A' - '0' - 10
        cmp     al, 10
        jb      fail
        cmp     al, 15
        ja      fail
.value:
        shl     cx, 4
        or      cl, al
        dec     bl
        jnz     .digit

        mov     ah, 05h
        int     16h
        test    al, al
        jnz     fail
        mov     ax, 4C00h
        int     21h
fail:
        mov     ax, 4C01h
        int     21h
