// SPDX-License-Identifier: Apache-2.0
// ZOLCheckHandlerTest.cpp
//
// The checked build: each mistake of its table reports one line naming the
// call, the class and the fix, then aborts (death tests, one case each); an
// installed handler that returns lets the call go on as in an ordinary
// build. Registered only in a checked build (tests/CMakeLists.txt).

#include "ZOLCheckHandler.h"

#include <gtest/gtest.h>

#include <bitset>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZOLClassRecord.h"
#include "ZOLCreate.h"
#include "ZOLEvents.h"
#include "ZOLException.h"
#include "ZOLExtendibleObject.h"
#include "ZOLExtensionObject.h"
#include "ZOLNotificationAgent.h"
#include "ZOLNotificationBase.h"
#include "ZOLScopedSubscription.h"
#include "ZOLSharedHandle.h"

namespace {

using AgentRef = ZOLSharedConstPointer<ZOLNotificationAgent>;

// An agent with its posting members public; its constructor and destructor
// are public too, so that the tests can misuse it on the stack and by delete.
class Board : public ZOLNotificationAgent {
    ZOL_DECLARE_SHARED_CLASS(Board)

  public:
    Board() = default;
    Board(const Board& source, CopyMode mode) : ZOLNotificationAgent(source, mode) {}
    ~Board() override = default;
    using ZOLNotificationAgent::cancelEvent;
    using ZOLNotificationAgent::cancelNotifications;
    using ZOLNotificationAgent::postEvent;
    using ZOLNotificationAgent::postNotification;
};
ZOL_IMPLEMENT_SHARED_CLASS(Board, ZOLNotificationAgent, "3c0d5e7a-1f2b-4c6d-8e9f-00000000c501")

// A subscriber object.
class Watcher : public ZOLSharedObject {
    ZOL_DECLARE_SHARED_CLASS(Watcher)

  public:
    Watcher() = default;
    Watcher(const Watcher& source, CopyMode mode) : ZOLSharedObject(source, mode) {}
    // The parameter is just the mask; ZOLMakeEventHandler and subscribe accept a member function
    // of this form.
    void onEvents(const std::bitset<64>&) { ++seen; }
    int seen = 0;
};
ZOL_IMPLEMENT_SHARED_CLASS(Watcher, ZOLSharedObject, "3c0d5e7a-1f2b-4c6d-8e9f-00000000c502")

// A notification class.
class Tick : public ZOLNotificationBase {
    // Needed only as something to post; no test subscribes to it.
    ZOL_DECLARE_CLASS(Tick)

  public:
    Tick() = default;
    Tick(const Tick& source, CopyMode mode) : ZOLNotificationBase(source, mode) {}
};
ZOL_IMPLEMENT_CLASS(Tick, ZOLNotificationBase)

// Takes a handle on itself in its constructor.
class SelfHolder : public ZOLSharedObject {
    ZOL_DECLARE_SHARED_CLASS(SelfHolder)

  protected:
    // The handle is made and released while the constructor is still running, before ZOLCreate can
    // hold a reference of its own.
    SelfHolder() { const ZOLSharedHandle<SelfHolder> me(this); }
    SelfHolder(const SelfHolder& source, CopyMode mode) : ZOLSharedObject(source, mode) {}
};
ZOL_IMPLEMENT_SHARED_CLASS(SelfHolder, ZOLSharedObject, "3c0d5e7a-1f2b-4c6d-8e9f-00000000c503")

// Assigns itself to a member handle in its constructor.
class SelfAssigner : public ZOLSharedObject {
    ZOL_DECLARE_SHARED_CLASS(SelfAssigner)

  protected:
    // Goes through assignment to an existing handle, whereas SelfHolder goes through the handle's
    // constructor; both are ways to refer to an unfinished object.
    SelfAssigner() { me = this; }
    SelfAssigner(const SelfAssigner& source, CopyMode mode) : ZOLSharedObject(source, mode) {}
    ~SelfAssigner() noexcept override {}
    ZOLSharedHandle<SelfAssigner> me;
};
ZOL_IMPLEMENT_SHARED_CLASS(SelfAssigner, ZOLSharedObject, "3c0d5e7a-1f2b-4c6d-8e9f-00000000c504")

// An extension, and one derived from it without a record of its own.
class Pricing : public ZOLExtensionObject {
    ZOL_DECLARE_SHARED_CLASS(Pricing)

