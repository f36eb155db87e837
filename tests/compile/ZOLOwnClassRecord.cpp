// SPDX-License-Identifier: Apache-2.0
// ZOLOwnClassRecord.cpp
//
// Compiled with -DZOL_CASE_NUMBER=<n> by the tests own_record_<name>: the
// templates that need a class's own record refuse, at compile time and
// naming the macro, a class that declares none (tests/CMakeLists.txt).

#include "ZOLCreate.h"
#include "ZOLNotificationAgent.h"
#include "ZOLNotificationBase.h"
#include "ZOLScopedSubscription.h"

namespace {

class Declared : public ZOLNotificationAgent {
    ZOL_DECLARE_SHARED_CLASS(Declared)

  public:
    using ZOLNotificationAgent::postNotification;
    void onNote(const ZOLNotificationBase&) {}

  protected:
    Declared() = default;
    Declared(const Declared& source, CopyMode mode) : ZOLNotificationAgent(source, mode) {}
};
ZOL_IMPLEMENT_SHARED_CLASS(Declared, ZOLNotificationAgent, "3c0d5e7a-1f2b-4c6d-8e9f-00000000c601")

// Declares no record of its own: it would answer with Declared's.
class Undeclared : public Declared {};

class Note : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(Note)

  public:
    Note() = default;
    Note(const Note& source, CopyMode mode) : ZOLNotificationBase(source, mode) {}
};
ZOL_IMPLEMENT_CLASS(Note, ZOLNotificationBase)

// Declares no record of its own: its clone would be a Note.
class UndeclaredNote : public Note {};

}  // namespace

#define ZOL_CASE_declared 1
#define ZOL_CASE_create 2
#define ZOL_CASE_create_from_record 3
#define ZOL_CASE_post_notification 4
#define ZOL_CASE_subscribe_notification 5
#define ZOL_CASE_scoped_subscribe_notification 6
#define ZOL_CASE_IS(name) (ZOL_CASE_##name == ZOL_CASE_NUMBER)

int main() {
#if ZOL_CASE_IS(declared)
    const ZOLSharedHandle<Declared> agent = ZOLCreate<Declared>();
    const ZOLSharedHandle<Declared> writing(agent, ZOLSharedBase::WriteLock);
    agent->postNotification(Note());
    agent->subscribe<Note>(agent, &Declared::onNote);
    return 0;
#elif ZOL_CASE_IS(create)
    return ZOLCreate<Undeclared>() ? 0 : 1;
#elif ZOL_CASE_IS(create_from_record)
    return ZOLCreate<Undeclared>(Declared::ClassInfo()) ? 0 : 1;
#elif ZOL_CASE_IS(post_notification)
    ZOLCreate<Declared>()->postNotification(UndeclaredNote());
    return 0;
#elif ZOL_CASE_IS(subscribe_notification)
    const ZOLSharedHandle<Declared> agent = ZOLCreate<Declared>();
    agent->subscribe<UndeclaredNote>(agent, &Declared::onNote);
    return 0;
#elif ZOL_CASE_IS(scoped_subscribe_notification)
    const ZOLSharedHandle<Declared> agent = ZOLCreate<Declared>();
    const ZOLScopedSubscription token = ZOLScopedSubscription::subscribe<UndeclaredNote>(
        agent, agent, [](const UndeclaredNote&) {});
    return 0;
#else
#error "unknown ZOL_CASE"
#endif
}
