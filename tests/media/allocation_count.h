// Counts the allocations of the test's thread while `counting` is set: with
// the sanitizers through their allocation hooks, otherwise by replacing the
// global operator new. Include it from one source file of a test program
// only (it defines the program's operator new) and call
// InstallAllocationCount() before counting.
#pragma once

#include <pthread.h>

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOCATIONS_BY_HOOK 1
// The sanitizer runtime's hooks (its header is not always installed).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
#endif

namespace {

bool counting = false;
unsigned long counted = 0;
// Only this thread is counted: the sanitizer's own threads allocate too.
pthread_t countedThread = pthread_self();

inline void count_allocation()
{
    if (counting && pthread_equal(pthread_self(), countedThread)) counted++;
}

#ifdef ALLOCATIONS_BY_HOOK
void malloc_hook(const volatile void*, size_t)
{
    count_allocation();
}
void free_hook(const volatile void*) {}
#endif

// Once per program: the sanitizer keeps every pair of hooks installed and
// calls each, so a second install would count every allocation twice (a
// test that expects some allocations then fails only behind another test
// that installed them).
inline void InstallAllocationCount()
{
#ifdef ALLOCATIONS_BY_HOOK
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook) != 0;
    (void)installed;
#endif
}

}  // namespace

#ifndef ALLOCATIONS_BY_HOOK
void* operator new(size_t n)
{
    count_allocation();
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
#endif
