#pragma once
// The process's file descriptors: its limit and how many are still free. Each
// client session costs a few (its socket, the writer's duplicate, its
// thread's wake-up descriptor), and a thread that cannot get its wake-up
// descriptor ends the whole process, so the server checks before it admits.
//
// Thread: any.

namespace Tavro {

// Raises the soft descriptor limit to the hard one. Returns the soft limit in
// force afterwards (-1 when it cannot be read); was receives the one before.
long long raiseDescriptorLimit(long long* was = nullptr);

// Descriptors the process may still open before it reaches its soft limit;
// -1 when it cannot tell (the count itself needs one descriptor, so 0 is
// also what a process at its limit gets).
long long freeDescriptors();

}  // namespace Tavro
