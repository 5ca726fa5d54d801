// The built-in network file, carried as read-only data in the program image.
// VALTREAN_NETWORK_FILE is the quoted path of the generated file. ELF objects
// (Linux) get symbol types, sizes and hidden visibility; PE objects (Windows)
// know none of these and keep read-only data in .rdata.
#if defined(__ELF__)
    .section .rodata
#else
    .section .rdata, "dr"
#endif
    .balign 64
    .globl valtrean_embedded_network
#if defined(__ELF__)
    .hidden valtrean_embedded_network
    .type valtrean_embedded_network, %object
#endif
valtrean_embedded_network:
    .incbin VALTREAN_NETWORK_FILE
#if defined(__ELF__)
    .size valtrean_embedded_network, . - valtrean_embedded_network
#endif
    .globl valtrean_embedded_network_end
#if defined(__ELF__)
    .hidden valtrean_embedded_network_end
#endif
valtrean_embedded_network_end:
    .byte 0

#if defined(__ELF__)
    .section .note.GNU-stack, "", %progbits
#endif
