; LOCKHOLD FILE MODE OFFSET LENGTH READY RELEASE GONE [SECOND]
;
; A DOS node that holds a record lock: opens FILE with the DOS open mode MODE,
; locks [OFFSET, OFFSET + LENGTH) with INT 21h AX=5C00h, creates the marker
; READY, waits until the host creates RELEASE (60 s at most), unlocks,
; creates GONE, closes the file.
;
; With SECOND (the word itself), the program opens FILE a second time after
; locking and closes that handle again before it creates READY, as a door does
; that opens a file twice. Under DOSBox-X, whose locks are the host's classic
; POSIX locks, that close drops the lock taken through the first handle.
;
; Prints "open E", "lock E" (0 or the DOS error), "second E" with SECOND,
; "released 1" or "released 0" (the wait ran out), "unlock E", then END.
; When the open or the lock fails, READY is created all the same, so that
; the host never waits for it in vain, and the program ends.
%include "dos.inc"

main:
        mov bx, 2
        call arg_num
        mov [offset], eax
        mov bx, 3
        call arg_num
        mov [length], eax
        mov bx, 4
        call arg_name
        mov [ready], dx
        mov bx, 5
        call arg_name
        mov [release], dx
        mov bx, 6
        call arg_name
        mov [gone], dx

        call open_reported
        jc .unready
        mov [handle], ax

        mov bx, ax
        mov eax, [offset]
        mov edx, [length]
        call dos_lock
        movzx eax, ax
        mov si, s_lock
        call print_kv
        or eax, eax
        jnz .unready

        mov bx, 7
        mov di, s_second
        call arg_is
        jne .ready
        mov al, 40h             ; read, deny-none
        call open_file_arg
        jc .second_failed
        mov bx, ax
        call dos_close
        xor ax, ax
.second_failed:
        movzx eax, ax
        mov si, s_second_result
        call print_kv

.ready: mov dx, [ready]
        call touch
        mov dx, [release]
        call wait_release
        mov bx, [handle]
        mov eax, [offset]
        mov edx, [length]
        call dos_unlock
        movzx eax, ax
        mov si, s_unlock
        call print_kv
        mov dx, [gone]
        call touch
        mov bx, [handle]
        call dos_close
        jmp finish

.unready:
        mov dx, [ready]
        call touch
        jmp finish

s_lock: db 'lock', 0
s_second: db 'SECOND', 0
s_second_result: db 'second', 0
s_unlock: db 'unlock', 0
handle: dw 0
offset: dd 0
length: dd 0
ready:  dw 0
release: dw 0
gone:   dw 0
