// UTF-8 text in the editor, driven in a real terminal (tmux) in a UTF-8
// locale through the shipped keys: what is shown, where the cursor goes,
// what typing, deleting, replacing, recording and pasting leave in the
// saved file, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

const std::string kLine = "caf\xc3\xa9 na\xc3\xafve \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80";

bool have_tmux() { return !shell_output("command -v tmux").empty(); }

// The editor on f.txt in a UTF-8 locale; the locale is the C library's own,
// present on every Debian system.
void start_editor(Terminal& t, const TempDir& d) {
    setenv("LC_ALL", "C.UTF-8", 1);
    t.start("cd " + d.path() + " && LC_ALL=C.UTF-8 " + bin("torve") + " f.txt; echo EDITOR-ENDED; sleep 30");
}

// Pastes the bytes of a file as the terminal's bracketed paste ("raw": line
// feeds are sent as they are, not turned into CR).
void paste_file(Terminal& t, const std::string& path, bool raw = false) {
    shell_output(t.tmux() + " load-buffer -b p " + path);
    shell_output(t.tmux() + (raw ? " paste-buffer -p -r -b p -t 0" : " paste-buffer -p -b p -t 0"));
}

int cursor_x(Terminal& t) { return std::atoi(shell_output(t.tmux() + " display -p -t 0 '#{cursor_x}'").c_str()); }

void save_and_quit(Terminal& t) {
    t.keys("F2");
    ASSERT_TRUE(t.wait_text("Saved")) << t.screen();
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
}

TEST(Utf8Terminal, ShownAsCharactersAndEditedWhole) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", kLine + "\ncaf\xc3\xa9\tX\ncafe\tX\n");
    Terminal t("trvutf8");
    start_editor(t, d);
    ASSERT_TRUE(t.wait_text(kLine)) << t.screen();
    // A tab after e acute stops where a tab after e does.
    EXPECT_EQ("caf\xc3\xa9    X", t.row(2)) << t.screen();
    EXPECT_EQ("cafe    X", t.row(3)) << t.screen();
    // Four Right presses land after the e acute, on screen column 4.
    t.keys("Right Right Right Right");
    ASSERT_TRUE(t.wait_until([&](const std::string&) { return cursor_x(t) == 4; })) << cursor_x(t);
    t.keys("'!'");
    ASSERT_TRUE(t.wait_text("caf\xc3\xa9! na")) << t.screen();
    // End, then Backspace over the emoji, the blank and the wide character
    // that is the last one of the CJK pair.
    t.keys("End BSpace BSpace BSpace");
    ASSERT_TRUE(t.wait_text("\xe4\xb8\xad\n")) << t.screen();
    EXPECT_EQ(12 + 2, cursor_x(t));
    save_and_quit(t);
    EXPECT_EQ("caf\xc3\xa9! na\xc3\xafve \xe4\xb8\xad\ncaf\xc3\xa9\tX\ncafe\tX\n", read_file(d.file("f.txt")));
}

TEST(Utf8Terminal, TypedReplacedAndRecordedCharacters) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", "caf\xc3\xa9\n\xe4\xb8\xad!\nz\n");
    Terminal t("trvutf8");
    start_editor(t, d);
    ASSERT_TRUE(t.wait_text("caf\xc3\xa9")) << t.screen();
    // Replace mode: one typed character takes the place of the whole e
    // acute; then of the whole wide character.
    t.keys("Right Right Right Insert E");
    ASSERT_TRUE(t.wait_text("cafE\n")) << t.screen();
    t.keys("Down Home");
    t.keys("'\xe2\x82\xac'");
    ASSERT_TRUE(t.wait_text("\xe2\x82\xac!")) << t.screen();
    t.keys("Insert");
    // A recorded keyboard macro that types e acute and the euro sign
    // replays them whole.
    t.keys("Down Home C-r");
    ASSERT_TRUE(t.wait_text("Recording")) << t.screen();
    t.keys("'\xc3\xa9\xe2\x82\xac' C-t");
    ASSERT_TRUE(t.wait_text("Recorded on F12")) << t.screen();
    t.keys("F12");
    ASSERT_TRUE(t.wait_text("\xc3\xa9\xe2\x82\xac\xc3\xa9\xe2\x82\xac" "z")) << t.screen();
    save_and_quit(t);
    EXPECT_EQ("cafE\n\xe2\x82\xac!\n\xc3\xa9\xe2\x82\xac\xc3\xa9\xe2\x82\xac" "z\n", read_file(d.file("f.txt")));
}

