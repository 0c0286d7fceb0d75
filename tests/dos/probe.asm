; PROBE [U]
;
; Writes one line to standard output: vector 0Fh, whether IRQ 7 is masked
; at the 8259, the key waiting in the BIOS keyboard buffer, which it takes,
; and the printer port's status register:
; "vector=SSSS:OOOO irq7=masked key=KKKK status=SS" (key=none when there
; is none). With U it first unmasks IRQ 7, so that a program run after it has
; to mask it again itself.

BITS 16
CPU 386
org 100h

start:
        mov     si, 81h
.find:
        lodsb
        cmp     al, 0Dh
        je      .report
        and     al, 0DFh
        cmp     al, 'U'
        jne     .find
        cli
        in      al, 21h
        and     al, 7Fh
        out     21h, al
        sti

.report:
        mov     di, line
        mov     si, text_vector
        call    copy_text
        push    es
        mov     ax, 350Fh
        int     21h
        mov     ax, es
        pop     es
        call    put_hex_word
        mov     al, ':'
        stosb
        mov     ax, bx
        call    put_hex_word

        mov     si, text_irq7
        call    copy_text
        in      al, 21h
        mov     si, text_masked
        test    al, 80h
        jnz     .mask_known
        mov     si, text_unmasked
.mask_known:
        call    copy_text

        mov     si, text_key
        call    copy_text
        mov     ah, 01h
        int     16h
        jz      .no_key
        mov     ah, 00h
        int     16h
        call    put_hex_word
        jmp     .status
.no_key:
        mov     si, text_none
        call    copy_text

.status:
        mov     si, text_status
        call    copy_text
        mov     dx, 379h
        in      al, dx
        mov     ah, al
        call    put_hex_word
        sub     di, 2                   ; two digits: drop the low byte's

.write:
        mov     ax, 0A0Dh
        stosw
        mov     cx, di
        mov     dx, line
        sub     cx, dx
        mov     bx, 1
        mov     ah, 40h
        int     21h
        mov     ax, 4C00h
        int     21h

; Copies the zero-terminated text at SI to DI.
copy_text:
        lodsb
        test    al, al
        jz      .done
        stosb
        jmp     copy_text
.done:
        ret

; AX as four upper-case hexadecimal digits at DI.
put_hex_word:
        mov     cx, 4
.digit:
        rol     ax, 4
        push    ax
        and     al, 0Fh
        add     al, '0'
        cmp     al, '9'
        jbe     .store
        add     al, 'A' - '9' - 1
.store:
        stosb
        pop     ax
        loop    .digit
        ret

text_vector     db 'vector=', 0
text_irq7       db ' irq7=', 0
text_masked     db 'masked', 0
text_unmasked   db 'unmasked', 0
text_key        db ' key=', 0
text_none       db 'none', 0
text_status     db ' status=', 0
line            times 64 db 0
