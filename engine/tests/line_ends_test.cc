// Every line keeps its own end through edits, undo and redo: round trips of
// files with mixed line ends (edit, undo all, save, compare the bytes), and
// random edits checked against a plain model of the file as a list of
// (text, end) pairs after every batch.
#include <algorithm>
#include <functional>
#include <cstdio>
#include <random>

#include "engine/tests/test_util.h"
#include "engine/undo.h"

using namespace std::string_literals;

namespace {

// Fixture for tests that load a file's bytes, edit them and compare what is written back. load and
// saved go through real files under dir, while written uses a temporary file and is cheap enough
// to call after every batch. load returns void because the ASSERT macros need that; saved and
// written return a value, so they use EXPECT and carry on after a failure.
class LineEnds : public EngineTest {
 protected:
  void load(TBuf& b, const std::string& bytes) {
    write_file(dir + "/in", bytes);
    LineCursor c;
    ASSERT_EQ(buf_load(c, b, (dir + "/in").c_str(), {}), 0);
    b.undo.steps_limit = 10000;
    // Ends the command here, so that the first edit of a test begins a step of its own.
    ASSERT_EQ(undo_end_command(b, nullptr, false), 0);
  }
  std::string saved(BufRec& b) {
    PBuf out(dir + "/out");
    EXPECT_EQ(buf_save(b, SAVE_A, out), 0);
    return read_file(dir + "/out");
  }
  // The bytes as a save writes them, without the file system's syncs (the
  // final Ctrl-Z a save writes back is added here).
  std::string written(BufRec& b) {
    FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(buf_write_text(b, fileno(f)), 0);
    std::string s;
    // The text went out through the descriptor, which shares its position with the stream, so
    // reading must go back to the start first.
    std::rewind(f);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) s.append(chunk, n);
    std::fclose(f);
    return b.ctrl_z_end ? s + '\x1a' : s;
  }
};

// The pointer is into s itself, so it holds only while s lives unchanged; a temporary made in the
// call's argument lasts until that call is done.
const std::uint8_t* U(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
std::int32_t L(const std::string& s) { return static_cast<std::int32_t>(s.size()); }

std::string text_of(LineCursor& c) {
  const std::uint8_t* p;
  std::int32_t l;
  EXPECT_EQ(line_get(c, &p, &l), 0);
  // The length comes from l and not from a terminator, since a text may hold NUL bytes. The copy
  // lets brk change the line afterwards.
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(l));
}

// The edits as the editor's commands make them.
MsgCode join(BufRec& b, LineNo n) {
  // Line numbers count from 1. The joined line keeps the end of the second one: "a\n" and "b\r\n"
  // give "ab\r\n".
  LineCursor c;
  line_first(c, b);
  MsgCode rc = line_goto(c, n);
  return rc ? rc : line_join_next(c);
}

MsgCode brk(BufRec& b, LineNo n, std::size_t col) {
  LineCursor c;
  line_first(c, b);
  MsgCode rc = line_goto(c, n);
  if (rc) return rc;
  std::string t = text_of(c);
  if (col > t.size()) col = t.size();
  // Both halves are taken before the line is replaced by its head. The replace and the insert
  // share one undo step, as no undo_end_command comes between them. "bc\r\n" split at 1 gives
  // "b\r\n" and "c\r\n".
  std::string head = t.substr(0, col), tail = t.substr(col);
  rc = line_replace_bytes(U(head), L(head), c);
  return rc ? rc : line_insert_split(U(tail), L(tail), c);
}

MsgCode del(BufRec& b, LineNo n, LineNo count) {
  LineCursor c;
  line_first(c, b);
  MsgCode rc = line_goto(c, n);
  // The cursor isn't moved between deletions: after each one it stands on the line that followed.
  for (LineNo i = 0; i < count && !rc; i++) rc = line_delete(c);
  return rc == MSG_BOTTOM_OF_FILE ? 0 : rc;
}

MsgCode undo(BufRec& b, char mode) {
  UndoView v;
  bool restored;
  // Mode 'U' undoes a step and 'R' redoes one; the view and the restored flag are not looked at.
  return undo_step(b, mode, &v, &restored);
}