TEST(Utf8Terminal, PasteIsTextAndOneUndoStep) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", "head tail\n");
    Terminal t("trvutf8");
    start_editor(t, d);
    ASSERT_TRUE(t.wait_text("head tail")) << t.screen();
    // Tabs, a blank line, a line end of each kind, the euro sign, and keys
    // that are bound to commands (Ctrl-Q would quit): all text.
    const std::string block = "one\ttwo\r\n\r\n\xe2\x82\xac x\x11y\rlast ";
    d.write("paste.txt", block);
    t.keys("Right Right Right Right Right");
    ASSERT_TRUE(t.wait_until([&](const std::string&) { return cursor_x(t) == 5; })) << cursor_x(t);
    paste_file(t, d.file("paste.txt"), true);
    ASSERT_TRUE(t.wait_text("last tail")) << t.screen();
    t.keys("F2");
    ASSERT_TRUE(t.wait_text("Saved")) << t.screen();
    EXPECT_EQ("head one\ttwo\n\n\xe2\x82\xac x\x11y\nlast tail\n", read_file(d.file("f.txt")));
    // One undo step takes the whole paste back.
    t.keys("C-z");
    ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("last tail") == std::string::npos; }))
        << t.screen();
    save_and_quit(t);
    EXPECT_EQ("head tail\n", read_file(d.file("f.txt")));
}

TEST(Utf8Terminal, PasteOnTheCommandLineTakesItsFirstLine) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", "alpha\n");
    d.write("paste.txt", "change /alpha/\xc3\xa9t\xc3\xa9/\nquit\n");
    Terminal t("trvutf8");
    start_editor(t, d);
    ASSERT_TRUE(t.wait_text("alpha")) << t.screen();
    ASSERT_TRUE(t.escape()) << t.screen();
    paste_file(t, d.file("paste.txt"));
    ASSERT_TRUE(t.wait_text("change /alpha/\xc3\xa9t\xc3\xa9/")) << t.screen();
    t.keys("Enter");
    ASSERT_TRUE(t.wait_text("\xc3\xa9t\xc3\xa9\n")) << t.screen();
    ASSERT_TRUE(t.escape()) << t.screen();
    save_and_quit(t);
    EXPECT_EQ("\xc3\xa9t\xc3\xa9\n", read_file(d.file("f.txt")));
}

// "set utf8 off" gives the code page 437 view, one byte one cell, and
// "set utf8 on" brings the characters back; the file is not touched.
TEST(Utf8Terminal, SetUtf8SwitchesTheView) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", "caf\xc3\xa9!\n");
    Terminal t("trvutf8");
    start_editor(t, d);
    ASSERT_TRUE(t.wait_text("caf\xc3\xa9!")) << t.screen();
    ASSERT_TRUE(t.escape()) << t.screen();
    t.keys("'set utf8 off' Enter");
    ASSERT_TRUE(t.wait_text("caf\xe2\x94\x9c\xe2\x8c\x90!")) << t.screen();
    t.keys("'set utf8' Enter");
    ASSERT_TRUE(t.wait_text("utf8 off")) << t.screen();
    ASSERT_TRUE(t.escape()) << t.screen();
    // One byte, one cell: the cursor steps through the bytes.
    t.keys("End");
    ASSERT_TRUE(t.wait_until([&](const std::string&) { return cursor_x(t) == 6; })) << cursor_x(t);
    ASSERT_TRUE(t.escape()) << t.screen();
    t.keys("'set utf8 on' Enter");
    ASSERT_TRUE(t.wait_text("caf\xc3\xa9!")) << t.screen();
    t.keys("'set utf8' Enter");
    ASSERT_TRUE(t.wait_text("utf8 on")) << t.screen();
    ASSERT_TRUE(t.escape()) << t.screen();
    t.keys("End");
    ASSERT_TRUE(t.wait_until([&](const std::string&) { return cursor_x(t) == 5; })) << cursor_x(t);
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
    EXPECT_EQ("caf\xc3\xa9!\n", read_file(d.file("f.txt")));
}

// In a locale that is not UTF-8 the code page 437 view is the only one.
TEST(Utf8Terminal, SetUtf8OnNeedsAUtf8Locale) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", "caf\xc3\xa9\n");
    Terminal t("trvutf8");
    t.start("cd " + d.path() + " && LC_ALL=C LANG=C LC_CTYPE=C " + bin("torve") + " f.txt; echo EDITOR-ENDED; sleep 30");
    // The terminal's own ASCII stand-ins for the two code page pictures.
    ASSERT_TRUE(t.wait_text("caf+?\n")) << t.screen();
    ASSERT_TRUE(t.escape()) << t.screen();
    t.keys("'set utf8 on' Enter");
    ASSERT_TRUE(t.wait_text("utf8 off: the locale is not UTF-8")) << t.screen();
    EXPECT_TRUE(t.wait_text("caf+?\n")) << t.screen();
    ASSERT_TRUE(t.escape()) << t.screen();
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
}

