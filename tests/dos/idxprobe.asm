; IDXPROBE FILE MODE FIRST COUNT TICKS READY START
;
; Probes the slots of a name index as a DOS node's search does: lock the
; slot's 65 bytes (INT 21h AX=5C00h), read them, unlock; slot FIRST to
; FIRST + COUNT - 1, and again from FIRST, for TICKS timer ticks (18.2 a
; second). A refused lock (a lock violation) is counted and the probe goes
; on to the next slot at once, where a DOS node's search would wait and try
; again: the count is what the node would have met.
;
; Opens FILE with the DOS open mode MODE, creates the marker READY and waits
; for the marker START (so that the host's searches are going when the
; probes begin). Prints "open E", then "probes N" (slots probed),
; "refused R" (of them, refused), "ticks T" (ticks taken), END.
%include "dos.inc"

SLOT equ 65

main:
        call open_reported
        jc finish
        mov [handle], ax
        mov bx, 2
        call arg_num
        mov [first], eax
        mov bx, 3
        call arg_num
        mov [count], eax
        mov bx, 4
        call arg_num
        mov [limit], eax
        mov bx, 5
        call arg_name
        call touch
        mov bx, 6
        call arg_name
        call wait_for
        jc .late
        call ticks
        mov [start], eax
.round: xor ecx, ecx
.slot:  cmp ecx, [count]
        jae .next_round
        mov eax, [first]
        add eax, ecx
        dec eax                 ; slot n starts at (n - 1) * 65
        mov edx, SLOT
        imul eax, edx
        mov [offset], eax
        mov bx, [handle]
        call dos_lock
        inc dword [probes]
        or ax, ax
        jz .locked
        inc dword [refused]
        jmp .slot_done
.locked:
        mov eax, [offset]
        call dos_seek
        push ecx
        mov cx, SLOT
        mov dx, buffer
        call dos_read
        pop ecx
        mov eax, [offset]
        mov edx, SLOT
        mov bx, [handle]
        call dos_unlock
.slot_done:
        inc ecx
        jmp .slot
.next_round:
        call ticks
        sub eax, [start]
        cmp eax, [limit]
        jb .round
        mov [taken], eax
        mov si, s_probes
        mov eax, [probes]
        call print_kv
        mov si, s_refused
        mov eax, [refused]
        call print_kv
        mov si, s_ticks
        mov eax, [taken]
        call print_kv
        mov bx, [handle]
        call dos_close
        jmp finish
.late:  call print_timeout
        jmp finish

s_probes:  db 'probes', 0
s_refused: db 'refused', 0
s_ticks:   db 'ticks', 0
handle:  dw 0
first:   dd 0
count:   dd 0
limit:   dd 0
start:   dd 0
taken:   dd 0
offset:  dd 0
probes:  dd 0
refused: dd 0
buffer:  times SLOT db 0
