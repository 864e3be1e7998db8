; DOSCHAT FILE ME PEER COUNT RECEIVED START [NOLOCK]
;
; A DOS node chatting through the rings of WHOSON.DAT (FILE): one 4096-byte
; record per node, record n for node n, each with a 1024-byte ring at byte
; 61 (ChatBuffer), the index of the next character to put at 1089 (Head)
; and of the next to take at 1091 (Tail), both 16-bit; Head equal to Tail
; is an empty ring, and a ring holds at most 1023 characters.
;
; Once the host has created the marker START, the node sends COUNT
; characters into the ring of record PEER, character i being the byte
; (7 * i + 3) mod 256, and takes COUNT characters out of the ring of its own
; record ME. Each change of a ring is a read of the whole record and a write
; of the whole record back, with the record locked from before the read to
; after the write (INT 21h AX=5C00h; a refused lock is tried again on the
; next pass). A pass puts up to 8 characters (as many as the ring has room
; for) and takes every character waiting. With NOLOCK (the word itself) the
; records are not locked, which shows what the lock is for.
;
; The characters taken are written, in the order taken, into the file
; RECEIVED (which the host creates: DOSBox-X with direct file access cannot
; write through the handle of a file it has just created). COUNT is at most
; 8192. After 60 s without any progress the node gives up.
;
; Prints "sent N", "received N", "refused N" (lock violations met), "error E"
; when a DOS call failed, "timeout" when it gave up, then END.
%include "dos.inc"

RECORD_SIZE equ 4096
RING equ 61
HEAD equ 1089
TAIL equ 1091
RING_SIZE equ 1024
BATCH equ 8

main:
        mov bx, 1
        call arg_num
        or eax, eax
        jz bad_args
        dec eax
        shl eax, 12
        mov [mine], eax
        mov bx, 2
        call arg_num
        or eax, eax
        jz bad_args
        dec eax
        shl eax, 12
        mov [peers], eax
        mov bx, 3
        call arg_num
        cmp eax, 8192
        ja bad_args
        mov [count], ax
        mov bx, 6
        mov di, s_nolock
        call arg_is
        sete byte [nolock]

        open_then_wait 42h, 5, .failed, .timeout  ; read/write, deny-none; START
        call ticks
        mov [since], eax

.pass:  mov byte [moved], 0
        mov ax, [sent]
        cmp ax, [count]
        jae .take
        call send
        jc .failed
.take:  mov ax, [received]
        cmp ax, [count]
        jae .check
        call take
        jc .failed
.check: mov ax, [sent]
        cmp ax, [count]
        jb .more
        mov ax, [received]
        cmp ax, [count]
        jae .done
.more:  cmp byte [moved], 0
        je .idle
        call ticks
        mov [since], eax
        jmp .pass
.idle:  call ticks
        sub eax, [since]
        cmp eax, TIMEOUT_TICKS
        jae .timeout
        call idle
        jmp .pass

.failed:
        call print_error
        jmp .done
.timeout:
        call print_timeout
.done:  call save
        movzx eax, word [sent]
        mov si, s_sent
        call print_kv
        movzx eax, word [received]
        mov si, s_received
        call print_kv
        mov eax, [refused]
        mov si, s_refused
        call print_kv
        jmp finish

; lock_record: EAX = record offset -> CF clear when locked (or NOLOCK); CF
; set with AX = 0 for a lock violation (counted), AX = the error otherwise.
lock_record:
        cmp byte [nolock], 0
        jne .ok
        push edx
        mov bx, [handle]
        mov edx, RECORD_SIZE
        call dos_lock
        pop edx
        or ax, ax
        jz .ok
        cmp ax, 21h
        jne .err
        inc dword [refused]
        xor ax, ax
.err:   stc
        ret
.ok:    clc
        ret

unlock_record:
        cmp byte [nolock], 0
        jne .out
        push edx
        mov bx, [handle]
        mov edx, RECORD_SIZE
        call dos_unlock
        pop edx
.out:   ret

