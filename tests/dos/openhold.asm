; OPENHOLD FILE MODE READY RELEASE GONE
;
; A DOS node that keeps a file open in a sharing mode: opens FILE with the
; DOS open mode MODE (see OPENTRY), creates the marker READY, waits until the
; host creates RELEASE (60 s at most), closes the file and creates GONE.
;
; Prints "open E" (0 or the DOS error), "released 1" or "released 0" (the
; wait ran out), then END. A refused open creates READY all the same and
; ends the program.
%include "dos.inc"

main:
        mov bx, 1
        call arg_num
        mov [mode], al
        xor bx, bx
        call arg_ptr
        mov dx, si
        mov al, [mode]
        call dos_open
        jc .refused
        mov [handle], ax
        xor eax, eax
        mov si, s_open
        call print_kv
        mov bx, 2
        call arg_ptr
        mov dx, si
        call touch
        mov bx, 3
        call arg_ptr
        mov dx, si
        call wait_for
        setnc al
        movzx eax, al
        mov si, s_released
        call print_kv
        mov bx, [handle]
        call dos_close
        mov bx, 4
        call arg_ptr
        mov dx, si
        call touch
        jmp finish

.refused:
        movzx eax, ax
        mov si, s_open
        call print_kv
        mov bx, 2
        call arg_ptr
        mov dx, si
        call touch
        jmp finish

s_open: db 'open', 0
s_released: db 'released', 0
mode:   db 0
handle: dw 0
