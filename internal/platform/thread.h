// Scheduling hints for the threads that move packets.
#pragma once

namespace tarnvex::platform {

// Asks the scheduler to run the calling thread soon after it wakes, in short
// turns, without a larger share of the CPU: a thread that carries packets
// adds every wait for a CPU to the round trip of the packets it holds, and
// on a busy machine a thread with the default turn waits behind the whole
// turn of whatever runs. Only a thread of the normal class is changed, and
// its nice value is kept. Kernels without per-thread turns ignore the
// request; a refusal leaves the thread as it was.
void PreferShortTurns();

}  // namespace tarnvex::platform
