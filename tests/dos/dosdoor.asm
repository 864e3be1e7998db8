; DOSDOOR FILE SIZE RECORD FIELD ROUNDS START DONE [NOLOCK]
;
; A DOS door that counts: ROUNDS times it locks record RECORD (SIZE bytes,
; at most 4096; the first record is 1) of FILE with INT 21h AX=5C00h, reads
; it, adds 1 to the 16-bit counter at byte FIELD of the record, writes the
; record back and unlocks it, the way a board's DOS programs update a user
; record. A lock violation (error 21h) is retried at once, and after every
; 64 refusals in a row the program waits for the next timer tick; a record
; refused for 60 s ends the loop.
;
; The file is opened read/write, deny-none (mode 42h). The loop starts once
; the host has created the marker START; the marker DONE is created after
; the last round. With NOLOCK (the word itself) the record is not locked,
; which shows what the lock is for.
;
; Prints "rounds N" (rounds done), "retries N" (lock violations met),
; "error E" when a DOS call failed (the loop ends there), then END.
%include "dos.inc"

main:
        mov bx, 1
        call arg_num
        cmp eax, 4096
        ja bad_args
        or eax, eax
        jz bad_args
        mov [size], ax
        mov bx, 2
        call arg_num
        or eax, eax
        jz bad_args
        dec eax
        movzx ecx, word [size]
        mul ecx
        mov [offset], eax
        mov bx, 3
        call arg_num
        add eax, 2
        cmp ax, [size]
        ja bad_args
        sub eax, 2
        mov [field], ax
        mov bx, 4
        call arg_num
        mov [rounds], eax
        mov bx, 7
        mov di, s_nolock
        call arg_is
        sete byte [nolock]

        open_then_wait 42h, 5, .failed, .timeout  ; START

.round: mov eax, [done]
        cmp eax, [rounds]
        jae .finished
        cmp byte [nolock], 0
        jne .locked
        call ticks
        mov [since], eax
        xor cx, cx              ; refusals in a row
.lock:  mov bx, [handle]
        mov eax, [offset]
        movzx edx, word [size]
        call dos_lock
        or ax, ax
        jz .locked
        cmp ax, 21h
        jne .failed
        inc dword [retries]
        inc cx
        test cx, 63
        jnz .lock
        call ticks
        sub eax, [since]
        cmp eax, TIMEOUT_TICKS
        jae .timeout
        call idle
        jmp .lock

.locked:
        mov bx, [handle]
        mov eax, [offset]
        call dos_seek
        jc .failed
        mov cx, [size]
        mov dx, buffer
        call dos_read
        jc .failed
        cmp ax, [size]
        jne .short
        mov si, buffer
        add si, [field]
        inc word [si]
        mov eax, [offset]
        call dos_seek
        jc .failed
        mov cx, [size]
        mov dx, buffer
        call dos_write
        jc .failed
        cmp ax, [size]
        jne .short
        cmp byte [nolock], 0
        jne .next
        mov eax, [offset]
        movzx edx, word [size]
        call dos_unlock
        or ax, ax
        jnz .failed
.next:  inc dword [done]
        jmp .round

.short: mov ax, 0FFFFh          ; a record moved only in part
.failed:
        call print_error
        jmp .finished
.timeout:
        call print_timeout
.finished:
        mov bx, 6
        call arg_name
        call touch
        mov eax, [done]
        mov si, s_rounds
        call print_kv
        mov eax, [retries]
        mov si, s_retries
        call print_kv
        jmp finish

s_nolock: db 'NOLOCK', 0
s_rounds: db 'rounds', 0
s_retries: db 'retries', 0
nolock: db 0
handle: dw 0
size:   dw 0
field:  dw 0
offset: dd 0
rounds: dd 0
done:   dd 0
retries: dd 0
since:  dd 0
buffer:                         ; SIZE bytes, beyond the end of the program