  public:
    Pricing() = default;
    Pricing(const Pricing& source, CopyMode mode) : ZOLExtensionObject(source, mode) {}
    using ZOLExtensionObject::bindExtension;
};
ZOL_IMPLEMENT_SHARED_CLASS(Pricing, ZOLExtensionObject, "3c0d5e7a-1f2b-4c6d-8e9f-00000000c505")

class Discount : public Pricing {
  public:
    // Inherits the class record of Pricing, so asking it for its class gives the answer of its
    // base.
    Discount() = default;
};

// The agent's changes without the write level of its group.
void postEventUnlocked() {
    // ZOLCreate returns a handle without a lock mode, so the object is kept alive for the call but
    // no level is held on its group.
    ZOLCreate<Board>()->postEvent(1);
}

void postEventUnderARead() {
    const ZOLSharedHandle<Board> board = ZOLCreate<Board>();
    // A level is held, but only for reading. The expected report is the same as with no level at
    // all.
    const ZOLSharedHandle<Board> reading(board, ZOLSharedBase::ReadLock);
    board->postEvent(1);
}

void postNotificationUnlocked() {
    ZOLCreate<Board>()->postNotification(Tick());
}

void cancelEventUnlocked() {
    // No event was posted before, so the check concerns the lock level and does not depend on
    // there being something to cancel.
    ZOLCreate<Board>()->cancelEvent(1);
}

void cancelNotificationsUnlocked() {
    ZOLCreate<Board>()->cancelNotifications();
}

void addSubscriberUnlocked() {
    const ZOLSharedHandle<Board> board = ZOLCreate<Board>();
    const ZOLSharedHandle<Watcher> watcher = ZOLCreate<Watcher>();
    // Uses addSubscriber directly, which leaves taking the write level to the caller.
    board->addSubscriber(ZOLMakeEventHandler(watcher, &Watcher::onEvents), ZOLEvents(1), -1);
}

void removeSubscriberUnlocked() {
    const ZOLSharedHandle<Board> board = ZOLCreate<Board>();
    const ZOLSharedHandle<Watcher> watcher = ZOLCreate<Watcher>();
    // Called without a level and not a mistake: the report expected for this case names
    // removeSubscriber, so this step has to pass without one.
    board->subscribe(watcher, &Watcher::onEvents, ZOLEvents(1));
    board->removeSubscriber(ZOLMakeEventHandler(watcher, &Watcher::onEvents));
}

void writeUnderRead() {
    const ZOLSharedHandle<Board> board = ZOLCreate<Board>();
    const ZOLSharedHandle<Board> reading(board, ZOLSharedBase::ReadLock);
    // Asks for the write level on a group that this same thread holds for reading through the
    // handle above.
    const ZOLSharedHandle<Board> writing(board, ZOLSharedBase::WriteLock);
}

void handleOnThisInAConstructor() {
    ZOLCreate<SelfHolder>();
}

void selfAssignedInAConstructor() {
    ZOLCreate<SelfAssigner>();
}

void handleOnAStackObject() {
    // Declared before the handle, so it is the older of the two locals. The report is about where
    // the object lives and comes when the handle is made.
    Board onStack;
    const ZOLSharedHandle<Board> handle(&onStack);
}

void stackObjectAsASubscriber() {
    const ZOLSharedHandle<Board> board = ZOLCreate<Board>();
    // The agent is created properly here; just the subscriber lives on the stack, which shows that
    // subscribing checks the target too.
    Watcher onStack;
    board->subscribe(&onStack, &Watcher::onEvents, ZOLEvents(1));
}

void deleteWhileReferenced() {
    const ZOLSharedHandle<Board> board = ZOLCreate<Board>();
    // The handle above still counts one reference, which is the "1 counted references" in the
    // expected report.
    delete board.get();
}

// Calling the registration directly keeps the duplicate inside the child process of the death
// test, so the class table of the test program itself is not touched.
void classIDGivenTwice() {
    // What ZOL_IMPLEMENT_SHARED_CLASS(Board, ..., <the agent's ID>) would register.
    zol_detail::registeredClassID("8b77a43f-5b1d-11d2-9942-00207814a88a", Board::ClassInfo());
}

void lockOrderInversion() {
    const ZOLSharedHandle<Board> first = ZOLCreate<Board>();
    const ZOLSharedHandle<Board> second = ZOLCreate<Board>();
    {
        // The inner block records the order first, then second, and releases both. The two lines
        // after it take the same locks the other way round. One thread alone cannot deadlock here,
        // so the report rests on the recorded order and not on a real block.
        const ZOLSharedHandle<Board> a(first, ZOLSharedBase::WriteLock);
        const ZOLSharedHandle<Board> b(second, ZOLSharedBase::WriteLock);
    }
    const ZOLSharedHandle<Board> b(second, ZOLSharedBase::WriteLock);
    const ZOLSharedHandle<Board> a(first, ZOLSharedBase::WriteLock);
}

void executorThatRunsNothing() {
    const ZOLSharedHandle<Board> board = ZOLCreate<Board>();
    const ZOLSharedHandle<Watcher> watcher = ZOLCreate<Watcher>();
    // Holds the tasks without running them. Declared before the subscription, so it is still there
    // when the subscription, whose executor refers to it, is destroyed.
    std::vector<ZOLQueuedChannel::Task> parked;
    const ZOLScopedSubscription token = ZOLScopedSubscription::subscribeQueued(
        board, watcher,
        [&parked](ZOLQueuedChannel::Task task) { parked.push_back(std::move(task)); },
        [](const std::bitset<64>&) {}, ZOLEvents(1), -1, ZOLCoalesce::None);
    // The bound is included, so the loop posts one event more than it allows: with the 100000 of
    // the expected report, 100001 posts. Coalescing is off, so the events are not merged into
    // fewer tasks.
    for (unsigned long i = 0; i <= ZOLQueuedTasksBound; ++i) {
        // A new write handle for each event, so each one is delivered at the end of its own
        // iteration.
        const ZOLSharedHandle<Board> writing(board, ZOLSharedBase::WriteLock);
        board->postEvent(1);
    }
}

void bindWithoutOwnRecord() {
    const ZOLSharedHandle<ZOLExtendibleObject> owner = ZOLCreate<ZOLExtendibleObject>();
    // The handle is of type Pricing but holds a Discount, so the report can name both the real
    // class and the one whose record answers.
    const ZOLSharedHandle<Pricing> discount(new Discount);
    discount->bindExtension(owner);
}

struct MistakeCase {
    const char* name;
    // A plain function without arguments. It runs only in the child process of the death test, so
    // what it breaks cannot affect other cases.
    void (*mistake)();
    // Matched as a regular expression against the child's error output. The ".*" before a class
    // name leaves room for a qualifier in front of it.
    const char* report;  // what the line says
};

class ZOLCheckedBuildTest : public testing::TestWithParam<MistakeCase> {
  protected:
    // The threadsafe style starts the test program anew for the child instead of continuing from a
    // bare fork, which matters in a program that also runs tests with threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(ZOLCheckedBuildTest, MistakeReportsOneLineAndAborts) {
    const MistakeCase& c = GetParam();
    // Passes only if the process dies and its output matches. A mistake that is reported but
    // returns fails the case, and so does a death with another message.
    EXPECT_DEATH(c.mistake(), c.report);
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, ZOLCheckedBuildTest,
    testing::Values(
        MistakeCase{"PostEventWithoutTheWriteLevel", &postEventUnlocked,
                    "ZOLObjectModel check failed: postEvent on .*Board: the calling thread does "
                    "not hold the object's group at a write level"},
        MistakeCase{"PostEventUnderAReadLevel", &postEventUnderARead,
                    "ZOLObjectModel check failed: postEvent on .*Board: the calling thread does "
                    "not hold the object's group at a write level"},
        MistakeCase{"PostNotificationWithoutTheWriteLevel", &postNotificationUnlocked,
                    "ZOLObjectModel check failed: postNotification on .*Board: the calling "
                    "thread does not hold"},
        MistakeCase{"CancelEventWithoutTheWriteLevel", &cancelEventUnlocked,
                    "ZOLObjectModel check failed: cancelEvent on .*Board: the calling thread "
                    "does not hold"},
        MistakeCase{"CancelNotificationsWithoutTheWriteLevel", &cancelNotificationsUnlocked,
                    "ZOLObjectModel check failed: cancelNotifications on .*Board: the calling "
                    "thread does not hold"},
        MistakeCase{"AddSubscriberWithoutTheWriteLevel", &addSubscriberUnlocked,
                    "ZOLObjectModel check failed: addSubscriber on .*Board: the calling thread "
                    "does not hold"},
        MistakeCase{"RemoveSubscriberWithoutTheWriteLevel", &removeSubscriberUnlocked,
                    "ZOLObjectModel check failed: removeSubscriber on .*Board: the calling "
                    "thread does not hold"},
        MistakeCase{"WriteLockUnderAReadLevel", &writeUnderRead,
                    "ZOLObjectModel check failed: a write lock requested .* on .*Board: the "
                    "calling thread holds this group at a read level"},
        MistakeCase{"HandleOnThisInAConstructor", &handleOnThisInAConstructor,
                    "ZOLObjectModel check failed: a handle or reference made on "
                    ".*SelfHolder: the object's construction has not finished"},
        MistakeCase{"ThisAssignedToAHandleInAConstructor", &selfAssignedInAConstructor,
                    "ZOLObjectModel check failed: a handle or reference made on "
                    ".*SelfAssigner: the object's construction has not finished"},
        MistakeCase{"HandleOnAStackObject", &handleOnAStackObject,
                    "ZOLObjectModel check failed: a handle or subscription made on .*Board: "
                    "the object was not made by the library's allocation"},
        MistakeCase{"StackObjectAsASubscriber", &stackObjectAsASubscriber,
                    "ZOLObjectModel check failed: a handle or subscription made on .*Watcher: "
                    "the object was not made by the library's allocation"},
        MistakeCase{"DeleteWhileReferenced", &deleteWhileReferenced,
                    "ZOLObjectModel check failed: delete on .*Board: 1 counted references"},
        MistakeCase{"ClassIDGivenTwice", &classIDGivenTwice,
                    "ZOLObjectModel check failed: ZOL_IMPLEMENT_SHARED_CLASS on .*Board: the "
                    "class ID 8b77a43f-5b1d-11d2-9942-00207814a88a is already "
                    "ZOLNotificationAgent's"},
        MistakeCase{"LockOrderInversion", &lockOrderInversion, "ZOLLockOrder: "},
        MistakeCase{"ExecutorThatRunsNothing", &executorThatRunsNothing,
                    "ZOLObjectModel check failed: ZOLQueuedSubscription hand-over on "
                    ".*Watcher: more than 100000 tasks"},
        MistakeCase{"BindingAClassWithoutItsOwnRecord", &bindWithoutOwnRecord,
                    "ZOLObjectModel check failed: bindExtension on .*Discount: .*Discount "
                    "declares no class record of its own and answers with .*Pricing's"}),
    [](const testing::TestParamInfo<MistakeCase>& info) { return info.param.name; });

// The lines a test's handler received.
std::mutex linesMutex;
// At namespace scope because a check handler is a plain function and cannot carry a pointer to the
// fixture.
std::vector<std::string> lines;

// May be called from several threads at once, hence the mutex. The text is copied into a string,
// so the message need not outlive the call.
void keepLine(const char* message) noexcept {
    const std::lock_guard<std::mutex> guard(linesMutex);
    lines.emplace_back(message);
}

class ZOLCheckHandlerTest : public testing::Test {
  protected:
    void SetUp() override {
        // The vector outlives each test, so lines of an earlier one have to be removed before the
        // counts mean anything.
        lines.clear();
        previous = ZOLSetCheckHandler(&keepLine);
    }
    // Puts back the handler found at the start, so that keepLine does not stay installed and
    // swallow reports after the test.
    void TearDown() override { ZOLSetCheckHandler(previous); }
    ZOLCheckHandler previous = nullptr;
};

TEST_F(ZOLCheckHandlerTest, AHandlerThatReturnsLetsTheCallGoOnAsInAnOrdinaryBuild) {
    const ZOLSharedHandle<Board> board = ZOLCreate<Board>();
    const ZOLSharedHandle<Board> reading(board, ZOLSharedBase::ReadLock);
    const ZOLSharedHandle<Board> writing(board, ZOLSharedBase::WriteLock);
    // Read levels count upwards, so the refused write request appears as a second read level. A
    // write level would show as a negative number.
    EXPECT_EQ(board->getNestingLevel(), 2) << "the request deepened the read nesting";
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(lines[0].rfind("ZOLObjectModel check failed: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("Board"), std::string::npos) << lines[0];
}

// One call gives two reports, in this order: binding first asks for the write level of the owner's
// group, and then finds that the thread still has just a read level. As the handler returns, the
// extension is bound all the same.
TEST_F(ZOLCheckHandlerTest, BindingUnderAReadLevelReportsTheRequestAndTheBinding) {
    const ZOLSharedHandle<ZOLExtendibleObject> owner = ZOLCreate<ZOLExtendibleObject>();
    ZOLSharedHandle<Pricing> pricing = ZOLCreate<Pricing>();
    {
        // Limited to this block, so the read level is gone before the extension is destroyed
        // below.
        const ZOLSharedHandle<ZOLExtendibleObject> reading(owner, ZOLSharedBase::ReadLock);
        pricing->bindExtension(owner);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("a write lock requested"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("ZOLObjectModel check failed: bindExtension on ZOLExtendibleObject: "
                             "the calling thread does not hold the object's group at a write "
                             "level",
                             0),
              0u)
        << lines[1];
    EXPECT_TRUE(pricing->getExtendible() == owner) << "the binding went on";
    ZOLExtensionObject::destroy(pricing);
}

// Cloning takes locks of its own while it copies an owner with an extension. None of that may look
// like a mistake of the caller.
TEST_F(ZOLCheckHandlerTest, CloningAnExtensionOntoItsOwnGroupReportsNothing) {
    const ZOLSharedHandle<ZOLExtendibleObject> owner = ZOLCreate<ZOLExtendibleObject>();
    const ZOLSharedHandle<Pricing> pricing = ZOLCreate<Pricing>();
    pricing->bindExtension(owner);
    const ZOLSharedHandle<ZOLExtendibleObject> copy =
        ZOLExtendibleObject::clone(owner, ZOLDynamicObject::CopyDefault);
    EXPECT_TRUE(copy);
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(lines.empty()) << lines.front();
    // The local handles are const, so destroy is given temporary copies of them.
    ZOLExtendibleObject::destroy(ZOLSharedHandle<ZOLExtendibleObject>(owner));
    ZOLExtendibleObject::destroy(ZOLSharedHandle<ZOLExtendibleObject>(copy));
}

// Checks run on the thread of the call: threads that make mistakes at once
// each get their line, and each thread's lock state is its own.
TEST_F(ZOLCheckHandlerTest, ThreadsReportTheirOwnMistakesAtOnce) {
    // Each thread makes one mistake per round, so 4 threads with 50 rounds must leave exactly 200
    // lines.
    constexpr int kThreads = 4, kEach = 50;
    const ZOLSharedHandle<Board> shared = ZOLCreate<Board>();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&shared] {
            // Belongs to one thread alone, so its reports cannot depend on a level that another
            // thread holds.
            const ZOLSharedHandle<Board> own = ZOLCreate<Board>();
            for (int i = 0; i < kEach; ++i) {
                own->postEvent(1);  // no write level: reported
                // Taken after the faulty post and released at the end of the round. If the check
                // mixed up the threads' levels, the post below would add lines or the one above
                // would lose some.
                const ZOLSharedHandle<Board> writing(shared, ZOLSharedBase::WriteLock);
                shared->postEvent(2);  // under the write level: not reported
            }
        });
    }
    // All writers have ended before the lines are counted.
    for (auto& thread : threads) thread.join();
    const std::lock_guard<std::mutex> guard(linesMutex);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("ZOLObjectModel check failed: postEvent on ", 0), 0u) << line;
    }
}