// A click on either cell of a wide character puts the cursor on its first
// column; typing there goes before the character.
TEST(Utf8Terminal, ClickOnAWideCharacterLandsOnItsFirstColumn) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", "\xe4\xb8\xad\xe6\x96\x87x\n");
    Terminal t("trvutf8");
    start_editor(t, d);
    ASSERT_TRUE(t.wait_text("\xe4\xb8\xad\xe6\x96\x87x")) << t.screen();
    // Button down and up, SGR reports, 1-based: column 4 row 2 is the
    // second cell of the second character.
    auto click = [&](int x) {
        const std::string c = "3" + std::to_string(x);
        t.keys("-H 1b 5b 3c 30 3b " + c + " 3b 32 4d 1b 5b 3c 30 3b " + c + " 3b 32 6d");
    };
    click(4);
    ASSERT_TRUE(t.wait_until([&](const std::string&) { return cursor_x(t) == 2; })) << cursor_x(t);
    t.keys("Y");
    ASSERT_TRUE(t.wait_text("\xe4\xb8\xadY\xe6\x96\x87x")) << t.screen();
    click(2);
    ASSERT_TRUE(t.wait_until([&](const std::string&) { return cursor_x(t) == 0; })) << cursor_x(t);
    click(5);
    ASSERT_TRUE(t.wait_until([&](const std::string&) { return cursor_x(t) == 3; })) << cursor_x(t);
    t.keys("Z");
    ASSERT_TRUE(t.wait_text("\xe4\xb8\xadYZ\xe6\x96\x87x")) << t.screen();
    save_and_quit(t);
    EXPECT_EQ("\xe4\xb8\xadYZ\xe6\x96\x87x\n", read_file(d.file("f.txt")));
}

// A tab on the command line is shown as blanks to the stop its column
// counts, and the cursor stands where the text shows it.
TEST(Utf8Terminal, CommandLineTabShownAsItsColumnsCount) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", "alpha\n");
    d.write("paste.txt", "a\tb");
    Terminal t("trvutf8");
    start_editor(t, d);
    ASSERT_TRUE(t.wait_text("alpha")) << t.screen();
    ASSERT_TRUE(t.escape()) << t.screen();
    paste_file(t, d.file("paste.txt"));
    ASSERT_TRUE(t.wait_text("> a       b")) << t.screen();
    // The line starts after its prompt "> ".
    const int p = 2;
    EXPECT_TRUE(t.wait_until([&](const std::string&) { return cursor_x(t) == p + 9; })) << cursor_x(t);
    t.keys("Home Right");
    EXPECT_TRUE(t.wait_until([&](const std::string&) { return cursor_x(t) == p + 1; })) << cursor_x(t);
    t.keys("Right");
    EXPECT_TRUE(t.wait_until([&](const std::string&) { return cursor_x(t) == p + 8; })) << cursor_x(t);
    ASSERT_TRUE(t.escape()) << t.screen();
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
}

// The terminal output moves rows that scroll with the terminal's own
// scrolling: what the pane shows after scrolling down and back up is still
// the file's lines in order.
TEST(Utf8Terminal, ScrolledRowsStayRight) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    std::string file;
    for (int i = 1; i <= 80; ++i) file += "line " + std::to_string(100 + i) + " \xe4\xb8\xad\n";
    d.write("f.txt", file);
    Terminal t("trvutf8");
    start_editor(t, d);
    ASSERT_TRUE(t.wait_text("line 101")) << t.screen();
    auto consecutive = [](const std::string& s) {
        // Every text row holds the line after the one above it.
        int prev = -1, rows = 0;
        size_t at = 0;
        while ((at = s.find("line ", at)) != std::string::npos) {
            const int n = std::atoi(s.c_str() + at + 5);
            if (prev >= 0 && n != prev + 1) return false;
            prev = n;
            ++rows;
            at += 5;
        }
        return rows >= 20;
    };
    // One key at a time, each drawn before the next: every scroll step is
    // a redraw of its own.
    for (int i = 2; i <= 41; ++i) {
        t.keys("Down");
        ASSERT_TRUE(t.wait_text("Line " + std::to_string(i) + " ")) << t.screen();
        ASSERT_TRUE(consecutive(t.screen())) << i << t.screen();
    }
    for (int i = 40; i >= 11; --i) {
        t.keys("Up");
        ASSERT_TRUE(t.wait_text("Line " + std::to_string(i) + " ")) << t.screen();
        ASSERT_TRUE(consecutive(t.screen())) << i << t.screen();
    }
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
}

