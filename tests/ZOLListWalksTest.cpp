// SPDX-License-Identifier: Apache-2.0
// ZOLListWalksTest.cpp
//
// zol_detail::ListWalks over a list of callbacks that change it while it is
// walked: a removed entry is not called again, an added one is served by the
// next walk, nested walks sweep once at the outermost end, and the sweep may
// destroy the list's owner.

#include "ZOLListWalks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Entry = std::function<void()>;

// A list of callbacks walked the way the library walks its lists.
struct CallbackList {
    std::vector<Entry> entries;
    zol_detail::ListWalks walks;
    int sweeps = 0;

    void walk() {
        const auto running = walks.enter([this]() noexcept {
            ++sweeps;
            std::erase_if(entries, [](const Entry& entry) { return !entry; });
        });
        const std::size_t count = entries.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (entries[i]) entries[i]();
        }
    }
    void removeAt(std::size_t at) {
        walks.remove(entries, entries.begin() + static_cast<std::ptrdiff_t>(at));
    }
};

TEST(ZOLListWalksTest, RemovedEntryIsSkippedAndAddedOneWaitsForTheNextWalk) {
    CallbackList list;
    std::string seen;
    list.entries.reserve(4);  // the add below must not move the running entry
    list.entries = {[&] {
                        seen += 'a';
                        if (seen == "a") {
                            list.removeAt(1);
                            list.entries.push_back([&] { seen += 'd'; });
                        }
                    },
                    [&] { seen += 'b'; }, [&] { seen += 'c'; }};
    list.walk();
    EXPECT_EQ(seen, "ac");
    EXPECT_EQ(list.entries.size(), 3u);  // the vacated slot went, the added entry stays
    EXPECT_EQ(list.sweeps, 1);
    seen += '|';
    list.walk();
    EXPECT_EQ(seen, "ac|acd");
    EXPECT_EQ(list.sweeps, 1);  // nothing was vacated: no sweep
}

TEST(ZOLListWalksTest, NestedWalksSweepOnceAtTheOutermostEnd) {
    CallbackList list;
    std::size_t sizeInInnerWalk = 0;
    bool nested = false;
    list.entries = {[&] {
                        if (nested) return;
                        nested = true;
                        list.walk();  // the second entry removes itself in here
                        sizeInInnerWalk = list.entries.size();
                    },
                    [&] { list.removeAt(1); }};
    list.walk();
    EXPECT_EQ(sizeInInnerWalk, 2u);  // the inner end did not sweep
    EXPECT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(list.sweeps, 1);
    EXPECT_FALSE(list.walks.running());
}

TEST(ZOLListWalksTest, RemovalOutsideAWalkErasesAtOnce) {
    CallbackList list;
    list.entries = {[] {}, [] {}};
    list.removeAt(0);
    EXPECT_EQ(list.entries.size(), 1u);
    list.walk();
    EXPECT_EQ(list.sweeps, 0);
}

// The sweep may delete the owner of the walks: the walk touches nothing after it.
TEST(ZOLListWalksTest, SweepMayDestroyTheOwner) {
    auto* owner = new CallbackList;
    bool destroyed = false;
    {
        const auto running = owner->walks.enter([&]() noexcept {
            delete owner;
            destroyed = true;
        });
        owner->walks.sweepAtEnd();
    }
    EXPECT_TRUE(destroyed);
}

}  // namespace
