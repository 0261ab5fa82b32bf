#pragma once

// Lock annotations for clang's -Wthread-safety, on in every clang build (CMakeLists.txt) and
// an error in the clang tree of scripts/test: a member marked GUARDED_BY(mu_) read or written
// without mu_ held, or a function marked REQUIRES(mu_) called without it, fails that build.
// g++ knows none of these attributes, so there they expand to nothing. The lock types that
// carry them are in platform/sync/mutex.hpp; libstdc++'s own carry none.

#if defined(__clang__)
#define VANTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTREL_THREAD_ANNOTATION(x)
#endif

// On a lock type: its objects are capabilities ("mutex" in the compiler's messages).
#define CAPABILITY(x) VANTREL_THREAD_ANNOTATION(capability(x))
// On a type whose objects hold a capability from construction to destruction.
#define SCOPED_CAPABILITY VANTREL_THREAD_ANNOTATION(scoped_lockable)

// On a member: read with the capability held at least shared, written with it held exclusively.
#define GUARDED_BY(x) VANTREL_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: the same for what it points to (the pointer itself is free).
#define PT_GUARDED_BY(x) VANTREL_THREAD_ANNOTATION(pt_guarded_by(x))

// On a lock member: the order in which locks nest.
#define ACQUIRED_BEFORE(...) VANTREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VANTREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: its caller holds the capabilities, exclusively or at least shared.
#define REQUIRES(...) VANTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VANTREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes the capabilities and returns holding them.
#define ACQUIRE(...) VANTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VANTREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a function: its caller holds the capabilities and it lets go of them (RELEASE_GENERIC:
// however they were held).
#define RELEASE(...) VANTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VANTREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VANTREL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function: it takes the capabilities when it returns the given value.
#define TRY_ACQUIRE(...) VANTREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VANTREL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// On a function: its caller must not hold the capabilities (it takes them itself).
#define EXCLUDES(...) VANTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it returns only when the capability is held.
#define ASSERT_CAPABILITY(x) VANTREL_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) VANTREL_THREAD_ANNOTATION(assert_shared_capability(x))
// On a function: it returns a reference to the capability named.
#define RETURN_CAPABILITY(x) VANTREL_THREAD_ANNOTATION(lock_returned(x))
// On a function the analysis cannot follow; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS VANTREL_THREAD_ANNOTATION(no_thread_safety_analysis)