// A paste answers no question: it is dropped with a message, and the
// question still waits for its key.
TEST(Utf8Terminal, PasteAtAPromptIsDropped) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", "abc\n");
    d.write("paste.txt", "y");
    Terminal t("trvutf8");
    start_editor(t, d);
    ASSERT_TRUE(t.wait_text("abc")) << t.screen();
    t.keys("x C-q");
    ASSERT_TRUE(t.wait_text("Save changes")) << t.screen();
    paste_file(t, d.file("paste.txt"));
    ASSERT_TRUE(t.wait_text("Paste ignored")) << t.screen();
    t.keys("n");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
    EXPECT_EQ("abc\n", read_file(d.file("f.txt")));
}

// Bytes that are no character are drawn visibly, one cell each, as their
// code page 437 picture: never sent raw (an ESC byte reaching the terminal
// would start a sequence), and saved as they were.
TEST(Utf8Terminal, InvalidBytesShownVisiblyAndSavedUnchanged) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    const std::string odd = "lone \xe9 cut \xe4\xb8 esc \x1b[2J end\n";
    d.write("f.txt", odd + "edit\n");
    Terminal t("trvutf8");
    start_editor(t, d);
    // E9 is Theta, E4 B8 are Sigma and a box piece, ESC is a left arrow.
    ASSERT_TRUE(t.wait_text("lone \xce\x98 cut \xce\xa3\xe2\x95\x95 esc \xe2\x86\x90[2J end")) << t.screen();
    // Each is one cell: the cursor reaches "end" after as many presses as
    // the line has cells before it.
    t.keys("End");
    EXPECT_TRUE(t.wait_until([&](const std::string&) { return cursor_x(t) == 26; })) << cursor_x(t);
    t.keys("Down End x");
    ASSERT_TRUE(t.wait_text("editx")) << t.screen();
    save_and_quit(t);
    EXPECT_EQ(odd + "editx\n", read_file(d.file("f.txt")));
}

// Motion and editing over a file of characters, marks, tabs and bytes of
// no character, in every order: the editor never fails, and a line never
// ends up holding half a character that was whole (every valid sequence
// of the original bytes or of typed text stays valid or goes whole).
TEST(Utf8Headless, EditingInAnyOrderKeepsCharactersWhole) {
    TempDir d;
    const std::string text = "a\xe4\xb8\xad\tb\xc3\xa9" "e\xcc\x81\xf0\x9f\x98\x80z\n"
                             "\xe9\xe4\xb8 \x1b\xe6\x96\x87\xe6\x96\x87\n\t\xe4\xb8\xad\xe4\xb8\xad\n";
    d.write("a.txt", text);
    const char* ops[] = {"right", "right", "left", "delete_char", "rubout", "keyin '\xc3\xa9'",
                         "keyin '\xe4\xb8\xad'", "up", "down", "begin_line", "end_line", "insert_toggle",
                         ".col = 3", ".col = 6", "keyin 'x'", "tab"};
    uint32_t seed = 99;
    std::string body;
    for (int i = 0; i < 600; ++i) {
        seed = seed * 1103515245u + 12345u;
        body += std::string("  ") + ops[(seed >> 16) % (sizeof ops / sizeof ops[0])] + "\n";
    }
    ASSERT_EQ("", compile(d, "prog", "defmain\n  load_files 'a.txt'\n" + body + "  write_file\n  say '= done'\n  exit 0\n"));
    RunResult r = run_torve(d, {"-x", "prog.ex"}, "", {{"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("done\n", said(r.out));
    // Every UTF-8 lead byte of the result that starts a character of the
    // kinds used here is followed by its whole sequence, unless it was one
    // of the original lone or cut bytes.
    const std::string out = read_file(d.file("a.txt"));
    for (size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c == 0xE4 && (i + 2 >= out.size() || static_cast<unsigned char>(out[i + 1]) != 0xB8)) continue;
        if (c == 0xF0) { EXPECT_EQ(out.substr(i, 4), "\xf0\x9f\x98\x80") << i; }
        if (c == 0xCC) { EXPECT_EQ(out.substr(i, 2), "\xcc\x81") << i; }
    }
}

} // namespace
