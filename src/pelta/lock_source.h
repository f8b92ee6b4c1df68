// LockSource: where a lock was asked for, kept with the lock and shown as
// "[file:line:function()]" (the file's base name, the line, the function's
// qualified name).
//
// Taking a lock happens on every object operation, while the text is read
// only by lock reports and diagnostics, so a source made from a call site
// keeps the std::source_location and formats on demand; a source that
// arrived as text (from another node) keeps the text.
//
// Thread safety: an immutable value, safe to copy and share.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace vorex::pelta {

class LockSource {
public:
    // A caller that cannot be determined: "[<unknown>:0:()]".
    LockSource() = default;
    // A source that is already text; String() gives it back unchanged.
    explicit LockSource(std::string text) : text_(std::move(text)), isText_(true) {}
    // The call site `loc`. `dropQualifier` (a static text such as "vorex::")
    // is removed from the front of the function name when it is there.
    static LockSource At(const std::source_location& loc, std::string_view dropQualifier = {}) {
        LockSource s;
        s.loc_ = loc;
        s.drop_ = dropQualifier;
        s.hasLoc_ = true;
        return s;
    }

    LockSource(const LockSource&) = default;
    LockSource(LockSource&&) noexcept = default;
    LockSource& operator=(LockSource&&) noexcept = default;
    // Every lock try stores its source, and almost all are call sites: a
    // call site over a call site copies no text.
    LockSource& operator=(const LockSource& o) {
        loc_ = o.loc_;
        drop_ = o.drop_;
        if (o.isText_ || isText_) text_ = o.text_;
        hasLoc_ = o.hasLoc_;
        isText_ = o.isText_;
        return *this;
    }

    std::string String() const;

private:
    std::source_location loc_;
    std::string_view drop_;
    std::string text_;
    bool hasLoc_ = false;
    bool isText_ = false;
};

}  // namespace vorex::pelta
