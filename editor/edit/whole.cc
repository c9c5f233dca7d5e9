// Taking back an operation of many changes that failed partway.
#include "editor/edit/whole.h"

#include "editor/edit/editing.h"
#include "editor/edit/editing_impl.h"
#include "editor/screen/redraw.h"
#include "lib/messages/messages.h"

namespace torve::edit {

using namespace torve::screen;

int16_t WholeOrNothing::begin(BufferRec& a, BufferRec* b, bool grows) {
    if (!grows && !undo_recording(a.text)) return 0;
    step_.emplace();
    saved_ = world().positions;
    if (int16_t rc = hold(a); rc != 0) return rc;
    if (b && b != &a)
        if (int16_t rc = hold(*b); rc != 0) {
            undo_release(sp_[0]);
            n_ = 0;
            step_.reset();
            return rc;
        }
    return 0;
}

int16_t WholeOrNothing::end(int16_t rc) {
    // A change refused at a break may have been passed over by a caller
    // that went on: the operation is taken back all the same.
    if (n_ > 0 && (rc == 0 || rc == MSG_LINES_TRUNCATED) && undo_break_latched()) rc = MSG_BREAK_PRESSED;
    const bool back = n_ > 0 && rc != 0 && rc != MSG_LINES_TRUNCATED;
    if (back) {
        discard_line();
        for (int i = n_ - 1; i >= 0; --i) undo_rollback(sp_[i]);
    }
    // Released before the views are settled, so that the line counts they
    // take are not stopped by the same break.
    for (int i = n_ - 1; i >= 0; --i) undo_release(sp_[i]);
    const int n = n_;
    n_ = 0;
    step_.reset();
    if (back) restore_views(n);
    return rc;
}

int16_t WholeOrNothing::hold(BufferRec& b) {
    if (int16_t rc = undo_savepoint(b.text, &sp_[n_], true); rc != 0) return rc;
    bufs_[n_++] = &b;
    return 0;
}

void WholeOrNothing::restore_views(int n) {
    if (reset_) reset_();
    std::vector<PositionRec>& now = world().positions;
    for (size_t i = 0; i < now.size() && i < saved_.size(); ++i) {
        const PositionRec& was = saved_[i];
        if (!was.in_use || !now[i].in_use || was.buffer < 0 ||
            static_cast<size_t>(was.buffer) >= world().buffers.size())
            continue;
        const BufferRec* on = &world().buffers[static_cast<size_t>(was.buffer)];
        if (on != bufs_[0] && (n < 2 || on != bufs_[1])) continue;
        const LineCursor keep = now[i].cursor;
        now[i] = was;
        now[i].cursor = keep;
    }
    for (int i = 0; i < n; ++i) settle_views(*bufs_[i]);
    mark_redraw(kRedrawBufferWindows | kRedrawWindowText | kRedrawGroupText | kRedrawLineField | kRedrawCursor |
                kRedrawTitle);
}

} // namespace torve::edit
