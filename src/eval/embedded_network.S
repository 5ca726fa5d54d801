// The built-in network file, carried as read-only data in the program image.
// VALTREAN_NETWORK_FILE is the quoted path of the generated file.
    .section .rodata
    .balign 64
    .globl valtrean_embedded_network
    .hidden valtrean_embedded_network
    .type valtrean_embedded_network, @object
valtrean_embedded_network:
    .incbin VALTREAN_NETWORK_FILE
    .size valtrean_embedded_network, . - valtrean_embedded_network
    .globl valtrean_embedded_network_end
    .hidden valtrean_embedded_network_end
valtrean_embedded_network_end:
    .byte 0

    .section .note.GNU-stack, "", @progbits
