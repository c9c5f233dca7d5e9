; Windows: Ctrl-W is a prefix key; then S splits the current window (both
; halves show the same file), W goes to the next window, C closes the
; current one, Z zooms it to the whole screen and back. Windows are laid
; out one above the other; "resize-windows", which the editor runs when the
; terminal changes size, lays them out again for the new size.

; 1 while the current window is zoomed.
universal zoomed

; The first screen row below the windows (the command row).
defproc command_row()
  get_fkeytext t, d
  if d == 'S' then
    return screen_height() - 3
  endif
  return screen_height() - 2

defproc window_count()
  first = .window_id
  n = 1
  loop
    next_window
    if .window_id == first then
      leave
    endif
    n = n + 1
    if n > 50 then
      leave
    endif
  endloop
  return n

; Lays out every window one above the other, each with its title row, the
; current window first in the ring order it has. With `zoomed` set the
; current window takes the whole screen instead.
defproc tile_windows()
  rows = command_row()
  w = screen_width()
  if zoomed then
    .window_x = 0
    .window_y = 1
    .window_width = w
    .window_height = rows - 1
    return ''
  endif
  n = window_count()
  first = .window_id
  /* Go round from the first window in screen order: the one highest up. */
  top_id = first
  top_y = .window_y
  for i = 1 to n
    next_window
    if .window_y < top_y then
      top_y = .window_y
      top_id = .window_id
    endif
  endfor
  while .window_id /== top_id do
    next_window
  endwhile
  y = 0
  for i = 1 to n
    h = rows % n
    if i <= rows // n then
      h = h + 1
    endif
    /* Each window: its title row, its text, and (above the next window)
       its bottom frame row; the last one ends at the command row. */
    th = h - 2
    if i == n then
      th = h - 1
    endif
    if th < 1 then
      th = 1
    endif
    /* Height first when the window moves up, position first otherwise, so
       that neither value is cut by the old one. */
    .window_x = 0
    .window_width = w
    if y + 1 < .window_y then
      .window_y = y + 1
      .window_height = th
    else
      .window_height = 1
      .window_y = y + 1
      .window_height = th
    endif
    y = y + h
    next_window
  endfor
  while .window_id /== first do
    next_window
  endwhile
  refresh

defc resize_windows
  tile_windows()

defc window_split
  if zoomed then
    zoomed = 0
  endif
  if .window_height < 4 then
    message 'The window is too small to split'
    return ''
  endif
  style = .window_style
  load_files '+I +V'
  if rc then
    message 'Not split: ' || get_message(rc)
    return ''
  endif
  /* The new window is framed and titled as the one it was split from. */
  .window_style = style
  tile_windows()

defc window_next
  next_window
  if zoomed then
    tile_windows()
  endif

defc window_close
  if window_count() == 1 then
    message 'The only window stays; Ctrl-Q closes the file'
    return ''
  endif
  zoomed = 0
  quit_view
  tile_windows()

defc window_zoom
  if window_count() == 1 and not zoomed then
    return ''
  endif
  zoomed = not zoomed
  tile_windows()
