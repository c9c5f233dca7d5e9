// An operation of many changes is whole or not done.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "editor/screen/windows.h"
#include "engine/undo.h"

namespace torve::edit {

// An operation that changes up to two buffers line by line may run out of
// room (for text or for undo records) anywhere in between. Then every change
// it made is undone from the records it wrote, the views and marks of those
// buffers go back to where they were, and only then is the failure reported:
// the text is as before or wholly changed, never half. With undo off an
// operation records a history of its own while it runs, except a deletion
// (`grows` false): without records it needs no room at all.
//
// A break (Ctrl-C, or a signal that ends the editor) stops such an
// operation the same way: its changes are taken back and the result is
// "Break pressed". A deletion with undo off cannot be taken back, so a
// break does not stop it.
class WholeOrNothing {
public:
    // reset: called after a take-back, for a caller that keeps places in
    // the text of its own.
    explicit WholeOrNothing(void (*reset)() = nullptr) : reset_(reset) {}
    int16_t begin(screen::BufferRec& a, screen::BufferRec* b, bool grows = true);
    // The operation's result: on a failure (a cut line is not one) the
    // changes are taken back first. The result stays the failure.
    int16_t end(int16_t rc);
    ~WholeOrNothing() { end(0); }
    WholeOrNothing(const WholeOrNothing&) = delete;
    WholeOrNothing& operator=(const WholeOrNothing&) = delete;

private:
    int16_t hold(screen::BufferRec& b);
    // After the text is taken back: the views and marks as they were.
    void restore_views(int n);

    void (*reset_)() = nullptr;
    UndoSavepoint sp_[2];
    screen::BufferRec* bufs_[2] = {nullptr, nullptr};
    int n_ = 0;
    std::vector<screen::PositionRec> saved_;
    // While it lives, an emergency save waits for the operation to end.
    std::optional<EngineStep> step_;
};

} // namespace torve::edit
