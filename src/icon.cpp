// The window icon, linked in from icons/ (VELMORA_ICON_PNG is its path).
#include <cstddef>
#include <cstdint>

#define VELMORA_STR2(x) #x
#define VELMORA_STR(x) VELMORA_STR2(x)

__asm__(".section .rodata\n"
        ".global velmora_icon_png\n"
        "velmora_icon_png:\n"
        ".incbin \"" VELMORA_STR(VELMORA_ICON_PNG) "\"\n"
        ".global velmora_icon_png_end\n"
        "velmora_icon_png_end:\n"
        ".previous\n");
