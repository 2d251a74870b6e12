/* The installation package, carried as read-only data (BRIVEX_PACKAGE: its path). */
    .section .rodata
    .balign 16
    .global brivex_installer_payload
    .global brivex_installer_payload_end
brivex_installer_payload:
    .incbin BRIVEX_PACKAGE
brivex_installer_payload_end:
    .byte 0
    .section .note.GNU-stack,"",@progbits
