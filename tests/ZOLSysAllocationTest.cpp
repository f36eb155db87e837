// SPDX-License-Identifier: Apache-2.0
// ZOLSysAllocationTest.cpp
//
// The allocation primitive: plain allocation, fault injection (skip and count)
// and the new-handler loop that an exhausted heap runs.

#include "ZOLSysAllocation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <vector>

namespace {

// Restores a clean state whatever a test left armed or installed.
class ZOLSysAllocationTest : public ::testing::Test {
  protected:
    // Starts each test with injection off and no new-handler, so a failed allocation ends in null
    // unless the test installs a handler. The one found here is kept for TearDown.
    void SetUp() override {
        ZOLSysFailAllocations(0, 0);
        previousHandler = std::set_new_handler(nullptr);
    }
    void TearDown() override {
        ZOLSysFailAllocations(0, 0);
        std::set_new_handler(previousHandler);
    }

    // Allocates `n` blocks and records which came back null; frees the rest.
    static std::vector<bool> allocateAndRecordNulls(int n) {
        std::vector<bool> nulls;
        for (int i = 0; i < n; ++i) {
            // Each block is freed before the next is requested, so the recorded nulls come from
            // the injection and not from memory building up. Null results go to ZOLSysFree too,
            // which accepts them.
            void* block = ZOLSysAllocate(16);
            nulls.push_back(block == nullptr);
            ZOLSysFree(block, 16);
        }
        return nulls;
    }

  private:
    std::new_handler previousHandler = nullptr;
};

// State of the test new-handlers: a reserve they give back, and call counts.
int handlerCalls = 0;
void* reserveBlock = nullptr;

// Clearing the pointer makes further calls harmless, since std::free ignores null.
// HandlerRunsOncePerFailedRetry depends on that, as it has the handler run three times without a
// reserve.
void freeReserveHandler() {
    ++handlerCalls;
    std::free(reserveBlock);
    reserveBlock = nullptr;
}

// Throwing std::bad_alloc is one of the ways a new-handler may end. ZOLSysAllocate has to turn it
// into a null result instead of letting it escape.
void throwingHandler() {
    ++handlerCalls;
    throw std::bad_alloc();
}

TEST_F(ZOLSysAllocationTest, AllocatesUsableBlocks) {
    auto* block = static_cast<unsigned char*>(ZOLSysAllocate(64));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xAB, 64);
    EXPECT_EQ(block[63], 0xAB);
    ZOLSysFree(block, 64);
}

