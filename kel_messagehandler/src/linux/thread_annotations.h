// Lock rules the compiler checks. Under clang with -Wthread-safety a lock
// class marked CAPABILITY and the members marked GUARDED_BY let the compiler
// prove that each guarded member is only touched with its lock held; other
// compilers see empty macros.
#pragma once

#if defined(__clang__)
#define KEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) KEL_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY KEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(lock) KEL_THREAD_ANNOTATION(guarded_by(lock))
#define PT_GUARDED_BY(lock) KEL_THREAD_ANNOTATION(pt_guarded_by(lock))
#define ACQUIRED_BEFORE(...) KEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) KEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For a function that holds a lock in a way the analysis cannot follow;
// each use says why.
#define NO_THREAD_SAFETY_ANALYSIS KEL_THREAD_ANNOTATION(no_thread_safety_analysis)
