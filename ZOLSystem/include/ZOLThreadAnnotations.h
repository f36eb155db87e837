// SPDX-License-Identifier: Apache-2.0
// ZOLThreadAnnotations.h
//
// Thread-safety annotations: clang's -Wthread-safety attributes under clang,
// nothing elsewhere. They let the compiler check which lock guards which field.

#pragma once

#if defined(__clang__)
// The argument is pasted in as the whole attribute, so each macro below passes an attribute name
// with its own argument list.
#define ZOL_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Expands to nothing, so code must not depend on an annotation for its behaviour.
#define ZOL_THREAD_ANNOTATION(x)
#endif

#define ZOL_LOCKABLE ZOL_THREAD_ANNOTATION(capability("mutex"))
#define ZOL_SCOPED_LOCKABLE ZOL_THREAD_ANNOTATION(scoped_lockable)
#define ZOL_GUARDED_BY(x) ZOL_THREAD_ANNOTATION(guarded_by(x))
// Guards the object pointed to, while ZOL_GUARDED_BY guards the pointer or field itself.
#define ZOL_PT_GUARDED_BY(x) ZOL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZOL_ACQUIRE(...) ZOL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define ZOL_TRY_ACQUIRE(...) ZOL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZOL_RELEASE(...) ZOL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZOL_REQUIRES(...) ZOL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZOL_EXCLUDES(...) ZOL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZOL_RETURN_CAPABILITY(x) ZOL_THREAD_ANNOTATION(lock_returned(x))
#define ZOL_NO_THREAD_SAFETY_ANALYSIS ZOL_THREAD_ANNOTATION(no_thread_safety_analysis)
