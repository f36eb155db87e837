// SPDX-License-Identifier: Apache-2.0
// main.cpp
//
// The library as an application sees it, however it came in: an extendible
// domain object with an extension, a notification class, one write
// transaction, and the version of the headers (against the package's when
// ZOL_EXPECTED_VERSION is given).

#include <cstdio>
#include <cstring>

#include "ZOLObjectModel.h"

// A consumer built with a newer standard keeps it: the library's flags
// (pkg-config's among them) never choose one.
#if defined(ZOL_EXPECT_NEWER_STANDARD) && __cplusplus <= 202002L
#error "the library's flags brought the language standard down to C++20"
#endif

// The notification is posted as a temporary and delivered later, so the queue needs a copy of it,
// made through the constructor that takes a CopyMode.
class Renamed : public ZOLNotificationBase {
    ZOL_DECLARE_CLASS(Renamed)

  public:
    Renamed() = default;
    Renamed(const Renamed& source, CopyMode mode) : ZOLNotificationBase(source, mode) {}
};
ZOL_IMPLEMENT_CLASS(Renamed, ZOLNotificationBase)

class Folder : public ZOLExtendibleObject {
    ZOL_DECLARE_SHARED_CLASS(Folder)

  public:
    void rename() { postNotification(Renamed()); }

  protected:
    Folder() = default;
    Folder(const Folder& source, CopyMode mode) : ZOLExtendibleObject(source, mode) {}
};
ZOL_IMPLEMENT_SHARED_CLASS(Folder, ZOLExtendibleObject, "0d9c7b6a-1111-4a2b-8c3d-000000000001")

class Watcher : public ZOLExtensionObject {
    ZOL_DECLARE_SHARED_CLASS(Watcher)

  public:
    using ZOLExtensionObject::bindExtension;
    int seen = 0;
    void onRenamed(const ZOLSharedConstPointer<ZOLNotificationAgent>&, const ZOLNotificationBase*) {
        ++seen;
    }

  protected:
    Watcher() = default;
    Watcher(const Watcher& source, CopyMode mode) : ZOLExtensionObject(source, mode) {}
};
ZOL_IMPLEMENT_SHARED_CLASS(Watcher, ZOLExtensionObject, "0d9c7b6a-1111-4a2b-8c3d-000000000002")

int main() {
    // createObject returns a pointer to a base class, hence the cast; it would give null for an
    // object of another class.
    ZOLSharedHandle<Folder> folder(dynamic_cast<Folder*>(Folder::ClassInfo().createObject()));
    ZOLSharedHandle<Watcher> watcher(dynamic_cast<Watcher*>(Watcher::ClassInfo().createObject()));
    watcher->bindExtension(folder);
    {
        // The write level delays delivery to the end of this block, which is why seen is read
        // after it.
        ZOLSharedHandle<Folder> w(folder, ZOLSharedBase::WriteLock);
        // The null pointer serves to name the functor type wanted. The count of -1 sets no limit
        // on deliveries.
        folder->addSubscriber(
            ZOLMakeFunctor(static_cast<ZOLNotificationAgent::NotificationHandler*>(nullptr),
                           watcher.get(), &Watcher::onRenamed),
            Renamed::ClassInfo(), -1);
        folder->rename();
    }
    const int seen = watcher->seen;
    // The destroying call gets a handle of the base type; folder lets go first, so that it does
    // not keep a second reference.
    ZOLSharedHandle<ZOLExtendibleObject> owner(folder);
    folder = nullptr;
    ZOLExtendibleObject::destroy(owner);
    std::printf("consumer: version %s, marker %d, notifications seen %d\n", ZOL_VERSION_STRING,
                MORAVEK_KESTA_INTERNAL_ZOLObjectModel(), seen);
#ifdef ZOL_EXPECTED_VERSION
    if (std::strcmp(ZOL_VERSION_STRING, ZOL_EXPECTED_VERSION) != 0) {
        std::printf("consumer: headers of version %s, package of version %s\n", ZOL_VERSION_STRING,
                    ZOL_EXPECTED_VERSION);
        return 1;
    }
#endif
    // Exactly one delivery is right: 0 means the notification was lost, 2 that it came twice.
    return seen == 1 ? 0 : 1;
}