// Setting null installs the default handler and returns the current one; setting keepLine again
// returns that default as a real function, not null. The second call also leaves the fixture's
// handler in place, as TearDown expects to find it.
TEST_F(ZOLCheckHandlerTest, SettingAHandlerReturnsTheOneBefore) {
    const ZOLCheckHandler mine = ZOLSetCheckHandler(nullptr);
    EXPECT_EQ(mine, &keepLine);
    const ZOLCheckHandler defaultHandler = ZOLSetCheckHandler(&keepLine);
    EXPECT_NE(defaultHandler, nullptr) << "the default handler stands for null";
    EXPECT_NE(defaultHandler, &keepLine);
}

// A release on another thread than the one that took the level throws, in
// every build, and changes nothing.
TEST_F(ZOLCheckHandlerTest, ReleaseOnAnotherThreadThrowsInvalidState) {
    const ZOLSharedHandle<Board> board = ZOLCreate<Board>();
    // Taken by direct call and not by a handle, so that the release can be tried from another
    // thread.
    board->acquireWriteLock();
    bool threw = false;
    std::thread other([&] {
        // The exception has to be caught within the thread, because one that leaves a std::thread
        // function ends the program.
        try {
            board->releaseLock();
        } catch (const ZOLEInvalidState&) {
            threw = true;
        }
    });
    other.join();
    // The flag is written by the other thread and read after join, which orders the two accesses.
    EXPECT_TRUE(threw);
    // -1 stands for one write level: the failed release did not take it away.
    EXPECT_EQ(board->getNestingLevel(), -1);
    // The owning thread can still release normally. The empty list below shows that a wrong
    // release is told by the exception alone and not by a check report.
    board->releaseLock();
    EXPECT_TRUE(lines.empty());
}

}  // namespace
