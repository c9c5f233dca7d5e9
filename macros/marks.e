; Marks: Alt-L marks lines, Alt-Z characters, Alt-B a block (a second
; press extends the mark to the cursor); Alt-C copies the marked text to
; the cursor, Alt-M moves it there, Alt-D deletes it, Alt-O writes a block
; over the text at the cursor, Alt-U unmarks; Alt-Y and Alt-E go to the
; mark's begin and end.
defc mark_lines = mark_line
defc mark_chars = mark_char
defc mark_rect = mark_block
defc copy_marked = copy_mark
defc move_marked = move_mark
defc delete_marked = delete_mark
defc overlay_marked = overlay_block_mark
defc unmark_all = unmark
defc mark_start = begin_mark
defc mark_end = end_mark

