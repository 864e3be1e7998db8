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
        call open_file_arg
        jc .report
        push bx
        mov bx, ax
        call dos_close
        pop bx
        xor ax, ax
.report:
        push ax
        mov si, s_open
        call print_str
        movzx eax, byte [mode]
        call print_sp_num
        pop ax
        call print_result
        inc bx
        jmp .next

mode:   db 0
