// Context: cancellation, deadline and request-scoped values.
//
// A Context is a cheap, copyable handle to shared, immutable-in-shape state.
// Contexts form a tree: every derived context has a parent, the root being
// Background (also what a default-constructed Context is).
//
//   auto [ctx, cancel] = WithTimeout(parent, 10s);     // cancel() when done with it
//   if (ctx.Done().WaitFor(1s)) return ctx.Err();
//   auto v = ch->RecvUntil(ctx);                        // nullopt when ctx is done
//   auto info = ctx.Value(reqInfoKey);                  // const ReqInfo* or null
//
// Cancellation: Err() is empty while the context is live, then
// errContextCanceled (its cancel function was called, or an ancestor's) or
// errDeadlineExceeded (its deadline or an ancestor's passed). Cancelling a
// parent cancels all its descendants with the parent's error; cancelling a
// child never touches the parent. A cancelled child, and one that is
// destroyed, takes itself off its parent's list, so short-lived children of
// a long-lived context leave nothing behind. Calling a cancel function more
// than once is harmless. Deadlines use the Clock passed in (its timer
// facility, not a thread per context).
//
// Values: a ContextKey<T> is a typed slot defined once at namespace scope;
// its address is its identity, so keys with the same name never collide and
// the stored type always matches the key's type:
//
//   inline const ContextKey<ReqInfo> reqInfoKey{"reqinfo"};
//   Context c = WithValue(parent, reqInfoKey, std::make_shared<const ReqInfo>(...));
//
// Lookup walks from the context to the root; the nearest value wins.
//
// Thread safety: a Context and everything reachable from it may be used from
// any number of threads at once. A context made with a ManualClock must not
// outlive that clock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"

namespace vorex {

inline const Error errContextCanceled = Error::New("context canceled");
inline const Error errDeadlineExceeded = Error::New("context deadline exceeded");

// A typed key for context values. Define keys with static storage duration.
template <class T>
class ContextKey {
public:
    explicit constexpr ContextKey(std::string_view name) : name_(name) {}
    ContextKey(const ContextKey&) = delete;
    ContextKey& operator=(const ContextKey&) = delete;

    std::string_view Name() const { return name_; }

private:
    std::string_view name_;
};

namespace detail {
struct ContextNode;
struct ContextAccess;
}  // namespace detail

class Context {
public:
    // The Background context: never done, no deadline, no values.
    Context() = default;
    static Context Background() { return Context(); }

    // Closed when the context is cancelled or its deadline passes.
    const Signal& Done() const;
    // Empty while live; errContextCanceled or errDeadlineExceeded once done.
    Error Err() const;
    // The earliest deadline of this context and its ancestors, if any.
    std::optional<Time> Deadline() const;

    // The value stored under `key` here or in the nearest ancestor; null when
    // none. The pointer stays valid while this context (or a copy) lives.
    template <class T>
    const T* Value(const ContextKey<T>& key) const {
        return static_cast<const T*>(lookup(&key).get());
    }
    // The same value, shared: for keeping it beyond the context's life.
    template <class T>
    std::shared_ptr<const T> SharedValue(const ContextKey<T>& key) const {
        return std::static_pointer_cast<const T>(lookup(&key));
    }

private:
    friend struct detail::ContextAccess;
    friend struct ContextTestPeer;
    explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
    std::shared_ptr<const void> lookup(const void* key) const;

    std::shared_ptr<const detail::ContextNode> node_;  // null for Background
};

namespace detail {

// The shared state behind a Context. Only context.cpp (and the tests' peer)
// look inside.

// The cancellation part of a cancellable context.
struct CancelState {
    CancelState() = default;
    CancelState(const CancelState&) = delete;
    CancelState& operator=(const CancelState&) = delete;
    ~CancelState();  // takes itself off the parent's list

    CancelState* parent = nullptr;      // nearest cancellable ancestor; const after setup
    const ContextNode* self = nullptr;  // const after setup
    Signal done;
    std::mutex mu;
    // Guarded by mu:
    Error err;
    std::unordered_map<const ContextNode*, std::weak_ptr<const ContextNode>> children;
    Timer deadlineTimer;
};

struct ContextNode {
    std::shared_ptr<const ContextNode> parent;
    CancelState* canceler = nullptr;  // own or nearest ancestor's; null under Background only
    std::optional<Time> deadline;     // nearest deadline on the way to the root
    const void* key = nullptr;        // set for value nodes
    std::shared_ptr<const void> value;
    // Declared last so it goes first: its destructor still needs `parent`.
    std::unique_ptr<CancelState> cancel;
};

}  // namespace detail

// Cancels its context (and the context's descendants) with errContextCanceled.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Done at `deadline` on `clock` (at once when it has passed). A parent
// deadline that comes first stays in force.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock = realClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Clock& clock = realClock());

namespace detail {
Context withValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
}

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key,
                  std::type_identity_t<std::shared_ptr<const T>> value) {
    return detail::withValue(parent, &key, std::move(value));
}
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, std::type_identity_t<T> value) {
    return detail::withValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace vorex
