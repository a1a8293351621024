// How freed memory goes back to the system.
//
// glibc's malloc serves a block of 128 KiB or more with a mapping of its own, which goes back
// to the system when the block is freed. But the first time such a block is freed, malloc
// raises that threshold to the block's size (up to 32 MiB) and lets each thread's arena keep
// twice as much free memory for itself. A program whose runtime threads take in messages of a
// few MiB (an agent's output lines are up to 4 MiB, read on whichever thread runs the channel)
// then keeps tens of MiB per thread after a burst of them, and `malloc_trim` cannot take it
// back. Fixing the threshold at its default turns that adjustment off: every large block stays
// a mapping of its own and leaves memory as soon as it is freed.
#pragma once

namespace dorv {

// Called once at the start of the process, before threads start.
void keep_large_blocks_unpooled();

}  // namespace dorv
