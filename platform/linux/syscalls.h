#pragma once
// System call numbers newer than some installed headers, defined once.
#include <sys/syscall.h>

// fchmodat2 (Linux 6.6); x86_64 and aarch64 share the number.
#ifndef SYS_fchmodat2
#if defined(__x86_64__) || defined(__aarch64__)
#define SYS_fchmodat2 452
#endif
#endif
