/*
 * Host build of the receiver and ring that the kernel module compiles in.
 * The functions are inline in pinuart_rx.h; building them here as plain C
 * with the kernel's strictness catches a slip before Kbuild does, and gives
 * the host tests a library to link.
 */
#include "pinuart_rx.h"
