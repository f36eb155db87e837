// ZOLOwnClassRecord.cpp
//
// Compiled with -DZOL_CASE_NUMBER=<n> by the tests own_record_<name>: the
// templates that need a class's own record refuse, at compile time and
// naming the macro, a class that declares none (tests/CMakeLists.txt).

#include "ZOLCreate.h"
#include "ZOLNotificationAgent.h"

namespace {

class Declared : public ZOLNotificationAgent {
    ZOL_DECLARE_SHARED_CLASS(Declared)

  protected:
    Declared() = default;
    Declared(const Declared& source, CopyMode mode) : ZOLNotificationAgent(source, mode) {}
};
ZOL_IMPLEMENT_SHARED_CLASS(Declared, ZOLNotificationAgent, "3c0d5e7a-1f2b-4c6d-8e9f-00000000c601")

// Declares no record of its own: it would answer with Declared's.
class Undeclared : public Declared {};

}  // namespace

#define ZOL_CASE_declared 1
#define ZOL_CASE_create 2
#define ZOL_CASE_create_from_record 3
#define ZOL_CASE_IS(name) (ZOL_CASE_##name == ZOL_CASE_NUMBER)

int main() {
#if ZOL_CASE_IS(declared)
    return ZOLCreate<Declared>() ? 0 : 1;
#elif ZOL_CASE_IS(create)
    return ZOLCreate<Undeclared>() ? 0 : 1;
#elif ZOL_CASE_IS(create_from_record)
    return ZOLCreate<Undeclared>(Declared::ClassInfo()) ? 0 : 1;
#else
#error "unknown ZOL_CASE"
#endif
}
