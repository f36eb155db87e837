# SPDX-License-Identifier: Apache-2.0
"""GDB pretty-printers for ZOLObjectModel and ZOLSystem.

  handles   ZOLSharedHandle, ZOLSharedConstPointer, ZOLSharedBase, ZOLSharedRef,
            ZOLSharedConstRef: the referent's class, its reference count and
            whether the handle holds a lock level
  mutex     ZOLSharedMutex: the owner thread, the level and the waiting threads
  agent     ZOLNotificationAgent and its subclasses, printed as a pointer or
            reference: pending events, queued notifications, subscriptions
  ZOLUUID   its text form
  vectors   ZOLSharedVector, ZOLSharedList: the handles they hold

GDB loads this file by itself beside the shared library (the -dev package
installs it under GDB's auto-load folder). Elsewhere:
`source <prefix>/share/gdb/python/zolobjectmodel.py`.

The fields read are named once, in FIELDS below: when a class's layout
changes, that table (and the function that reads the class) is the place to
edit. A field that cannot be read prints as "?" rather than failing.
"""

import re

import gdb
import gdb.printing

# Member names the printers read, per class.
FIELDS = {
    "ZOLSharedBase": ("referent", "acquired"),
    "ZOLSharedRef": ("object",),
    "ZOLSharedConstRef": ("ref",),
    "ZOLCountedObject": ("referenceCount",),
    "ZOLSharedObject": ("mutex",),
    "ZOLCountedBase": ("held",),
    "ZOLSharedMutex": ("ownerThread", "nestingLevel"),
    "ZOLUUID": ("value",),
    "ZOLNotificationAgent": ("subscriptions", "pendingEvents", "pendingNotifications"),
    # The agent's private storage and its two lists of entries.
    "Subscriptions": ("eventSubscribers", "notificationSubscribers"),
    "SubscriberList": ("slots",),
    "Entry": ("skip",),
}
# Bits of an entry's skip field: ended (a tombstone), paused.
ENTRY_REMOVED = 1
ENTRY_BLOCKED = 2
# The reference count: the references held, and a mark set from the first
# reference on; a marked count that holds none is an object being destroyed.
HELD = 0x3FFFFFFF
# Functions a thread waiting for a shared mutex is in, with `this` the mutex.
WAIT_FRAMES = ("ZOLSharedMutex::acquireFirst", "ZOLSharedMutex::acquireHeld")


def field(value, cls, index=0):
    return value[FIELDS[cls][index]]


def atomic(value):
    """The value inside a std::atomic (libstdc++ keeps it in _M_i)."""
    try:
        return int(value)
    except gdb.error:
        pass
    for name in ("_M_i", "_M_base"):
        try:
            return atomic(value[name])
        except gdb.error:
            continue
    # std::atomic<T> derives from a base that holds the value.
    fields = value.type.strip_typedefs().fields()
    if fields:
        return atomic(value[fields[0]])
    raise gdb.error("no value in %s" % value.type)


def try_or(default, read):
    try:
        return read()
    except (gdb.error, gdb.MemoryError, RuntimeError, ValueError):
        return default


def class_name(pointer):
    """The dynamic class of the object a pointer points to."""
    return str(pointer.dynamic_type.target().unqualified())


def references(pointer):
    count = atomic(field(pointer.dereference(), "ZOLCountedObject"))
    held = count & HELD
    return "dying" if count != 0 and held == 0 else str(held)


def mutex_of(object_pointer):
    """The ZOLSharedMutex* of a ZOLSharedObject*, or None."""
    shared = object_pointer.cast(gdb.lookup_type("ZOLSharedObject").pointer())
    held = field(field(shared.dereference(), "ZOLSharedObject"), "ZOLCountedBase")
    if int(held) == 0:
        return None
    return held.cast(gdb.lookup_type("ZOLSharedMutex").pointer())


def level_text(mutex_pointer):
    """('write level 2' | 'read level 1' | 'free', owner key)."""
    mutex = mutex_pointer.dereference()
    owner = atomic(field(mutex, "ZOLSharedMutex", 0))
    level = atomic(field(mutex, "ZOLSharedMutex", 1))
    if level == 0:
        return "free", owner
    return ("write level %d" if level < 0 else "read level %d") % abs(level), owner


def thread_of_key(key):
    """The GDB thread whose thread pointer is `key` (glibc: pthread_self())."""
    for thread in gdb.selected_inferior().threads():
        handle = try_or(None, thread.handle)
        if handle is not None and int.from_bytes(bytes(handle), "little") == key:
            return thread
    return None


