// SPDX-License-Identifier: MIT
/* Loaded into the emulated daemon (LD_PRELOAD) to hold back part of its
 * address space: qemu-arm gives a 32-bit guest almost 4 GiB, while a 32-bit
 * ARM kernel with the usual 3G/1G split leaves a process 3 GiB. Holding back
 * TARNLINK_RESERVE_MIB (default 1024) as inaccessible, unbacked mappings
 * makes the measured capacity that of a real 32-bit ARM system. */
#include <stdlib.h>
#include <sys/mman.h>

__attribute__((constructor)) static void HoldBackAddressSpace(void)
{
    const char* text = getenv("TARNLINK_RESERVE_MIB");
    long mib = text != NULL ? strtol(text, NULL, 10) : 1024;
    /* In 16 MiB pieces, so that holes between the program's own mappings
     * are taken as well as one large free range. */
    const size_t piece = (size_t)16 << 20;
    for (long held = 0; held + 16 <= mib; held += 16) {
        if (mmap(NULL, piece, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) == MAP_FAILED)
            break;
    }
}
