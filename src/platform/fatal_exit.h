// The one way the engine ends itself after a fatal error.
#pragma once

namespace Brennvik {

// Ends the process with exit status 1, once its message has been written.
// It first lets go of the network copies in shared memory, removing those no
// other engine holds, as an orderly shutdown does: the objects that hold them
// are not destroyed on this way out (no static object is, since other threads
// may still use them; the console streams and the debug log are flushed), and
// a copy left behind would occupy memory until the next engine of the program
// starts. The copies stay mapped,
// so search threads still reading them are unaffected. Safe to call from any
// thread; when several threads fail at once, the first one ends the process.
[[noreturn]] void fatal_exit();

}  // namespace Brennvik