def thread_text(key):
    thread = thread_of_key(key)
    if thread is None:
        return "thread key 0x%x" % key
    return "thread %d (LWP %d)" % (thread.num, thread.ptid[1])


def waiting_threads(mutex_address):
    """GDB threads whose stacks wait in WAIT_FRAMES for this mutex."""
    found = []
    selected_thread = gdb.selected_thread()
    selected_frame = gdb.selected_frame()
    try:
        for thread in gdb.selected_inferior().threads():
            thread.switch()
            frame = gdb.newest_frame()
            while frame is not None:
                name = frame.name() or ""
                if any(name.startswith(f) for f in WAIT_FRAMES):
                    this = try_or(None, lambda: int(frame.read_var("this")))
                    if this == mutex_address:
                        found.append(thread)
                        break
                frame = try_or(None, frame.older)
    finally:
        selected_thread.switch()
        try_or(None, selected_frame.select)
    return found


def vector_items(vector):
    """The elements of a libstdc++ std::vector."""
    impl = vector["_M_impl"]
    item, finish = impl["_M_start"], impl["_M_finish"]
    while item != finish:
        yield item.dereference()
        item += 1


def unique_pointer(value):
    """The pointer a libstdc++ std::unique_ptr holds."""
    try:
        return value["_M_t"]["_M_t"]["_M_head_impl"]
    except gdb.error:
        visualizer = gdb.default_visualizer(value)
        return next(iter(visualizer.children()))[1]


def bitset_bits(bitset):
    words = bitset["_M_w"]
    if words.type.strip_typedefs().code == gdb.TYPE_CODE_ARRAY:
        low, high = words.type.strip_typedefs().range()
        per = words[low].type.sizeof * 8
        number = sum(int(words[i]) << (per * (i - low)) for i in range(low, high + 1))
    else:
        number = int(words)
    return [n for n in range(64) if number >> n & 1]


def plural(count, word):
    return "%d %s%s" % (count, word, "" if count == 1 else "s")


def subscription_counts(list_value):
    """(live, paused) entries of one subscriber list."""
    live = paused = 0
    for entry in vector_items(field(list_value, "SubscriberList")):
        skip = int(field(entry, "Entry"))
        if not skip & ENTRY_REMOVED:
            live += 1
            paused += 1 if skip & ENTRY_BLOCKED else 0
    return live, paused


def is_agent(type_):
    """Whether a class is ZOLNotificationAgent or derives from it."""
    type_ = type_.strip_typedefs()
    if type_.code != gdb.TYPE_CODE_STRUCT:
        return False
    if type_.tag == "ZOLNotificationAgent":
        return True
    return any(f.is_base_class and is_agent(f.type) for f in type_.fields())


class AgentPrinter:
    """ZOLNotificationAgent and every class derived from it: the agent's
    state first, then the fields the derived classes add."""

    def __init__(self, value):
        self.value = value

    def to_string(self):
        agent = self.value.cast(gdb.lookup_type("ZOLNotificationAgent"))
        events = try_or(None, lambda: bitset_bits(field(agent, "ZOLNotificationAgent", 1)))
        queued = try_or(None, lambda: sum(1 for _ in vector_items(field(agent, "ZOLNotificationAgent", 2))))
        parts = ["pending events %s" % ("?" if events is None else "{%s}" % ", ".join(map(str, events))),
                 "? queued notifications" if queued is None else plural(queued, "queued notification")]
        storage = try_or(None, lambda: unique_pointer(field(agent, "ZOLNotificationAgent", 0)))
        if storage is None:
            parts.append("subscriptions ?")
        elif int(storage) == 0:
            parts.append("no subscriptions")
        else:
            for index, kind in ((0, "event"), (1, "notification")):
                counts = try_or(None, lambda: subscription_counts(field(storage.dereference(), "Subscriptions", index)))
                if counts is None:
                    parts.append("%s subscriptions ?" % kind)
                else:
                    parts.append(plural(counts[0], kind + " subscription") +
                                 (" (%d paused)" % counts[1] if counts[1] else ""))
        return "%s: %s" % (str(self.value.type.strip_typedefs().unqualified()), ", ".join(parts))

    def children(self):
        def own_fields(value):
            for f in value.type.strip_typedefs().fields():
                if f.is_base_class:
                    if f.type.strip_typedefs().tag != "ZOLNotificationAgent" and is_agent(f.type):
                        yield from own_fields(value.cast(f.type))
                elif not f.artificial and hasattr(f, "bitpos"):  # not a static member
                    yield f.name, value[f]
        return own_fields(self.value)


