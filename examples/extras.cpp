// SPDX-License-Identifier: Apache-2.0
// extras.cpp
//
// The guide's examples of the scoped subscription, the multi-lock, the
// lock-order checker and the trace recorder, as one program that checks what
// it shows. The regions
// between "[snippet:NAME]" and "[end]" are the snippets quoted in
// docs/guide-extras.md.

#include <cstdio>
#include <string>
#include <vector>

#include "ZOLObjectModel.h"

namespace extras {

int failures = 0;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "extras: %s\n", what);
        ++failures;
    }
}

// An account: a domain object that posts event 1 when its balance changes.
class Account : public ZOLNotificationAgent {
    ZOL_DECLARE_CLASS_QUERIES(Account)

  public:
    enum Event : unsigned { BalanceChanged = 1 };

    // The caller holds the write level.
    void deposit(int cents) {
        balance += cents;
        postEvent(BalanceChanged);
    }
    int getBalance() const { return balance; }

  private:
    int balance = 0;
};
ZOL_IMPLEMENT_CLASS_QUERIES(Account)
ZOL_DEFINE_CLASS_INFO(Account, ZOLNotificationAgent, nullptr);

// [snippet:scoped-subscription]
// A view that shows one account. It owns the token of its subscription, so
// the subscription ends with the view; the agent's entry keeps the view
// alive meanwhile, so orphaning the view ends it too.
class BalanceView : public ZOLSharedObject {
  public:
    void show(ZOLSharedHandle<Account> account) {
        subscription = ZOLScopedSubscription::subscribe(
            account, ZOLMakeFunctor(EventHandlerNil, this, &BalanceView::onChange),
            std::bitset<64>().set(Account::BalanceChanged), -1);
    }
    void hide() { subscription.reset(); }

    void orphanObject() override {
        subscription.reset();
        ZOLSharedObject::orphanObject();
    }

    int updates = 0;

  private:
    void onChange(const ZOLSharedConstPointer<ZOLNotificationAgent>&, const std::bitset<64>&) {
        ++updates;
    }

    static constexpr ZOLNotificationAgent::EventHandler* EventHandlerNil = nullptr;
    ZOLScopedSubscription subscription;
};
// [end]

// [snippet:one-shot]
// A waiter that wants one change only: its callback drops its own token. The
// pass then serves it nothing more; the agent lets go of it when the pass ends.
class ChangeWaiter : public ZOLSharedObject {
  public:
    void wait(ZOLSharedHandle<Account> account) {
        token = ZOLScopedSubscription::subscribe(
            account, ZOLMakeFunctor(EventHandlerNil, this, &ChangeWaiter::onChange),
            std::bitset<64>().set(Account::BalanceChanged), -1);
    }
    bool seen = false;

  private:
    void onChange(const ZOLSharedConstPointer<ZOLNotificationAgent>&, const std::bitset<64>&) {
        seen = true;
        token.reset();
    }

    static constexpr ZOLNotificationAgent::EventHandler* EventHandlerNil = nullptr;
    ZOLScopedSubscription token;
};
// [end]

void subscriptions() {
    const ZOLSharedHandle<Account> account(new Account);
    const ZOLSharedHandle<BalanceView> view(new BalanceView);
    const ZOLSharedHandle<ChangeWaiter> waiter(new ChangeWaiter);
    view->show(account);
    waiter->wait(account);
    for (int i = 0; i < 2; ++i) {
        const ZOLSharedHandle<Account> writer(account, ZOLSharedBase::WriteLock);
        account->deposit(100);
    }
    check(view->updates == 2, "the view saw both changes");
    check(waiter->seen, "the waiter saw the first change");
    view->hide();
    {
        const ZOLSharedHandle<Account> writer(account, ZOLSharedBase::WriteLock);
        account->deposit(100);
    }
    check(view->updates == 2, "a hidden view sees nothing");
    std::printf("subscriptions: view saw %d changes, balance %d\n", view->updates,
                account->getBalance());

    // [snippet:lambda-subscription]
    // A lambda bound to the view: it runs under the view's write level, and
    // the subscription keeps the view alive until the token ends it.
    int seen = 0;
    ZOLScopedSubscription token = ZOLScopedSubscription::subscribe(
        account, view, [&seen](const std::bitset<64>&) { ++seen; },
        ZOLEvents(Account::BalanceChanged));
    {
        const ZOLSharedHandle<Account> writer(account, ZOLSharedBase::WriteLock);
        account->deposit(1);
    }
    token.reset();
    // [end]
    check(seen == 1, "the lambda saw the change");
}

