// Memory running out, on demand, for the unit tests: the test binary's operator new fails
// when armed (alloc_failure.cc). Idle, it is plain malloc.
#ifndef DUVUZO_TESTS_UNIT_ALLOC_FAILURE_H
#define DUVUZO_TESTS_UNIT_ALLOC_FAILURE_H

namespace alloc_failure {
/// While positive, the allocation through operator new that brings it to zero fails, and
/// with `persistent` every one after it too.
extern long countdown;
extern bool persistent;
/// Set once an allocation has been failed; the test clears it.
extern bool injected;
}  // namespace alloc_failure

#endif  // DUVUZO_TESTS_UNIT_ALLOC_FAILURE_H
