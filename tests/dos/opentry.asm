; OPENTRY FILE MODE [MODE ...]
;
; Opens FILE once with each DOS open mode in turn (INT 21h AH=3Dh: access in
; bits 0-2, 0 read, 1 write, 2 read/write; sharing mode in bits 4-6, 00h
; compatibility, 10h deny-all, 20h deny-write, 30h deny-read, 40h deny-none),
; closing each handle again before the next open.
;
; Prints "open MODE E" per mode, E being 0 or the DOS error (5 is access
; denied, what DOSBox-X gives for a sharing conflict), then END.
%include "dos.inc"

main:
        mov bx, 1
.next:  cmp bx, [argc]
        jae finish
        call arg_num
        mov [mode], al
        push bx
        xor bx, bx
        call arg_ptr
        mov dx, si
        mov al, [mode]
        call dos_open
        jc .report
        mov bx, ax
        call dos_close
        xor ax, ax
.report:
        mov [error], ax
        mov si, s_open
        call print_str
        call print_space
        movzx eax, byte [mode]
        call print_num
        call print_space
        movzx eax, word [error]
        call print_num
        call print_nl
        pop bx
        inc bx
        jmp .next

s_open: db 'open', 0
mode:   db 0
error:  dw 0
