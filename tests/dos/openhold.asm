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
        call open_reported
        jc .refused
        mov [handle], ax
        mov bx, 2
        call arg_name
        call touch
        mov bx, 3
        call arg_name
        call wait_release
        mov bx, [handle]
        call dos_close
        mov bx, 4
        call arg_name
        call touch
        jmp finish

.refused:
        mov bx, 2
        call arg_name
        call touch
        jmp finish

handle: dw 0