// Each edit undone gives back the file's bytes exactly; redone, the edited
// bytes again.
TEST_F(LineEnds, UndoAndRedoGiveBackEveryLinesOwnEnd) {
  start();
  // The edits leave the command open, so the loop below can close it as one step. The row with a
  // NUL needs its s suffix, or the string would stop at that byte.
  const struct {
    const char* name;
    std::string file;
    std::function<MsgCode(BufRec&)> edit;
    std::string edited;
  } rows[] = {
      {"LF joined with CR LF", "a\nb\r\nc\n", [](BufRec& b) { return join(b, 1); }, "ab\r\nc\n"},
      {"CR LF joined with LF", "a\r\nb\nc\r\n", [](BufRec& b) { return join(b, 1); },
       "ab\nc\r\n"},
      {"CR LF joined with LF, CR LF file", "a\r\nb\r\nc\nd\r\n",
       [](BufRec& b) { return join(b, 2); }, "a\r\nbc\nd\r\n"},
      {"joined into a last line without end", "a\r\nb", [](BufRec& b) { return join(b, 1); },
       "ab"},
      {"two joins in one step", "a\nb\r\nc\nd\r\n",
       [](BufRec& b) {
         MsgCode rc = join(b, 1);
         return rc ? rc : join(b, 1);
       },
       "abc\nd\r\n"},
      {"a long line joined", std::string(700, 'x') + "\n" + std::string(600, 'y') + "\r\nz\n",
       [](BufRec& b) { return join(b, 1); },
       std::string(700, 'x') + std::string(600, 'y') + "\r\nz\n"},
      {"Enter in a CR LF line of an LF file", "a\nbc\r\nd\n", [](BufRec& b) { return brk(b, 2, 1); },
       "a\nb\r\nc\r\nd\n"},
      {"Enter at a CR LF line's end", "a\nbc\r\nd\n", [](BufRec& b) { return brk(b, 2, 2); },
       "a\nbc\r\n\r\nd\n"},
      {"lines of mixed ends deleted", "a\nb\r\nc\n\x00\r\nd\ne\r\n"s,
       [](BufRec& b) { return del(b, 2, 4); }, "a\ne\r\n"},
      {"mixed ends deleted to the end", "a\nb\r\nc\r\nd\n", [](BufRec& b) { return del(b, 2, 3); },
       "a\n"},
      {"mixed ends deleted before a last line without end", "a\r\nb\nc",
       [](BufRec& b) { return del(b, 1, 2); }, "c"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TBuf b;
    ASSERT_TRUE(b.ok);
    load(b, r.file);
    // Checked before the edit, so that a fault in loading or saving isn't taken for one in undo.
    ASSERT_EQ(saved(b), r.file);
    ASSERT_EQ(r.edit(b), 0);
    ASSERT_EQ(undo_end_command(b, nullptr, false), 0);
    EXPECT_EQ(saved(b), r.edited);
    ASSERT_EQ(undo(b, 'U'), 0);
    EXPECT_EQ(saved(b), r.file);
    EXPECT_EQ(buf_file_size(b), L(r.file));
    ASSERT_EQ(undo(b, 'R'), 0);
    EXPECT_EQ(saved(b), r.edited);
    EXPECT_EQ(buf_file_size(b), L(r.edited));
    // The redo undone.
    ASSERT_EQ(undo(b, 'U'), 0);
    EXPECT_EQ(saved(b), r.file);
  }
}

// The size of an empty file's text is 0 as its save is; typing into it and
// undoing keeps the size the save's.
TEST_F(LineEnds, EmptyFileSize) {
  start();
  for (bool new_file : {false, true}) {
    SCOPED_TRACE(new_file);
    TBuf b;
    ASSERT_TRUE(b.ok);
    LineCursor c;
    if (new_file) {
      // Nothing has written this path, so this is the case of a file that doesn't exist yet,
      // against an existing file of 0 bytes.
      ASSERT_EQ(buf_load(c, b, (dir + "/none").c_str(), {}), 0);
      b.undo.steps_limit = 100;
    } else {
      load(b, "");
    }
    EXPECT_EQ(buf_file_size(b), 0);
    EXPECT_EQ(saved(b), "");
    ASSERT_EQ(line_first(c, b), 0);
    ASSERT_EQ(line_replace_bytes(U("ab"), 2, c), 0);
    ASSERT_EQ(undo_end_command(b, nullptr, false), 0);
    // Two bytes of text and the LF the line now gets.
    EXPECT_EQ(buf_file_size(b), 3);
    EXPECT_EQ(saved(b), "ab\n");
    ASSERT_EQ(undo(b, 'U'), 0);
    EXPECT_EQ(buf_file_size(b), 0);
    EXPECT_EQ(saved(b), "");
  }
}

// ---- random edits against a model ----

struct Line {
  // end is "\n" or "\r\n" and never empty, even for a last line that has none in the file;
  // Model::no_final makes bytes() drop it.
  std::string text, end;
  bool operator==(const Line&) const = default;
};

// The file as plain data. lines is never empty: of_file adds an empty line when there are none,
// and random_edit neither deletes nor joins away the only one.
struct Model {
  std::vector<Line> lines;
  std::string nl;  // the end new lines get
  // These belong to the file and no edit changes them. With no_final set, whichever line is last
  // when bytes() runs loses its end.
  bool no_final = false, ctrl_z = false, empty_origin = false;
  bool operator==(const Model&) const = default;

  static Model of_file(std::string s) {
    Model m;
    m.empty_origin = s.empty() || s == "\x1a";
    if (!s.empty() && s.back() == '\x1a') {
      m.ctrl_z = true;
      s.pop_back();
    }
    std::size_t lf = s.find('\n');
    // The first line's end decides, and a file without any LF gets "\n". lf > 0 guards the look at
    // the byte before it.
    m.nl = lf != std::string::npos && lf > 0 && s[lf - 1] == '\r' ? "\r\n" : "\n";
    std::size_t at = 0;
    while (at < s.size()) {
      std::size_t e = s.find('\n', at);
      if (e == std::string::npos) {
        std::string t = s.substr(at);
        // A CR at the very end with no LF after it stays in the text, and bytes() cuts the whole
        // end off again, so "a\r" comes back as "a\r".
        m.lines.push_back({t, !t.empty() && t.back() == '\r' ? "\r\n" : m.nl});
        m.no_final = true;
        break;
      }
      std::string t = s.substr(at, e - at);
      if (!t.empty() && t.back() == '\r') {
        t.pop_back();
        m.lines.push_back({t, "\r\n"});
      } else {
        m.lines.push_back({t, "\n"});
      }
      at = e + 1;
    }
    if (m.lines.empty()) m.lines.push_back({"", m.nl});
    return m;
  }
  std::string bytes() const {
    // A file that began empty writes nothing while it holds one empty line, whereas a file of "\n"
    // still writes its LF.
    if (empty_origin && lines.size() == 1 && lines[0].text.empty()) return ctrl_z ? "\x1a" : "";
    std::string s;
    for (const Line& l : lines) s += l.text + l.end;
    if (no_final) s.resize(s.size() - lines.back().end.size());
    if (ctrl_z) s += '\x1a';
    return s;
  }
};

std::string random_text(std::mt19937& rng) {
  static const char alphabet[] = "ab \t\r\0\x1a\xc3\xa9";
  // One text in eight is long, 250 to 1149 bytes; the others have 0 to 11.
  std::size_t n = rng() % 8 == 0 ? 250 + rng() % 900 : rng() % 12;
  std::string t;
  // sizeof less 1 leaves out only the closing NUL, so the NUL inside the alphabet can still be
  // drawn.
  for (std::size_t i = 0; i < n; i++) t += alphabet[rng() % (sizeof alphabet - 1)];
  // A CR at a text's end would become part of its line's end.
  while (!t.empty() && t.back() == '\r') t.back() = 'r';
  return t;
}

std::string random_file(std::mt19937& rng) {
  if (rng() % 15 == 0) return rng() % 2 ? "" : "\x1a";
  std::string s = "first" + std::string(rng() % 2 ? "\r\n" : "\n");
  int n = static_cast<int>(rng() % 30);
  for (int i = 0; i < n; i++) s += random_text(rng) + (rng() % 2 ? "\r\n" : "\n");
  // The "x" keeps the last line from being empty or ending in a CR or Ctrl-Z, which of_file would
  // read as something other than text.
  if (rng() % 3 == 0) s += random_text(rng) + "x";  // no final newline
  if (rng() % 4 == 0) s += '\x1a';
  return s;
}

// One random edit, on the buffer and on the model alike.
void random_edit(BufRec& b, Model& m, std::mt19937& rng) {
  LineNo n = static_cast<LineNo>(m.lines.size());
  LineNo k = 1 + static_cast<LineNo>(rng() % n);
  LineCursor c;
  ASSERT_EQ(line_first(c, b), 0);
  ASSERT_EQ(line_goto(c, k), 0);
  // Inserting into or erasing from lines can leave this reference dangling, so each case finishes
  // with it before that, or erases only behind it.
  Line& at = m.lines[k - 1];
  int op = static_cast<int>(rng() % 6);
  switch (op) {
  case 0: {  // a line inserted after line k
    std::string t = random_text(rng);
    ASSERT_EQ(line_insert_bytes(U(t), L(t), c), 0);
    // A new line gets the file's usual end, not the end of line k.
    m.lines.insert(m.lines.begin() + k, {t, m.nl});
    break;
  }
  case 1:  // line k deleted
    if (n > 1) {
      ASSERT_EQ(del(b, k, 1), 0);
      m.lines.erase(m.lines.begin() + (k - 1));
    }
    break;
  case 2: {  // text changed in the middle
    std::string t = at.text;
    std::size_t p = t.empty() ? 0 : rng() % t.size();
    std::size_t cut = std::min(t.size(), p + rng() % 3);
    t = t.substr(0, p) + random_text(rng) + t.substr(cut);
    while (!t.empty() && t.back() == '\r') t.back() = 'r';
    ASSERT_EQ(line_replace_bytes(U(t), L(t), c), 0);
    at.text = t;
    break;
  }
  case 3: {  // Enter
    std::size_t p = at.text.empty() ? 0 : rng() % (at.text.size() + 1);
    // The head must not end in a CR: it would join its end.
    while (p > 0 && at.text[p - 1] == '\r') p--;
    ASSERT_EQ(brk(b, k, p), 0);
    // Unlike an inserted line, the tail takes the split line's own end. It is copied before the
    // resize cuts it from the text.
    Line tail{at.text.substr(p), at.end};
    at.text.resize(p);
    m.lines.insert(m.lines.begin() + k, tail);
    break;
  }
  default:  // joined with the next line
    // The last line has nothing to join with, so the edit then changes nothing and the caller
    // doesn't count it.
    if (k < n) {
      ASSERT_EQ(join(b, k), 0);
      at.text += m.lines[k].text;
      at.end = m.lines[k].end;
      m.lines.erase(m.lines.begin() + k);
    }
  }
}

TEST_F(LineEnds, RandomEditsUndoAndRedoAgainstAModel) {
  for (std::int32_t kb : {-1, 12}) {  // also with a cache of 3 blocks
    SCOPED_TRACE(kb);
    start(kb, 0);
    // The fixed seed gives both cache sizes the same sequence and lets a failure be repeated.
    std::mt19937 rng(2026);
    for (int file = 0; file < 40; file++) {
      std::string bytes = random_file(rng);
      SCOPED_TRACE(file);
      TBuf b;
      ASSERT_TRUE(b.ok);
      load(b, bytes);
      Model m = Model::of_file(bytes);
      ASSERT_EQ(m.bytes(), bytes);
      ASSERT_EQ(written(b), bytes);
      for (int batch = 0; batch < 6; batch++) {
        SCOPED_TRACE(batch);
        // states[i] is the model after i steps of this batch, and states[0] is its start.
        std::vector<Model> states{m};
        int edits = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < edits; i++) {
          random_edit(b, m, rng);
          // A failed ASSERT in random_edit leaves only that function, so the test has to stop here
          // itself.
          if (HasFatalFailure()) return;
          ASSERT_EQ(undo_end_command(b, nullptr, false), 0);
          // An edit that changed nothing is no step.
          if (m == states.back()) {
            // Lowering both drops this try without replacing it, so edits ends as the number of
            // real steps, states.size() - 1, and may be 0.
            edits--;
            i--;
            continue;
          }
          states.push_back(m);
        }
        ASSERT_EQ(written(b), m.bytes());
        // Never more than this batch's steps. With 4 edits, 3 undos and 1 redo, the buffer must
        // match states[1] and then states[2].
        int undos = static_cast<int>(rng() % (edits + 1));
        int redos = undos ? static_cast<int>(rng() % (undos + 1)) : 0;
        for (int i = 0; i < undos; i++) ASSERT_EQ(undo(b, 'U'), 0);
        ASSERT_EQ(written(b), states[edits - undos].bytes());
        for (int i = 0; i < redos; i++) ASSERT_EQ(undo(b, 'R'), 0);
        // The next batch edits from here, often with undone steps still waiting to be redone.
        m = states[edits - undos + redos];
        ASSERT_EQ(written(b), m.bytes());
        // buf_file_size leaves out the final Ctrl-Z, which the model's bytes include.
        ASSERT_EQ(buf_file_size(b) + (m.ctrl_z ? 1 : 0), L(m.bytes()));
        ASSERT_EQ(undo_end_command(b, nullptr, false), 0);
      }
      ASSERT_EQ(saved(b), m.bytes());
    }
    // Each TBuf is gone by now, as it lives inside the file loop; the next round starts the engine
    // with the other cache size.
    engine_shutdown();
    started = false;
  }
}

}  // namespace