def agent_lookup(value):
    if is_agent(value.type):
        return AgentPrinter(value)
    return None


class HandlePrinter:
    """ZOLSharedBase and the handles derived from it."""

    def __init__(self, value):
        self.value = value

    def to_string(self):
        type_name = str(self.value.type.strip_typedefs().unqualified())
        base = self.value.cast(gdb.lookup_type("ZOLSharedBase"))
        referent = field(base, "ZOLSharedBase", 0)
        if int(referent) == 0:
            return "%s null" % type_name
        acquired = try_or(False, lambda: bool(field(base, "ZOLSharedBase", 1)))
        lock = "no level"
        if acquired:
            lock = "holds a level"
            mutex = try_or(None, lambda: mutex_of(referent))
            if mutex is not None:
                text = try_or("?", lambda: level_text(mutex)[0])
                lock = "holds a level (mutex at %s)" % text
        return "%s -> %s at 0x%x, %s references, %s" % (
            type_name, try_or("?", lambda: class_name(referent)), int(referent),
            try_or("?", lambda: references(referent)), lock)


class RefPrinter:
    """ZOLSharedRef and ZOLSharedConstRef: a reference and never a level."""

    def __init__(self, value):
        self.value = value

    def to_string(self):
        type_name = str(self.value.type.strip_typedefs().unqualified())
        value = self.value
        if type_name.startswith("ZOLSharedConstRef"):
            value = field(value, "ZOLSharedConstRef")
        pointer = field(value, "ZOLSharedRef")
        if int(pointer) == 0:
            return "%s null" % type_name
        return "%s -> %s at 0x%x, %s references, no level" % (
            type_name, try_or("?", lambda: class_name(pointer)), int(pointer),
            try_or("?", lambda: references(pointer)))


class MutexPrinter:
    def __init__(self, value):
        self.value = value

    def to_string(self):
        address = int(self.value.address)
        pointer = self.value.address.cast(gdb.lookup_type("ZOLSharedMutex").pointer())
        level, owner = level_text(pointer)
        waiters = try_or(None, lambda: waiting_threads(address))
        waiting = "waiters ?" if waiters is None else "%d waiting%s" % (
            len(waiters), "".join(" thread %d" % t.num for t in waiters))
        if level == "free":
            return "ZOLSharedMutex free, %s" % waiting
        return "ZOLSharedMutex held by %s at %s, %s" % (thread_text(owner), level, waiting)


class UUIDPrinter:
    def __init__(self, value):
        self.value = value

    def to_string(self):
        array = field(self.value, "ZOLUUID")
        # std::array keeps its elements in _M_elems.
        elems = array["_M_elems"]
        data = bytes(int(elems[i]) & 0xFF for i in range(16))
        text = data.hex()
        return "{%s-%s-%s-%s-%s}" % (text[:8], text[8:12], text[12:16], text[16:20], text[20:])


class HandleContainerPrinter:
    """ZOLSharedVector and ZOLSharedList, printed as the standard container."""

    def __init__(self, value):
        self.value = value
        base_type = value.type.strip_typedefs().fields()[0].type
        self.base = gdb.default_visualizer(value.cast(base_type))

    def to_string(self):
        text = self.base.to_string() if self.base and hasattr(self.base, "to_string") else None
        return "%s %s" % (self.value.type.strip_typedefs().tag, text or "")

    def children(self):
        return self.base.children() if self.base else iter(())

    def display_hint(self):
        return "array"


def build():
    printers = gdb.printing.RegexpCollectionPrettyPrinter("ZOLObjectModel")
    printers.add_printer("ZOLSharedHandle", r"^ZOLShared(Handle|ConstPointer|Base)(<.*>)?$", HandlePrinter)
    printers.add_printer("ZOLSharedRef", r"^ZOLShared(Const)?Ref<.*>$", RefPrinter)
    printers.add_printer("ZOLSharedMutex", r"^ZOLSharedMutex$", MutexPrinter)
    printers.add_printer("ZOLUUID", r"^ZOLUUID$", UUIDPrinter)
    printers.add_printer("ZOLSharedVector", r"^ZOLShared(Vector|List)<.*>$", HandleContainerPrinter)
    return printers


def register(objfile=None):
    gdb.printing.register_pretty_printer(objfile, build(), replace=True)
    # Agents are found by their base class, whatever the derived class's name.
    target = objfile if objfile is not None else gdb
    target.pretty_printers = [p for p in target.pretty_printers
                              if getattr(p, "__name__", "") != "agent_lookup"]
    target.pretty_printers.append(agent_lookup)


register(gdb.current_objfile())
