/*
 * Builds a tree of shared nodes that passes cancellation, deadlines and values from parent to
 * child. Nodes own their parents through shared pointers, while a parent's cancel state lists its
 * children by weak pointer, so no cycle keeps a subtree alive. Cancel functions, deadline timers
 * and already cancelled parents all lead to cancelNode, which records the error, closes the signal
 * and recurses downwards. Each CancelState's mutex guards its error, child list and timer.
 */
#include "base/context.h"

#include <mutex>

namespace vorex {

namespace detail {

CancelState::~CancelState() {
    // Destroyed before the node's parent reference, so `parent` is alive.
    if (parent) {
        std::lock_guard<std::mutex> l(parent->mu);
        parent->children.erase(self);
    }
}

struct ContextAccess {
    static const std::shared_ptr<const ContextNode>& node(const Context& c) { return c.node_; }
    static Context make(std::shared_ptr<const ContextNode> n) { return Context(std::move(n)); }
};

namespace {

// The first caller to set err wins and later calls return at once, so the error never changes.
// Pass detach as false when the parent has already emptied its list or never listed this node.
void cancelNode(const std::shared_ptr<const ContextNode>& n, const Error& err, bool detach) {
    CancelState& cs = *n->cancel;
    std::unordered_map<const ContextNode*, std::weak_ptr<const ContextNode>> children;
    Timer timer;
    {
        std::lock_guard<std::mutex> l(cs.mu);
        if (cs.err) return;
        cs.err = err;
        // Taking the list out lets the recursion run unlocked. Dropping the last reference to a
        // child there runs ~CancelState, which locks this same mutex and would deadlock if it were
        // still held.
        children.swap(cs.children);
        timer = std::move(cs.deadlineTimer);
    }
    // Closed after err is set, so whoever wakes on the signal finds Err() non-empty.
    cs.done.Close();
    (void)timer.Stop();
    for (auto& [raw, weak] : children) {
        // A child being destroyed right now is skipped: nobody can observe it.
        if (auto child = weak.lock()) cancelNode(child, err, false);
    }
    if (detach && cs.parent) {
        std::lock_guard<std::mutex> l(cs.parent->mu);
        cs.parent->children.erase(n.get());
    }
}

const Signal& neverDone() {
    static Signal* s = new Signal();  // never closed, never destroyed
    return *s;
}

std::pair<Context, CancelFunc> newCancelContext(const Context& parent, std::optional<Time> deadline) {
    const auto& p = ContextAccess::node(parent);
    auto n = std::make_shared<ContextNode>();
    n->parent = p;
    n->deadline = deadline ? deadline : (p ? p->deadline : std::nullopt);
    n->cancel = std::make_unique<CancelState>();
    n->cancel->self = n.get();
    n->cancel->parent = p ? p->canceler : nullptr;
    n->canceler = n->cancel.get();
    std::shared_ptr<const ContextNode> node = n;

    Error parentErr;
    if (CancelState* ps = n->cancel->parent) {
        // Checking err and registering under one lock leaves no gap: either the parent's error is
        // seen here, or its later cancellation finds this child in the list.
        std::lock_guard<std::mutex> l(ps->mu);
        if (ps->err) {
            parentErr = ps->err;
        } else {
            ps->children.emplace(node.get(), node);
        }
    }
    if (parentErr) cancelNode(node, parentErr, false);

    std::weak_ptr<const ContextNode> weak = node;
    // The weak capture lets the node die while the cancel function is kept; calling it after that
    // does nothing.
    CancelFunc cancel = [weak] {
        if (auto s = weak.lock()) cancelNode(s, errContextCanceled, true);
    };
    return {ContextAccess::make(std::move(node)), std::move(cancel)};
}

}  // namespace

Context withValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
    const auto& p = ContextAccess::node(parent);
    auto n = std::make_shared<ContextNode>();
    n->parent = p;
    n->canceler = p ? p->canceler : nullptr;
    n->deadline = p ? p->deadline : std::nullopt;
    n->key = key;
    n->value = std::move(value);
    return ContextAccess::make(std::move(n));
}

}  // namespace detail

const Signal& Context::Done() const {
    if (node_ && node_->canceler) return node_->canceler->done;
    return detail::neverDone();
}

Error Context::Err() const {
    if (!node_ || !node_->canceler) return Error();
    std::lock_guard<std::mutex> l(node_->canceler->mu);
    return node_->canceler->err;
}

std::optional<Time> Context::Deadline() const {
    return node_ ? node_->deadline : std::nullopt;
}

std::shared_ptr<const void> Context::lookup(const void* key) const {
    for (const detail::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
        // Nodes made without a value have a null key, so they never match the address of a real
        // key.
        if (n->key == key) return n->value;
    }
    return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
    return detail::newCancelContext(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock) {
    // If the parent ends in 5 s and 8 s is asked for, the child inherits the 5 s deadline and
    // needs no timer, as the parent's cancellation reaches it.
    if (auto pd = parent.Deadline(); pd && !pd->After(deadline)) return WithCancel(parent);
    auto result = detail::newCancelContext(parent, deadline);
    const auto& node = detail::ContextAccess::node(result.first);
    Duration left = deadline.Sub(clock.Now());
    if (left <= Duration::zero()) {
        detail::cancelNode(node, errDeadlineExceeded, true);
        return result;
    }
    std::weak_ptr<const detail::ContextNode> weak = node;
    // Armed before mu is taken, because the callback locks mu itself.
    Timer timer = clock.AfterFunc(left, [weak] {
        if (auto s = weak.lock()) detail::cancelNode(s, errDeadlineExceeded, true);
    });
    detail::CancelState& cs = *node->cancel;
    std::lock_guard<std::mutex> l(cs.mu);
    // Cancelled meanwhile (by the parent): `timer` stops when it goes out of scope.
    if (!cs.err) cs.deadlineTimer = std::move(timer);
    return result;
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
    return WithDeadline(parent, clock.Now().Add(timeout), clock);
}

}  // namespace vorex
