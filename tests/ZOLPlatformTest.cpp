// SPDX-License-Identifier: Apache-2.0
// ZOLPlatformTest.cpp
//
// What must hold on every target, 32-bit Windows DLLs included: exceptions
// thrown inside the libraries are caught by type in the executable, handles
// order by address whatever the pointer size, thread identities are per
// thread, a parked thread is always woken, type order is strict on every
// runtime, and allocation fault injection reaches the libraries' allocations.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(ZOL_TEST_SYSTEM_LIBRARY)
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#endif

#include "ZOLObjectModel.h"
#include "ZOLSysAllocation.h"
#include "ZOLSysLocks.h"
#include "ZOLSysThreadId.h"
#include "ZOLTestBarrier.h"
#include "ZOLTestBuild.h"

// A class of external linkage, to be ordered against types of internal linkage.
struct ZOLPlatformTestCallee {
    void onValue(int) {}
};

namespace {

constexpr std::chrono::seconds kThreadTimeout{30};

struct LocalCallee {
    void onValue(int) {}
};

// A shared object of the test executable's own, counting its live instances.
class Probe : public ZOLSharedObject {
  public:
    explicit Probe(bool privateLock = true) : ZOLSharedObject(privateLock) { ++live; }
    ~Probe() override { --live; }
    static inline int live = 0;
};

class ZOLPlatform : public ::testing::Test {
  protected:
    void SetUp() override { ZOLSysFailAllocations(0, 0); }
    void TearDown() override {
        ZOLSysFailAllocations(0, 0);
        EXPECT_EQ(Probe::live, 0);
    }
};

TEST_F(ZOLPlatform, ExceptionThrownInTheSystemLibraryIsCaughtByType) {
    try {
        ZOLUUID id("8b77a43e-5b1d-11d2-9942");
        FAIL() << "parsed " << id;
    } catch (const ZOLERuntimeError& error) {
        EXPECT_EQ(error.getMessage(), u"Malformed UUID text: expected 36 characters");
        EXPECT_STREQ(error.what(), "Malformed UUID text: expected 36 characters");
        EXPECT_EQ(error.getSourceFile(), "ZOLSystem/src/ZOLUUID");
        EXPECT_GT(error.getLine(), 0);
    }
}

TEST_F(ZOLPlatform, ExceptionThrownInTheObjectModelLibraryIsCaughtByType) {
    Probe* unlocked = new Probe(false);
    ZOLSharedHandle<Probe> holder(unlocked);
    try {
        unlocked->acquireReadLock();
        FAIL() << "locked an object without a mutex";
    } catch (const ZOLEInvalidState& error) {
        EXPECT_EQ(error.getMessage(), u"The shared object has no lock: it must be given one first");
        EXPECT_EQ(error.getSourceFile(), "ZOLSharedObjectMD.m/src/ZOLSharedObject");
    }
    // Thrown while a handle takes its lock: the handle gives its reference back.
    EXPECT_THROW((ZOLSharedHandle<Probe>{unlocked, ZOLSharedBase::ReadLock}), ZOLEInvalidState);
    EXPECT_EQ(unlocked->getReferenceCount(), 1u);
}

TEST_F(ZOLPlatform, FailedConversionOfALibraryObjectThrowsInvalidCast) {
    ZOLSharedHandle<ZOLSharedObject> plain(
        static_cast<ZOLSharedObject*>(ZOLSharedObject::ClassInfo().createObject()));
    ASSERT_TRUE(plain);
    try {
        ZOLSharedHandle<Probe> probe(plain);
        FAIL() << "converted a ZOLSharedObject to a Probe";
    } catch (const ZOLException& error) {
        EXPECT_NE(dynamic_cast<const ZOLEInvalidCast*>(&error), nullptr);
        EXPECT_STREQ(error.what(),
                     "The source and target handles have incompatible referent types");
    }
    EXPECT_EQ(plain->getReferenceCount(), 1u);
}

TEST_F(ZOLPlatform, HandlesOrderByReferentAddress) {
    static_assert(sizeof(std::uintptr_t) >= sizeof(void*));
    // A referent pointer and a flag: the handle's size follows the pointer size.
    EXPECT_EQ(sizeof(ZOLSharedHandle<Probe>), sizeof(ZOLSharedBase));
    EXPECT_EQ(sizeof(ZOLSharedBase), 2 * sizeof(void*));

    std::vector<ZOLSharedHandle<Probe>> handles;
    for (int i = 0; i < 8; ++i) handles.emplace_back(new Probe());
    handles.emplace_back(nullptr);
    std::sort(handles.begin(), handles.end());

    EXPECT_FALSE(handles.front());
    for (std::size_t i = 1; i < handles.size(); ++i) {
        EXPECT_LT(reinterpret_cast<std::uintptr_t>(handles[i - 1].get()),
                  reinterpret_cast<std::uintptr_t>(handles[i].get()));
        EXPECT_TRUE(handles[i - 1] < handles[i]);
        EXPECT_FALSE(handles[i] < handles[i - 1]);
        EXPECT_FALSE(handles[i] < handles[i]);
    }
}

struct ThreadIds {
    ZOLSysThreadId first;
    ZOLSysThreadId second;
};

// Each of `count` threads reads its identity twice, then waits until all have
// read, so they are alive at once. Nullopt when they do not finish in time.
std::optional<std::vector<ThreadIds>> readOnThreadsAliveTogether(int count) {
    auto allRead = std::make_shared<ZOLTestBarrier>(count);
    std::vector<std::future<ThreadIds>> reports;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        std::promise<ThreadIds> promise;
        reports.push_back(promise.get_future());
        threads.emplace_back([promise = std::move(promise), allRead]() mutable {
            const ThreadIds ids{ZOLSysGetThreadId(), ZOLSysGetThreadId()};
            allRead->arrive_and_wait();
            promise.set_value(ids);
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + kThreadTimeout;
    const bool inTime = std::all_of(reports.begin(), reports.end(), [&](auto& report) {
        return report.wait_until(deadline) == std::future_status::ready;
    });
    for (std::thread& thread : threads) inTime ? thread.join() : thread.detach();
    if (!inTime) return std::nullopt;
    std::vector<ThreadIds> ids;
    for (auto& report : reports) ids.push_back(report.get());
    return ids;
}

TEST_F(ZOLPlatform, ThreadIdIsStableOnAThreadAndDiffersBetweenThreads) {
    const ZOLSysThreadId mainId = ZOLSysGetThreadId();
    EXPECT_FALSE(mainId.isCleared());
    EXPECT_EQ(ZOLSysGetThreadId(), mainId);

    const auto together = readOnThreadsAliveTogether(2);
    ASSERT_TRUE(together) << "threads did not finish in time";
    const ThreadIds& a = (*together)[0];
    const ThreadIds& b = (*together)[1];
    EXPECT_EQ(a.first, a.second);
    EXPECT_EQ(b.first, b.second);
    EXPECT_NE(a.first, b.first);
    EXPECT_NE(a.first, mainId);
    EXPECT_NE(b.first, mainId);

    // A thread started after the others have ended gets a new identity too,
    // even where the system reuses its own thread numbers.
    const auto later = readOnThreadsAliveTogether(1);
    ASSERT_TRUE(later) << "thread did not finish in time";
    EXPECT_NE((*later)[0].first, a.first);
    EXPECT_NE((*later)[0].first, b.first);
    EXPECT_NE((*later)[0].first, mainId);
}

// Runs `body` on `count` threads; false when they do not all finish in time
// (they are then left running on state that `body` shares by ownership).
template <class Body>
bool runOnThreadsInTime(int count, const Body& body) {
    std::vector<std::future<void>> reports;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        std::promise<void> promise;
        reports.push_back(promise.get_future());
        threads.emplace_back([promise = std::move(promise), body]() mutable {
            body();
            promise.set_value();
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + kThreadTimeout;
    const bool inTime = std::all_of(reports.begin(), reports.end(), [&](auto& report) {
        return report.wait_until(deadline) == std::future_status::ready;
    });
    for (std::thread& thread : threads) inTime ? thread.join() : thread.detach();
    return inTime;
}

TEST_F(ZOLPlatform, FastMutexWakesEveryParkedThread) {
    // Two threads trade the mutex with holds long enough that the other one
    // parks nearly every time; a single lost wake-up leaves it asleep for good.
    constexpr int kRounds = 20000;
    constexpr int kHold = 50;
    struct Shared {
        ZOLSysFastMutexLock mutex;
        std::atomic<long> counter{0};
    };
    auto shared = std::make_shared<Shared>();
    const bool inTime = runOnThreadsInTime(2, [shared] {
        for (int i = 0; i < kRounds; ++i) {
            shared->mutex.acquire();
            for (int k = 0; k < kHold; ++k) shared->counter.fetch_add(1, std::memory_order_relaxed);
            shared->mutex.release();
        }
    });
    ASSERT_TRUE(inTime) << "a thread waiting for the fast mutex was never woken";
    EXPECT_EQ(shared->counter.load(), 2L * kRounds * kHold);
}

TEST_F(ZOLPlatform, TypeOrderIsStrictAcrossLinkage) {
    // Records and functor bodies of a type of internal linkage and of one of
    // external linkage: exactly one comes first, either way round.
    const ZOLClassInfo local(typeid(LocalCallee*), sizeof(LocalCallee), nullptr, nullptr, nullptr);
    const ZOLClassInfo global(typeid(ZOLPlatformTestCallee*), sizeof(ZOLPlatformTestCallee),
                              nullptr, nullptr, nullptr);
    EXPECT_NE(local < global, global < local);
    EXPECT_FALSE(local < ZOLClassInfo(local));

    LocalCallee localCallee;
    ZOLPlatformTestCallee globalCallee;
    const ZOLFunctor1<int>* const tag = nullptr;
    const ZOLFunctor1<int> toLocal = ZOLMakeFunctor(tag, &localCallee, &LocalCallee::onValue);
    const ZOLFunctor1<int> toGlobal =
        ZOLMakeFunctor(tag, &globalCallee, &ZOLPlatformTestCallee::onValue);
    const _ZOLBaseFunctorBody& a = *toLocal.getBody();
    const _ZOLBaseFunctorBody& b = *toGlobal.getBody();
    EXPECT_NE(a.isLess(b), b.isLess(a));
    EXPECT_FALSE(a.isLess(a));
}

TEST_F(ZOLPlatform, ArmedFailuresMakeAllocationYieldNull) {
    ZOLSysFailAllocations(1, 2);
    void* blocks[4];
    for (void*& block : blocks) block = ZOLSysAllocate(24);
    EXPECT_NE(blocks[0], nullptr);
    EXPECT_EQ(blocks[1], nullptr);
    EXPECT_EQ(blocks[2], nullptr);
    EXPECT_NE(blocks[3], nullptr);
    EXPECT_EQ(ZOLSysFailedAllocations(), 2u);
    for (void* block : blocks) ZOLSysFree(block, 24);

    // Objects of the libraries' classes are allocated through the same primitive.
    ZOLSysFailAllocations(0, 2);
    EXPECT_EQ(ZOLSharedObject::ClassInfo().createObject(), nullptr);
    ZOLSharedHandle<Probe> probe(new Probe());
    EXPECT_FALSE(probe);
    EXPECT_EQ(ZOLSysFailedAllocations(), 2u);
}

}  // namespace

// ---- loading the libraries ----

TEST_F(ZOLPlatform, ThreadKeyIsNonZeroStableAndPerThread) {
    const std::uintptr_t mine = ZOLSysCurrentThreadKey();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(ZOLSysCurrentThreadKey(), mine);
    std::uintptr_t other = 0;
    std::thread([&] { other = ZOLSysCurrentThreadKey(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}

#if defined(ZOL_TEST_SYSTEM_LIBRARY)

namespace {

// The sanitizers' runtimes refuse RTLD_DEEPBIND, which the loading test needs.
#if defined(ZOL_TEST_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The names of the thread-local symbols that an ELF shared library defines
// and exports: another module would reach them in whatever TLS model it was
// built with, and initial-exec access stops a library from being dlopen'ed.
std::vector<std::string> exportedThreadLocals(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> names;
    if (file.size() < sizeof(Elf64_Ehdr)) return {"<unreadable>"};
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file.data());
    if (header->e_ident[EI_CLASS] != ELFCLASS64) return names;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        const char* strings = file.data() + sections[sections[i].sh_link].sh_offset;
        const auto* symbols =
            reinterpret_cast<const Elf64_Sym*>(file.data() + sections[i].sh_offset);
        for (std::size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k) {
            if (ELF64_ST_TYPE(symbols[k].st_info) == STT_TLS && symbols[k].st_shndx != SHN_UNDEF) {
                names.emplace_back(strings + symbols[k].st_name);
            }
        }
    }
    return names;
}

}  // namespace

TEST_F(ZOLPlatform, LibrariesExportNoThreadLocals) {
    EXPECT_EQ(exportedThreadLocals(ZOL_TEST_SYSTEM_LIBRARY), std::vector<std::string>());
    EXPECT_EQ(exportedThreadLocals(ZOL_TEST_OBJECTMODEL_LIBRARY), std::vector<std::string>());
}

// A copy of the base runtime under another file name is a module of its own
// to the dynamic loader: loading it exercises what dlopen needs of the
// library (its thread-local storage included) in a running process. It binds
// to its own symbols, so that its statics stay apart from the loaded copy's.
TEST_F(ZOLPlatform, BaseRuntimeLoadsWithDlopenAndWorks) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers do not support RTLD_DEEPBIND";
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() /
        ("zol-dlopen-" + std::to_string(ZOLSysGetThreadId().getValue()) + "-" +
         std::to_string(static_cast<long>(::getpid())));
    std::filesystem::create_directories(directory);
    const std::filesystem::path copy = directory / "libZOLSystemCopy.so";
    std::filesystem::copy_file(ZOL_TEST_SYSTEM_LIBRARY, copy,
                               std::filesystem::copy_options::overwrite_existing);
    void* library = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    ASSERT_NE(library, nullptr) << ::dlerror();
    using GetThreadId = ZOLSysThreadId (*)();
    auto* getThreadId = reinterpret_cast<GetThreadId>(::dlsym(library, "_Z17ZOLSysGetThreadIdv"));
    ASSERT_NE(getThreadId, nullptr) << ::dlerror();
    const ZOLSysThreadId first = getThreadId();
    EXPECT_FALSE(first.isCleared());
    EXPECT_EQ(getThreadId(), first);
    ZOLSysThreadId other;
    std::thread([&] { other = getThreadId(); }).join();
    EXPECT_NE(other, first);
    EXPECT_EQ(::dlclose(library), 0);
    std::filesystem::remove_all(directory);
}

#endif
