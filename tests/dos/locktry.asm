; LOCKTRY FILE MODE OFFSET LENGTH [OFFSET LENGTH ...]
;
; Opens FILE with the DOS open mode MODE (INT 21h AH=3Dh: access in bits 0-2,
; sharing mode in bits 4-6) and tries to lock each range with INT 21h
; AX=5C00h, as a DOS node does before it touches a record. A lock that is
; granted is let go at once (AX=5C01h), before the next range is tried.
;
; Prints "open E", then "lock OFFSET LENGTH E" per range: E is 0 or the DOS
; error (33, 21h, is a lock violation); then END.
%include "dos.inc"

main:
        call open_reported
        jc finish
        mov [handle], ax
        mov bx, 2
.range: cmp bx, [argc]
        jae .close
        call arg_num
        mov [offset], eax
        inc bx
        call arg_num
        mov [length], eax
        inc bx
        push bx
        mov bx, [handle]
        mov eax, [offset]
        mov edx, [length]
        call dos_lock
        mov [error], ax
        or ax, ax
        jnz .report
        mov eax, [offset]
        call dos_unlock
.report:
        mov si, s_lock
        call print_str
        mov eax, [offset]
        call print_sp_num
        mov eax, [length]
        call print_sp_num
        mov ax, [error]
        call print_result
        pop bx
        jmp .range
.close: mov bx, [handle]
        call dos_close
        jmp finish

s_lock: db 'lock', 0
handle: dw 0
offset: dd 0
length: dd 0
error:  dw 0
