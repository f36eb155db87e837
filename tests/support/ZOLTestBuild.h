// SPDX-License-Identifier: Apache-2.0
// ZOLTestBuild.h
//
// What kind of build the tests run in: ZOL_TEST_SANITIZED is defined under
// AddressSanitizer or ThreadSanitizer, whichever compiler reports it.

#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZOL_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZOL_TEST_SANITIZED 1
#endif