// Both blocks are held at the same time, so equal addresses could not be explained by reuse. A
// size of zero is passed to ZOLSysFree as well, to match the request.
TEST_F(ZOLSysAllocationTest, ZeroSizeYieldsDistinctBlocks) {
    void* first = ZOLSysAllocate(0);
    void* second = ZOLSysAllocate(0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    ZOLSysFree(first, 0);
    ZOLSysFree(second, 0);
}

TEST_F(ZOLSysAllocationTest, FreeIgnoresNull) {
    ZOLSysFree(nullptr, 32);
}

// The length of expectedNulls also sets how many allocations the test makes, so a row should run
// past its last failure to show that allocation recovers.
struct InjectionCase {
    const char* name;
    unsigned skip;
    unsigned count;
    std::vector<bool> expectedNulls;  // for consecutive allocations after arming

    // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its
    // raw bytes.
    friend void PrintTo(const InjectionCase& c, std::ostream* out) { *out << c.name; }
};

class ZOLSysAllocationInjectionTest : public ZOLSysAllocationTest,
                                      public ::testing::WithParamInterface<InjectionCase> {};

// With skip 1 and count 2, the first allocation succeeds, the next two return null and the fourth
// succeeds. The failure counter must then read 2, the number of true entries in the row.
TEST_P(ZOLSysAllocationInjectionTest, FailsTheCountAfterTheSkipped) {
    const InjectionCase& c = GetParam();
    ZOLSysFailAllocations(c.skip, c.count);
    EXPECT_EQ(allocateAndRecordNulls(static_cast<int>(c.expectedNulls.size())), c.expectedNulls);
    unsigned failures = 0;
    for (bool isNull : c.expectedNulls) failures += isNull ? 1 : 0;
    EXPECT_EQ(ZOLSysFailedAllocations(), failures);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZOLSysAllocationInjectionTest,
                         ::testing::ValuesIn(std::vector<InjectionCase>{
                             {"FirstOnly", 0, 1, {true, false, false}},
                             {"FirstThree", 0, 3, {true, true, true, false, false}},
                             {"SkipTwoFailOne", 2, 1, {false, false, true, false, false}},
                             {"SkipOneFailTwo", 1, 2, {false, true, true, false}},
                             {"CountZeroIsOff", 0, 0, {false, false, false}},
                             {"CountZeroIgnoresSkip", 3, 0, {false, false, false, false, false}},
                         }),
                         [](const ::testing::TestParamInfo<InjectionCase>& info) {
                             return info.param.name;
                         });

TEST_F(ZOLSysAllocationTest, CountZeroTurnsArmedInjectionOff) {
    ZOLSysFailAllocations(0, 5);
    ZOLSysFailAllocations(0, 0);
    EXPECT_EQ(allocateAndRecordNulls(3), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(ZOLSysFailedAllocations(), 0u);
}

// The first arming leaves one of its two failures unused. Arming again discards it and sets the
// counter to 0, so the next three calls give success, null, success; a leftover failure would have
// hit the first.
TEST_F(ZOLSysAllocationTest, ReArmingRestartsSkipAndFailureCount) {
    ZOLSysFailAllocations(0, 2);
    EXPECT_EQ(allocateAndRecordNulls(1), std::vector<bool>{true});
    EXPECT_EQ(ZOLSysFailedAllocations(), 1u);
    ZOLSysFailAllocations(1, 1);
    EXPECT_EQ(ZOLSysFailedAllocations(), 0u);
    EXPECT_EQ(allocateAndRecordNulls(3), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(ZOLSysFailedAllocations(), 1u);
}

TEST_F(ZOLSysAllocationTest, HandlerThatFreesMemoryIsCalledAndTheRequestRetried) {
    handlerCalls = 0;
    reserveBlock = std::malloc(1024);
    std::set_new_handler(freeReserveHandler);
    // The injected failure stands in for an exhausted heap. The first attempt fails, the handler
    // runs, and the retry succeeds because the count of 1 is spent, so the result does not depend
    // on the reserve's size.
    ZOLSysFailAllocations(0, 1);

    void* block = ZOLSysAllocate(32);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_EQ(reserveBlock, nullptr);
    EXPECT_EQ(ZOLSysFailedAllocations(), 1u);
    ZOLSysFree(block, 32);
}

// Three failures are consumed inside one ZOLSysAllocate call: each runs the handler once, and the
// fourth attempt succeeds, which makes three handler calls.
TEST_F(ZOLSysAllocationTest, HandlerRunsOncePerFailedRetry) {
    handlerCalls = 0;
    std::set_new_handler(freeReserveHandler);
    ZOLSysFailAllocations(0, 3);

    void* block = ZOLSysAllocate(32);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(handlerCalls, 3);
    ZOLSysFree(block, 32);
}

TEST_F(ZOLSysAllocationTest, HandlerThatThrowsBadAllocEndsInNull) {
    handlerCalls = 0;
    std::set_new_handler(throwingHandler);
    ZOLSysFailAllocations(0, 1);

    EXPECT_EQ(ZOLSysAllocate(32), nullptr);
    EXPECT_EQ(handlerCalls, 1);
}

// Had the first call retried, it would have used up both failures and the second call would have
// returned a block.
TEST_F(ZOLSysAllocationTest, NoHandlerEndsInNullWithoutRetry) {
    ZOLSysFailAllocations(0, 2);
    EXPECT_EQ(ZOLSysAllocate(32), nullptr);
    // The second injected failure is still pending: the first call did not retry.
    EXPECT_EQ(ZOLSysAllocate(32), nullptr);
    EXPECT_EQ(ZOLSysFailedAllocations(), 2u);
}

}  // namespace
