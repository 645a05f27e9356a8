#pragma once
// How the process's allocator treats large blocks (video frames and the like).

namespace vorlune {

// Blocks of 256 KiB and more are mapped on their own and unmapped when freed, and free memory at
// the top of an allocator arena above 1 MiB goes back to the system. Called once, first thing in
// main, before any thread starts.
void return_large_blocks_to_system();

// Gives the free memory of every arena back to the system, in whole pages. For a thread that ends
// after making and freeing much (a capture thread at a source switch): the next thread may get
// another arena, and this one's free memory would otherwise wait for a thread that gets it again.
void release_free_memory();

}  // namespace vorlune