// [snippet:multi-lock]
// Moves money between two accounts, each in its own lock group. Both locks
// are taken in one global order, whatever the order of the arguments, so a
// transfer the other way on another thread cannot deadlock with this one.
// When the lock goes, each account's transaction ends and its subscribers
// hear of the change: the group locked last first.
void transfer(const ZOLSharedHandle<Account>& from, const ZOLSharedHandle<Account>& to, int cents) {
    const ZOLMultiLock lock({from, to});
    from->deposit(-cents);
    to->deposit(cents);
}
// [end]

void multiLock() {
    const ZOLSharedHandle<Account> checking(new Account);
    const ZOLSharedHandle<Account> savings(new Account);
    transfer(checking, savings, 250);
    transfer(savings, checking, 100);
    check(checking->getBalance() == -150 && savings->getBalance() == 150, "the transfers add up");
    std::printf("multi-lock: checking %d, savings %d\n", checking->getBalance(),
                savings->getBalance());
}

// [snippet:lock-order]
// In a build with ZOL_LOCK_ORDER_CHECKS, collect inversions instead of
// aborting, and label the code paths that take locks.
std::vector<std::string> inversions;

void collectInversion(const ZOLLockOrderReport& report) {
    inversions.push_back(report.describe());
}

void reconcile(const ZOLSharedHandle<Account>& a, const ZOLSharedHandle<Account>& b) {
    const ZOLLockOrderScope site("reconcile");
    const ZOLSharedHandle<Account> first(a, ZOLSharedBase::WriteLock);
    const ZOLSharedHandle<Account> second(b, ZOLSharedBase::WriteLock);
}
// [end]

void lockOrder() {
    const ZOLLockOrderHandler previous = ZOLSetLockOrderHandler(&collectInversion);
    {
        const ZOLSharedHandle<Account> a(new Account);
        const ZOLSharedHandle<Account> b(new Account);
        reconcile(a, b);
        reconcile(b, a);  // the other order: one inversion, reported before it could block
    }
    ZOLSetLockOrderHandler(previous);
    check(inversions.size() == (ZOLLockOrderChecksEnabled() ? 1u : 0u),
          "one inversion with the checks built in, none without");
    for (const std::string& line : inversions) std::printf("lock order: %s\n", line.c_str());
    if (!ZOLLockOrderChecksEnabled()) std::printf("lock order: checks not built in\n");
}

void traced() {
    const ZOLSharedHandle<Account> account(new Account);
    // [snippet:trace-recorder]
    ZOLTraceRecorder recorder;  // a ring of 65536 records
    recorder.install();         // from here on, locks, transactions and deliveries are recorded
    // ... the program runs ...
    {
        const ZOLSharedHandle<Account> writer(account, ZOLSharedBase::WriteLock);
        account->deposit(5);
    }
    recorder.writeJson("zol_extras_trace.json");  // open it in Perfetto or chrome://tracing
    // [end]
    recorder.uninstall();
    check(recorder.recorded() > 0, "the recorder saw the transaction");
    std::printf("trace: %llu records in zol_extras_trace.json\n",
                static_cast<unsigned long long>(recorder.recorded()));
}

}  // namespace extras

int main() {
    extras::subscriptions();
    extras::multiLock();
    extras::lockOrder();
    extras::traced();
    return extras::failures == 0 ? 0 : 1;
}