; read_record / write_record: EAX = record offset; the record in `record`.
; CF set with AX = the error. BX, CX, DX and DI are changed.
read_record:
        mov di, dos_read
        jmp transfer_record
write_record:
        mov di, dos_write
; transfer_record: the same with DI = dos_read or dos_write.
transfer_record:
        mov bx, [handle]
        call dos_seek
        jc .out
        mov cx, RECORD_SIZE
        mov dx, record
        call di
        jc .out
        cmp ax, RECORD_SIZE
        je .out
        mov ax, 0FFFFh
        stc
.out:   ret

; change_ring: EAX = record offset, SI = a routine that changes the ring
; of `record`: called with BX = Head, DX = Tail (both inside the ring) and
; CX = 0, it gives CX = the characters it moved. Locks the record, reads
; it, changes it, writes it back when a character moved, and unlocks it.
; A refused lock moves nothing and is no error. CF set with AX = the error
; of a failed DOS call, or 0FFFEh for a Head or Tail outside the ring.
change_ring:
        mov [current], eax
        mov [change], si
        call lock_record
        jnc .locked
        or ax, ax
        jz .refused
        stc
        ret
.refused:
        clc
        ret
.locked:
        mov eax, [current]
        call read_record
        jc .fail
        mov bx, [record + HEAD]
        mov dx, [record + TAIL]
        cmp bx, RING_SIZE
        jae .fail_ring
        cmp dx, RING_SIZE
        jae .fail_ring
        xor cx, cx
        call word [change]
        jcxz .unlock
        mov byte [moved], 1
        mov eax, [current]
        call write_record
        jc .fail
.unlock:
        mov eax, [current]
        call unlock_record
        clc
        ret
.fail_ring:
        mov ax, 0FFFEh          ; Head or Tail outside the ring
.fail:  push ax
        mov eax, [current]
        call unlock_record
        pop ax
        stc
        ret

; send: puts up to BATCH characters into the peer's ring.
send:
        mov eax, [peers]
        mov si, put_chars
        jmp change_ring

put_chars:                      ; CX counts the characters put in this pass
.put:   cmp cx, BATCH
        jae .out
        mov ax, [sent]
        cmp ax, [count]
        jae .out
        ; full when Head + 1 (wrapped) is Tail
        mov si, bx
        inc si
        and si, RING_SIZE - 1
        cmp si, dx
        je .out
        mov al, [sent]
        mov ah, 7
        mul ah                  ; AL = 7 * i mod 256
        add al, 3
        mov [record + RING + bx], al
        mov bx, si
        inc word [sent]
        inc cx
        jmp .put
.out:   mov [record + HEAD], bx
        ret

; take: takes every character waiting in this node's ring.
take:
        mov eax, [mine]
        mov si, get_chars
        jmp change_ring

get_chars:
        xchg bx, dx             ; BX = Tail, DX = Head
.get:   cmp bx, dx
        je .out
        mov di, [received]
        cmp di, [count]
        jae .out
        mov al, [record + RING + bx]
        mov [taken + di], al
        inc word [received]
        inc bx
        and bx, RING_SIZE - 1
        inc cx
        jmp .get
.out:   mov [record + TAIL], bx
        ret

; save: writes the characters taken into RECEIVED.
save:
        mov bx, 4
        call arg_name
        mov al, 42h
        call dos_open
        jc .out
        mov bx, ax
        mov cx, [received]
        mov dx, taken
        call dos_write
        call dos_close
.out:   ret

s_nolock: db 'NOLOCK', 0
s_sent: db 'sent', 0
s_received: db 'received', 0
s_refused: db 'refused', 0
nolock: db 0
moved:  db 0
handle: dw 0
count:  dw 0
sent:   dw 0
received: dw 0
mine:   dd 0
peers:  dd 0
refused: dd 0
since:  dd 0
current: dd 0                   ; the record change_ring changes
change: dw 0                    ; and its change
; Beyond the end of the program: the record being changed, then the
; characters taken.
record  equ $
taken   equ record + RECORD_SIZE
