// The shipped command set in a real terminal: whole sessions typed through
// the shipped keys into the editor running in tmux, each checked by the
// bytes it saved. Every session runs with HOME and TORVEBACKUP in its own
// temporary directory.
#include <algorithm>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {


// Bytes as tmux's "send-keys -H" takes them (mouse reports, for instance).
std::string hex(const std::string& s) {
    std::string h;
    static const char* digits = "0123456789abcdef";
    for (unsigned char c : s) h += std::string(" ") + digits[c >> 4] + digits[c & 15];
    return h;
}

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
        if (read_file(bin("torve.sta")).empty()) GTEST_SKIP() << "torve.sta not built";
    }
    // Starts the editor in the directory with HOME there; when it ends the
    // pane shows EDITOR-ENDED and its status.
    void start(const std::string& args, const std::string& seen, const std::string& env = "") {
        t.start("cd " + d.path() + " && " + env + " HOME=" + d.path() + " TORVEBACKUP=" + d.path() + "/backup/ " +
                bin("torve") + " " + args + "; echo EDITOR-ENDED $?; sleep 30");
        ASSERT_TRUE(t.wait_text(seen)) << t.screen();
    }
    // Keys as tmux names them; Esc waits until the editor has taken it.
    void keys(const std::string& k) { t.keys(k); }
    void text(const std::string& s) { t.keys("-l -- '" + s + "'"); }
    void escape() { ASSERT_TRUE(t.escape()) << t.screen(); }
    void command(const std::string& line) {
        escape();
        text(line);
        ASSERT_TRUE(t.wait_text(line)) << t.screen();
        t.keys("Enter");
    }
    bool seen(const std::string& s) { return t.wait_text(s); }
    bool ended() { return t.wait_text("EDITOR-ENDED 0"); }

    TempDir d;
    Terminal t{"trvcmds"};
};

// No file: an empty buffer takes typing at once; "save NAME" on the
// command line names it and writes it.
TEST_F(Session, NoFileTypeAndSaveUnderANameFromTheCommandLine) {
    start("", "Line 1");
    text("hello");
    keys("Enter");
    text("world");
    ASSERT_TRUE(seen("world")) << t.screen();
    command("save new.txt");
    ASSERT_TRUE(seen("Saved new.txt")) << t.screen();
    EXPECT_EQ("hello\nworld\n", read_file(d.file("new.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// "save NAME" in a named buffer writes a copy to NAME and says so by that
// name; the buffer keeps its own name and stays modified until it is saved.
TEST_F(Session, SaveUnderAnotherNameSaysWhatItWrote) {
    d.write("a.txt", "one\n");
    start("a.txt", "one");
    keys("End");
    text("!");
    command("save copy.txt");
    ASSERT_TRUE(seen("Saved copy.txt")) << t.screen();
    EXPECT_EQ("one!\n", read_file(d.file("copy.txt")));
    EXPECT_EQ("one\n", read_file(d.file("a.txt")));
    // The cursor stays on the command line for the next command.
    text("save +O copy2.txt");
    ASSERT_TRUE(seen("save +O copy2.txt")) << t.screen();
    keys("Enter");
    ASSERT_TRUE(seen("Saved copy2.txt")) << t.screen();
    EXPECT_EQ("one!\n", read_file(d.file("copy2.txt")));
    escape();
    keys("C-q");
    ASSERT_TRUE(seen("Save changes to a.txt?")) << t.screen();
    keys("y");
    EXPECT_TRUE(ended()) << t.screen();
    EXPECT_EQ("one!\n", read_file(d.file("a.txt")));
}

// While the cursor is on the command line the line shows the prompt "> ":
// after a command has run it is still there, a question shows its own
// prompt and gives it back, and Esc leaves with the prompt gone, so that
// typing goes to the text again.
TEST_F(Session, TheCommandLineShowsItsPromptWhileTheCursorIsOnIt) {
    d.write("a.txt", "one\n");
    start("a.txt", "one");
    auto prompt_shown = [&] { return t.wait_text("\n> "); };
    EXPECT_FALSE(t.screen().find("\n> ") != std::string::npos) << t.screen();
    command("pwd");
    ASSERT_TRUE(seen("Directory")) << t.screen();
    EXPECT_TRUE(prompt_shown()) << t.screen();
    keys("C-o");
    ASSERT_TRUE(seen("Open:")) << t.screen();
    keys("Escape");
    EXPECT_TRUE(prompt_shown()) << t.screen();
    escape();
    ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("\n> ") == std::string::npos; })) << t.screen();
    text("X");
    ASSERT_TRUE(seen("Xone")) << t.screen();
    keys("C-s");
    ASSERT_TRUE(seen("Saved a.txt")) << t.screen();
    EXPECT_EQ("Xone\n", read_file(d.file("a.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// Two files: two lines selected with Shift in one, copied through the
// clipboard, pasted into the other; both saved.
TEST_F(Session, CopyABlockFromOneFileIntoAnotherThroughTheClipboard) {
    d.write("a.txt", "one\ntwo\nthree\n");
    d.write("b.txt", "first\nlast\n");
    start("a.txt b.txt", "first");
    keys("M-,");
    ASSERT_TRUE(seen("a.txt")) << t.screen();
    keys("S-Down S-Down");
    keys("C-c");
    ASSERT_TRUE(seen("Copied")) << t.screen();
    keys("M-.");
    ASSERT_TRUE(seen("b.txt")) << t.screen();
    keys("Down");
    keys("C-v");
    ASSERT_TRUE(seen("b.txt *")) << t.screen();
    keys("C-s");
    ASSERT_TRUE(seen("Saved b.txt")) << t.screen();
    keys("M-,");
    ASSERT_TRUE(seen("a.txt")) << t.screen();
    keys("C-Home End");
    text("!");
    keys("C-s");
    ASSERT_TRUE(seen("Saved a.txt")) << t.screen();
    EXPECT_EQ("first\none\ntwo\nlast\n", read_file(d.file("b.txt")));
    EXPECT_EQ("one!\ntwo\nthree\n", read_file(d.file("a.txt")));
    keys("C-q");
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// Find, replace with a question at each match, and undo the replacing.
TEST_F(Session, FindReplaceWithConfirmationAndUndo) {
    d.write("f.txt", "alpha beta\ngamma beta\ndelta beta\n");
    start("f.txt", "alpha");
    keys("C-f");
    ASSERT_TRUE(seen("Find:")) << t.screen();
    text("gamma");
    keys("Enter");
    ASSERT_TRUE(seen("Line 2")) << t.screen();
    keys("Home");
    keys("M-r");
    ASSERT_TRUE(seen("Replace:")) << t.screen();
    text("beta");
    keys("Enter");
    ASSERT_TRUE(seen("with:")) << t.screen();
    text("BETA");
    keys("Enter");
    ASSERT_TRUE(seen("Replace this one?")) << t.screen();
    keys("n");
    // The next match is asked about once the cursor stands on it.
    ASSERT_TRUE(seen("Line 3")) << t.screen();
    keys("y");
    ASSERT_TRUE(seen("1 replaced")) << t.screen();
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("alpha beta\ngamma beta\ndelta BETA\n", read_file(d.file("f.txt")));
    keys("C-z");
    ASSERT_TRUE(seen("f.txt *")) << t.screen();
    keys("C-s");
    ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("f.txt *") == std::string::npos; }))
        << t.screen();
    EXPECT_EQ("alpha beta\ngamma beta\ndelta beta\n", read_file(d.file("f.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// Closing a modified file asks; N discards, Y saves, Esc keeps it open.
TEST_F(Session, QuitAModifiedFileAnswerN) {
    d.write("q.txt", "kept\n");
    start("q.txt", "kept");
    text("X");
    keys("C-q");
    ASSERT_TRUE(seen("Save changes to q.txt? (Y/N/Esc)")) << t.screen();
    keys("n");
    EXPECT_TRUE(ended()) << t.screen();
    EXPECT_EQ("kept\n", read_file(d.file("q.txt")));
}

TEST_F(Session, QuitAModifiedFileAnswerY) {
    d.write("q.txt", "kept\n");
    start("q.txt", "kept");
    text("X");
    keys("C-q");
    ASSERT_TRUE(seen("Save changes to q.txt? (Y/N/Esc)")) << t.screen();
    keys("y");
    EXPECT_TRUE(ended()) << t.screen();
    EXPECT_EQ("Xkept\n", read_file(d.file("q.txt")));
}

TEST_F(Session, QuitAModifiedFileAnswerEsc) {
    d.write("q.txt", "kept\n");
    start("q.txt", "kept");
    text("X");
    keys("C-q");
    ASSERT_TRUE(seen("Save changes to q.txt? (Y/N/Esc)")) << t.screen();
    keys("Escape");
    ASSERT_TRUE(seen("Not closed")) << t.screen();
    text("Y");
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("XYkept\n", read_file(d.file("q.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// An unnamed buffer asks for a name on Y; a save that fails keeps the
// buffer open with the error shown, and the next answer still counts.
TEST_F(Session, QuitAnUnnamedBufferAsksForANameAndAFailedSaveKeepsIt) {
    start("", "Line 1");
    text("draft");
    keys("C-q");
    ASSERT_TRUE(seen("Save changes to (unnamed)? (Y/N/Esc)")) << t.screen();
    keys("y");
    ASSERT_TRUE(seen("Save as:")) << t.screen();
    text("no-such-dir/draft.txt");
    keys("Enter");
    ASSERT_TRUE(seen("Not saved")) << t.screen();
    EXPECT_NE(std::string::npos, t.screen().find("draft")) << t.screen();
    keys("C-q");
    ASSERT_TRUE(seen("Save changes to (unnamed)? (Y/N/Esc)")) << t.screen();
    keys("Escape");
    ASSERT_TRUE(seen("Not closed")) << t.screen();
    command("saveas draft.txt");
    ASSERT_TRUE(seen("Saved draft.txt")) << t.screen();
    EXPECT_EQ("draft\n", read_file(d.file("draft.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// Save as under a new name writes it without asking whether the new name
// changed on disk; from then on that file is the one watched, and a failed
// save as leaves the buffer watching it still.
TEST_F(Session, SaveAsANamedFileWatchesTheNewName) {
    d.write("a.txt", "one\n");
    start("a.txt", "Line 1");
    text("x");
    keys("S-F2");
    ASSERT_TRUE(seen("Save as: a.txt")) << t.screen();
    text("b.txt");
    keys("Enter");
    ASSERT_TRUE(seen("Saved b.txt")) << t.screen();
    EXPECT_EQ("xone\n", read_file(d.file("b.txt")));
    EXPECT_EQ("one\n", read_file(d.file("a.txt")));
    text("y");
    keys("F2");
    ASSERT_TRUE(seen("Saved b.txt")) << t.screen();
    EXPECT_EQ("xyone\n", read_file(d.file("b.txt")));

    d.write("b.txt", "theirs\n");
    command("saveas no-such-dir/c.txt");
    ASSERT_TRUE(seen("Not saved")) << t.screen();
    escape();
    keys("F2");
    ASSERT_TRUE(seen("File changed on disk since it was read.  Save over it? (Y/N)")) << t.screen();
    keys("n");
    ASSERT_TRUE(seen("Not saved")) << t.screen();
    EXPECT_EQ("theirs\n", read_file(d.file("b.txt")));
    keys("F2");
    ASSERT_TRUE(seen("Save over it?")) << t.screen();
    keys("y");
    ASSERT_TRUE(seen("Saved b.txt")) << t.screen();
    EXPECT_EQ("xyone\n", read_file(d.file("b.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// Shift+Right three times selects three characters; Delete removes them.
// Typing replaces a selection; a motion without Shift drops it.
TEST_F(Session, ShiftRightThreeTimesThenDelete) {
    d.write("s.txt", "abcdef\nsecond line\n");
    start("s.txt", "abcdef");
    keys("S-Right S-Right S-Right");
    keys("Delete");
    ASSERT_TRUE(seen("\ndef")) << t.screen();
    keys("Down Home S-Right S-Right");
    text("X");
    ASSERT_TRUE(seen("Xcond")) << t.screen();
    keys("S-Right Right");
    text("!");
    ASSERT_TRUE(seen("Xco!nd")) << t.screen();
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("def\nXco!nd line\n", read_file(d.file("s.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// Ctrl-R records, Ctrl-T ends the recording onto F12, F12 plays it back.
TEST_F(Session, AKeyboardMacroRecordedAndReplayed) {
    d.write("m.txt", "one\ntwo\nthree\n");
    start("m.txt", "three");
    keys("C-r");
    ASSERT_TRUE(seen("Recording")) << t.screen();
    keys("Home");
    text("- ");
    keys("Down");
    keys("C-t");
    ASSERT_TRUE(seen("Recorded on F12")) << t.screen();
    keys("F12");
    // The second playing starts once the first is done.
    ASSERT_TRUE(seen("- two")) << t.screen();
    keys("F12");
    ASSERT_TRUE(seen("- three")) << t.screen();
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("- one\n- two\n- three\n", read_file(d.file("m.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// F1 lists the bindings with their commands and help texts, then the
// commands; Ctrl-Q closes the list and the file is as it was.
TEST_F(Session, F1ListsTheBindings) {
    d.write("h.txt", "text\n");
    start("h.txt", "text");
    keys("F1");
    ASSERT_TRUE(seen("Torve help")) << t.screen();
    const std::string sc = t.screen();
    EXPECT_NE(std::string::npos, sc.find("C-F            find-prompt          Find text")) << sc;
    EXPECT_NE(std::string::npos, sc.find("C-W S          window-split")) << sc;
    // Further down: the Alt keys, then the commands with their texts.
    keys("C-f");
    text("A-r");
    keys("Enter");
    ASSERT_TRUE(seen("replace              Replace, asking at each match")) << t.screen();
    // A command bound to no key is in the list of commands.
    keys("C-f");
    text("without a question");
    keys("Enter");
    ASSERT_TRUE(seen("  quit-now             Close the file without a question")) << t.screen();
    keys("C-q");
    ASSERT_TRUE(seen("h.txt")) << t.screen();
    text("F1 ");
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("F1 text\n", read_file(d.file("h.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// A bare number on the command line goes to that line; Ctrl-G asks for one.
TEST_F(Session, ABareNumberGoesToThatLine) {
    d.write("n.txt", "1\n2\n3\n4\n5\n");
    start("n.txt", "Line 1");
    command("4");
    ASSERT_TRUE(seen("Line 4")) << t.screen();
    // The cursor stays on the command line until Esc.
    escape();
    text("four:");
    keys("C-g");
    ASSERT_TRUE(seen("Go to line:")) << t.screen();
    text("2");
    keys("Enter");
    ASSERT_TRUE(seen("Line 2")) << t.screen();
    text("two:");
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("1\ntwo:2\n3\nfour:4\n5\n", read_file(d.file("n.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// A resize of the terminal re-lays the windows for the new size.
TEST_F(Session, AResizeRelaysTheWindows) {
    d.write("r.txt", "top line\n");
    start("r.txt", "top line");
    keys("C-w s");
    // Two windows on 25 rows: the second one's title on row 11.
    ASSERT_TRUE(t.wait_until([&](const std::string&) { return t.row(11).find("r.txt") != std::string::npos; }))
        << t.screen();
    shell_output(t.tmux() + " resize-window -t 0 -x 100 -y 31");
    // On 31 rows the command row is row 28 and the windows share the 28
    // rows above it: the second title moves to row 14.
    ASSERT_TRUE(t.wait_until([&](const std::string&) {
        return t.row(14).find("r.txt") != std::string::npos && t.row(28).find("Line 1") != std::string::npos;
    })) << t.screen();
    EXPECT_EQ(std::string::npos, t.row(11).find("r.txt")) << t.screen();
    keys("C-w c");
    text("+");
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("+top line\n", read_file(d.file("r.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// A bind in ~/.torve/profile.e holds after a restart (the profile is
// compiled when it changed, then loaded at every start).
TEST_F(Session, ABindInTheProfileHoldsAfterARestart) {
    shell_output("mkdir -p " + d.file(".torve"));
    d.write(".torve/profile.e", "; my settings\ndefinit\n  'bind C-K file_end'\n");
    d.write("p.txt", "a\nb\nc\n");
    for (int run = 0; run < 2; ++run) {
        start("p.txt", "Line 1");
        keys("C-k");
        ASSERT_TRUE(seen("Line 3")) << run << t.screen();
        text(run ? "2" : "1");
        keys("C-s");
        ASSERT_TRUE(seen("Saved")) << t.screen();
        keys("C-q");
        ASSERT_TRUE(ended()) << t.screen();
        t.kill_server();
    }
    EXPECT_EQ("a\nb\nc12\n", read_file(d.file("p.txt")));
    EXPECT_FALSE(read_file(d.file(".torve/profile.ex")).empty());
}

// A command that runs for more than a second says so on the message row
// while it runs; when it ends the row shows its own message, or nothing.
// (The command waits for a file the test makes once it has seen the sign.)
TEST_F(Session, ALongCommandShowsASignOfLife) {
    shell_output("mkdir -p " + d.file(".torve"));
    d.write(".torve/profile.e",
            "defc wait_for\n"
            "  parse value arg(1) with f said\n"
            "  while file_match(f, 1) == '' do\n"
            "  endwhile\n"
            "  if said /== '' then\n"
            "    message said\n"
            "  endif\n");
    d.write("p.txt", "a\n");
    start("p.txt", "Line 1");
    const struct { const char* flag; const char* said; } runs[] = {{"one", "done"}, {"two", ""}};
    for (const auto& r : runs) {
        command(std::string("wait_for ") + d.file(r.flag) + " " + r.said);
        ASSERT_TRUE(seen("Working...  Ctrl-C stops")) << r.flag << t.screen();
        d.write(r.flag, "");
        ASSERT_TRUE(t.wait_until([&](const std::string& s) {
            return s.find("Working...") == std::string::npos && (!*r.said || s.find(r.said) != std::string::npos);
        })) << r.flag << t.screen();
        escape();
    }
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// A break inside one long step of the line storage, where the keys meet it:
// Ctrl-End counting the lines of a file not read yet stops with the cursor
// where it was; an operation on the marked lines and an undo of one large
// step stop and are taken back whole (the saved bytes are the file's as it
// was). TORVE_BREAK_AT_POLL puts the break at a given poll of a given
// command, so nothing here depends on how long a step takes.
TEST_F(Session, ABreakInsideALongStepStopsItWholeOrNotAtAll) {
    std::string original;
    for (int i = 1; i <= 30000; ++i) original += "line " + std::to_string(30001 - i) + "\n";
    const struct {
        const char* name;
        const char* before;   // keys (tmux names) after every line is marked, before the broken command
        const char* command;  // keys, or a command-line command
        bool on_command_line;
        int nth;              // the command (of those that come to a poll where they would stop) broken
    } cases[] = {
        {"Ctrl-End", nullptr, "C-End", false, 1},
        {"delete the mark", "", "M-d", false, 2},
        {"copy the mark", "", "M-c", false, 2},
        {"sort the mark", "", "sort", true, 2},
        {"undo of a deletion of every line", "M-d", "C-z", false, 3},
    };
    for (const auto& k : cases)
        for (int poll : {1, 3, 40}) {
            SCOPED_TRACE(std::string(k.name) + ", break at poll " + std::to_string(poll));
            d.write("big.txt", original);
            start("big.txt", "Line 1", "TORVE_BREAK_AT_POLL=" + std::to_string(k.nth) + ":" + std::to_string(poll));
            if (k.before) {
                keys("M-l C-End M-l");
                ASSERT_TRUE(seen("Line 30000")) << t.screen();
                keys("C-Home");
                ASSERT_TRUE(seen("Line 1 ")) << t.screen();
                if (*k.before) {
                    keys(k.before);
                    ASSERT_TRUE(seen("Line 0 ")) << t.screen();
                }
            }
            if (k.on_command_line) command(k.command);
            else keys(k.command);
            ASSERT_TRUE(seen("Break key pressed")) << t.screen();
            EXPECT_NE(std::string::npos, t.screen().find(k.before && *k.before ? "Line 0 " : "Line 1 ")) << t.screen();
            // The next time it runs whole: the end has the right number; the
            // text saved is the file's as it was (the deletion undone, not
            // the file deleted).
            if (!k.before) {
                keys("C-End");
                ASSERT_TRUE(seen("Line 30000")) << t.screen();
            } else {
                const std::string want = *k.before ? "" : original;
                keys("C-s");
                ASSERT_TRUE(seen("Saved")) << t.screen();
                EXPECT_EQ(want, read_file(d.file("big.txt")));
                if (*k.before) {
                    // The step broken is still there to undo, whole.
                    keys(k.command);
                    ASSERT_TRUE(seen("Line 1 ")) << t.screen();
                    keys("C-s");
                    ASSERT_TRUE(t.wait_until([&](const std::string&) { return read_file(d.file("big.txt")) == original; }))
                        << t.screen();
                }
            }
            keys("C-q");
            ASSERT_TRUE(ended()) << t.screen();
            t.kill_server();
        }
}

// A profile the translator refuses: its error stays on the screen until a
// key, then the editor starts without it and says so, and edits as ever.
TEST_F(Session, AProfileThatDoesNotCompileIsShownAndLeftOut) {
    shell_output("mkdir -p " + d.file(".torve"));
    d.write(".torve/profile.e", "definit\n  x =\n");
    d.write("p.txt", "a\n");
    start("p.txt", "Invalid expression");
    ASSERT_TRUE(seen("line= 2")) << t.screen();
    keys("Enter");
    ASSERT_TRUE(seen("profile.e not compiled: trvc found an error")) << t.screen();
    text("b");
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("ba\n", read_file(d.file("p.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// Ctrl-Home and PgUp stop at line 1: what is typed there reaches the file.
TEST_F(Session, NoMotionEndsOnTheTopLine) {
    d.write("t.txt", "a\nb\nc\n");
    start("t.txt", "Line 1");
    keys("C-End");
    ASSERT_TRUE(seen("Line 3")) << t.screen();
    keys("C-Home");
    text("1");
    keys("PgUp Up Up");
    text("2");
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("21a\nb\nc\n", read_file(d.file("t.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// A directory given as the argument opens as its listing; Enter on a name
// opens that file. Ctrl-O completes a name with Tab.
TEST_F(Session, ADirectoryArgumentListsItAndCtrlOCompletesNames) {
    shell_output("mkdir -p " + d.file("src"));
    d.write("src/main.c", "int main;\n");
    d.write("notes-2026.txt", "notes\n");
    start("src", "Directory ");
    ASSERT_TRUE(seen("main.c")) << t.screen();
    keys("Down Enter");
    ASSERT_TRUE(seen("int main;")) << t.screen();
    text("/* */ ");
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("/* */ int main;\n", read_file(d.file("src/main.c")));
    keys("C-o");
    ASSERT_TRUE(seen("Open:")) << t.screen();
    text("notes-");
    keys("Tab");
    ASSERT_TRUE(seen("Open: notes-2026.txt")) << t.screen();
    keys("Enter");
    ASSERT_TRUE(seen("notes-2026.txt ")) << t.screen();
    text("my ");
    keys("C-s");
    ASSERT_TRUE(seen("Saved notes-2026.txt")) << t.screen();
    EXPECT_EQ("my notes\n", read_file(d.file("notes-2026.txt")));
    keys("C-q");
    keys("C-q");
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// The listing of a directory with files past 1 GB and 4 GB (sparse, so
// they cost no disk): each size in full in its field, and every column the
// same on every row, ".." included.
TEST_F(Session, AListingOfHugeFilesKeepsItsColumns) {
    shell_output("mkdir -p " + d.file("big/sub") + " && truncate -s 1572864000 " + d.file("big/a.bin") +
                 " && truncate -s 5368709120 " + d.file("big/b.bin") + " && truncate -s 999999999999 " +
                 d.file("big/c.bin") + " && truncate -s 7 " + d.file("big/d.txt"));
    start("big", "Directory ");
    ASSERT_TRUE(seen("d.txt")) << t.screen();
    const std::string s = t.screen();
    auto row = [&](const std::string& name) {
        const std::size_t at = s.find(name + "\n");
        if (at == std::string::npos) return std::string();
        const std::size_t from = s.rfind('\n', at) + 1;
        return s.substr(from, at + name.size() - from);
    };
    const struct { const char* name; const char* size; } rows[] = {
        {"a.bin", " 1572864000 "}, {"b.bin", " 5368709120 "}, {"c.bin", " 976562499K "}, {"d.txt", "          7 "}};
    for (const auto& r : rows) {
        const std::string l = row(r.name);
        ASSERT_EQ(37u + std::string(r.name).size(), l.size()) << r.name << "\n" << s;
        EXPECT_EQ(r.size, l.substr(0, 12)) << r.name;
    }
    const std::string up = row(".."), sub = row("sub");
    ASSERT_EQ(39u, up.size()) << s;
    ASSERT_EQ(40u, sub.size()) << s;
    EXPECT_EQ(sub.find("<DIR>"), up.find("<DIR>")) << s;
    // Enter on a directory and on ".." shows it in the same listing, also
    // when the listing is the only buffer.
    keys("Down Down Down Down Down");
    ASSERT_TRUE(seen("Line 7 ")) << t.screen();
    keys("Enter");
    ASSERT_TRUE(seen("Directory " + d.path() + "/big/sub/ ")) << t.screen();
    keys("Enter");
    ASSERT_TRUE(seen("Directory " + d.path() + "/big/ ")) << t.screen();
    keys("Enter");
    ASSERT_TRUE(seen("Directory " + d.path() + "/ ")) << t.screen();
    keys("F4");
    ASSERT_TRUE(seen("Buffers ")) << t.screen();
    EXPECT_EQ(std::string::npos, t.screen().find("big/")) << t.screen();
    keys("C-q C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// "!command" and "shell command" run a program; its output stays until a
// key is pressed, then the editor is back.
TEST_F(Session, ShellCommandsKeepTheirOutputUntilAKey) {
    d.write("w.txt", "text\n");
    start("w.txt", "text");
    command("!echo said-by-the-shell");
    ASSERT_TRUE(seen("Hit any key to continue")) << t.screen();
    EXPECT_NE(std::string::npos, t.screen().find("said-by-the-shell")) << t.screen();
    keys("x");
    ASSERT_TRUE(seen("w.txt")) << t.screen();
    // The cursor is still on the command line.
    text("shell printf made > made.txt");
    keys("Enter");
    ASSERT_TRUE(seen("Hit any key to continue")) << t.screen();
    keys("x");
    ASSERT_TRUE(seen("w.txt")) << t.screen();
    EXPECT_EQ("made", read_file(d.file("made.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// A macro that exists only as its source runs by its name, typed on the
// command line or given to "shell": compiled, then run with the rest of
// the line.
TEST_F(Session, AMacroSourceRunsByItsNameAndThroughShell) {
    d.write("w.txt", "text\n");
    d.write("addline.e", "defmain\n  insert_line 'added ' || arg(1)\n  message 'addline ran'\n");
    start("w.txt", "text");
    command("addline one");
    ASSERT_TRUE(seen("added one")) << t.screen();
    ASSERT_NE("", read_file(d.file("addline.ex")));
    ASSERT_EQ(0, unlink(d.file("addline.ex").c_str()));
    // The cursor is still on the command line.
    text("shell addline two");
    keys("Enter");
    ASSERT_TRUE(seen("added two")) << t.screen();
    escape();
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("text\nadded one\nadded two\n", read_file(d.file("w.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// A setting shows only its own failure: after a command that failed,
// "set syntax off" and "set autoindent off" show no message at all.
TEST_F(Session, ASettingNeverShowsTheMessageOfAnEarlierFailure) {
    d.write("w.txt", "text\n");
    start("w.txt", "text");
    command("cd " + d.file("no-such-dir"));
    ASSERT_TRUE(seen("Path not found")) << t.screen();
    for (const std::string line : {"set syntax off", "set autoindent off"}) {
        text(line);
        ASSERT_TRUE(seen(line)) << t.screen();
        keys("Enter");
        // Done when the command line is empty again.
        ASSERT_TRUE(t.wait_until([&](const std::string& s) { return s.find(line) == std::string::npos; }))
            << t.screen();
        const std::string shown = t.screen();
        EXPECT_EQ(std::string::npos, shown.find("Path not found")) << shown;
        EXPECT_EQ(std::string::npos, shown.find("Invalid number argument")) << shown;
    }
    text("set syntax");
    keys("Enter");
    ASSERT_TRUE(seen("syntax off")) << t.screen();
    escape();
    keys("End Enter");
    text("x");
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("text\nx\n", read_file(d.file("w.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// Tab inserts a tab, Enter keeps the indent; "set tabkey blanks" makes Tab
// insert blanks up to the next stop, "set tabs 4" moves the stops, and
// "set autoindent off" stops Enter copying the indent.
TEST_F(Session, TabEnterAndTheirSettings) {
    start("", "Line 1");
    keys("Tab");
    text("if x:");
    keys("Enter");
    text("y");
    // Each command leaves the cursor on the command line; Esc goes back.
    for (const char* c : {"set tabkey blanks", "set tabs 4"}) {
        command(c);
        escape();
    }
    keys("Enter Tab");
    text("z");
    command("set autoindent off");
    escape();
    keys("Enter");
    text("w");
    command("saveas t.txt");
    ASSERT_TRUE(seen("Saved t.txt")) << t.screen();
    EXPECT_EQ("\tif x:\n\ty\n\t    z\nw\n", read_file(d.file("t.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// A click places the cursor; a drag selects, and typing replaces the
// selection. (SGR mouse reports: button, column, row, 1-based.)
TEST_F(Session, MouseClickPlacesTheCursorAndADragSelects) {
    d.write("m.txt", "alpha beta\nsecond line\n");
    start("m.txt", "alpha");
    // Click on row 3 (the second text line), column 4.
    t.keys("-H" + hex("\x1b[<0;4;3M\x1b[<0;4;3m"));
    ASSERT_TRUE(seen("Line 2      Col 4")) << t.screen();
    text("-");
    // Drag over "beta" on the first line: press at column 7, move, release at 11.
    // Typed at once after the drag, in the same write: keys and mouse
    // reports are taken in the order they came.
    t.keys("-H" + hex("\x1b[<0;7;2M\x1b[<32;9;2M\x1b[<32;11;2M\x1b[<0;11;2mBETA"));
    ASSERT_TRUE(seen("alpha BETA")) << t.screen();
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("alpha BETA\nsec-ond line\n", read_file(d.file("m.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// The wheel scrolls three lines a notch, as Ctrl+Down / Ctrl+Up do.
TEST_F(Session, TheMouseWheelScrolls) {
    std::string lines;
    for (int i = 1; i <= 40; ++i) lines += "l" + std::to_string(i) + "\n";
    d.write("w.txt", lines);
    start("w.txt", "l1");
    t.keys("-H" + hex("\x1b[<65;5;5M\x1b[<65;5;5M"));
    ASSERT_TRUE(seen("Line 7 ")) << t.screen();
    text("X");
    t.keys("-H" + hex("\x1b[<64;5;5M"));
    ASSERT_TRUE(seen("Line 4 ")) << t.screen();
    text("Y");
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    std::string want;
    // The column stays: "Y" goes after the "l" of line 4.
    for (int i = 1; i <= 40; ++i) want += std::string(i == 7 ? "X" : "") + (i == 4 ? "lY" : "l") + std::to_string(i) + "\n";
    EXPECT_EQ(want, read_file(d.file("w.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// Word motion, the matching bracket, Home and the indent Enter keeps all
// work far past what one macro value holds (255 characters).
TEST_F(Session, WordsBracketsAndIndentOnLongLines) {
    const std::string a(880, 'a'), b(100, 'b'), blanks(300, ' ');
    d.write("long.txt", a + " foo bar(" + b + ") end\n" + blanks + "indented\n" + a + " (open\n");
    start("long.txt", "Line 1");
    // To "end" (column 992), then to the ")" before it, then to its "(".
    keys("End C-Left");
    ASSERT_TRUE(seen("Col 992")) << t.screen();
    text("<");
    keys("Left Left Left C-]");
    ASSERT_TRUE(seen("Col 889")) << t.screen();
    text("[");
    // Back to the start of "bar", and forward over it and "[(".
    keys("C-Left");
    ASSERT_TRUE(seen("Col 886")) << t.screen();
    text("_");
    keys("C-Right");
    ASSERT_TRUE(seen("Col 892")) << t.screen();
    text("|");
    // Home goes to the first non-blank at column 301; Enter at the end
    // keeps the 300 blanks.
    keys("Down Home");
    ASSERT_TRUE(seen("Line 2      Col 301")) << t.screen();
    text("^");
    keys("End Enter");
    text("z");
    // A bracket without its match: the cursor stays where it was.
    keys("Down End C-Left Left C-]");
    ASSERT_TRUE(seen("No matching bracket")) << t.screen();
    ASSERT_TRUE(seen("Line 4      Col 882")) << t.screen();
    text("#");
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ(a + " foo _bar[(|" + b + ") <end\n" + blanks + "^indented\n" + blanks + "z\n" + a + " #(open\n",
              read_file(d.file("long.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// "cd DIR" on the command line: names without a path open there, files
// opened before still save where they were read; a failure says why,
// "cd -" goes back, "cd" alone goes home.
TEST_F(Session, CdChangesTheEditorsDirectory) {
    d.write("a.txt", "top\n");
    shell_output("mkdir " + d.file("sub"));
    d.write("sub/b.txt", "below\n");
    start("a.txt", "top");
    text("A");
    command("cd sub");
    ASSERT_TRUE(seen("Directory " + d.path() + "/sub")) << t.screen();
    text("edit b.txt");
    keys("Enter");
    ASSERT_TRUE(seen("below")) << t.screen();
    escape();
    text("B");
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    keys("M-,");
    ASSERT_TRUE(seen("Atop")) << t.screen();
    keys("C-s");
    ASSERT_TRUE(seen("Saved " + d.path() + "/a.txt")) << t.screen();
    command("cd nowhere");
    ASSERT_TRUE(seen("cd: ")) << t.screen();
    ASSERT_TRUE(seen(": nowhere")) << t.screen();
    text("cd -");
    keys("Enter");
    ASSERT_TRUE(seen("Directory " + d.path() + "\n")) << t.screen();
    text("cd sub");
    keys("Enter");
    ASSERT_TRUE(seen("Directory " + d.path() + "/sub")) << t.screen();
    text("cd");
    keys("Enter");
    ASSERT_TRUE(seen("Directory " + d.path() + "\n")) << t.screen();
    EXPECT_EQ("Atop\n", read_file(d.file("a.txt")));
    EXPECT_EQ("Bbelow\n", read_file(d.file("sub/b.txt")));
    EXPECT_EQ("b.txt\n", shell_output("ls -A " + d.file("sub")));
    escape();
    keys("C-q");
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// With a mark made by the Alt keys shown, typing groups into undo steps as
// it does without one: Ctrl-Z takes back the last word typed, not
// everything typed since the mark.
TEST_F(Session, TypingWithAnAltMarkShownUndoesAsWithout) {
    d.write("u.txt", "one\ntwo\n");
    start("u.txt", "one");
    keys("End M-l");
    text("abc def");
    ASSERT_TRUE(seen("oneabc def")) << t.screen();
    keys("C-z");
    ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find(" def") == std::string::npos; })) << t.screen();
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("oneabc \ntwo\n", read_file(d.file("u.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// Enter in replace mode: the indent the new line gets is inserted, never
// written over the text carried down to it.
TEST_F(Session, EnterInReplaceModeKeepsTheTextItCarriesDown) {
    d.write("r.txt", "    abc def\n");
    start("r.txt", "abc def");
    keys("End Left Left Left IC");
    ASSERT_TRUE(seen("Col 9    Fundamental Rep")) << t.screen();
    keys("Enter");
    ASSERT_TRUE(seen("Line 2      Col 5")) << t.screen();
    text("Z");
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("    abc \n    Zef\n", read_file(d.file("r.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// A file opened by a relative name longer than a value holds: "cd" is
// refused rather than leaving the file to be saved somewhere else.
TEST_F(Session, CdIsRefusedWhileANameCannotBeMadeFull) {
    std::string rel;
    for (int i = 0; i < 5; ++i) rel += std::string(60, static_cast<char>('a' + i)) + "/";
    shell_output("mkdir -p " + d.file(rel) + " " + d.file("sub"));
    d.write(rel + "f.txt", "deep\n");
    start(rel + "f.txt", "deep");
    text("D");
    command("cd sub");
    ASSERT_TRUE(seen("cd: a file name here is too long")) << t.screen();
    text("pwd");
    keys("Enter");
    ASSERT_TRUE(seen("Directory " + d.path() + "\n")) << t.screen();
    escape();
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("Ddeep\n", read_file(d.file(rel + "f.txt")));
    EXPECT_EQ("", shell_output("ls -A " + d.file("sub")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// A file named at start that cannot be opened (a FIFO, which is never read
// as a file) is named on the message row, and the names after it still
// open.
TEST_F(Session, AStartArgumentThatCannotBeOpenedIsNamedAndTheRestOpen) {
    ASSERT_EQ("", shell_output("mkfifo " + d.file("pipe")));
    d.write("a.txt", "alpha\n");
    d.write("b.txt", "beta\n");
    start("pipe a.txt b.txt", "Error opening file: pipe");
    ASSERT_TRUE(seen("beta")) << t.screen();
    keys("M-.");
    ASSERT_TRUE(seen("alpha")) << t.screen();
    text("A");
    keys("C-s");
    ASSERT_TRUE(seen("Saved a.txt")) << t.screen();
    EXPECT_EQ("Aalpha\n", read_file(d.file("a.txt")));
    keys("C-q");
    ASSERT_TRUE(seen("beta")) << t.screen();
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// Typing into a line of 253 or 254 characters (right at the widest right
// margin, the default) keeps it one line.
TEST_F(Session, TypingAtTheWidestMarginNeverCutsALine) {
    const std::string a(253, 'a'), b(254, 'b');
    d.write("w.txt", a + "\n" + b + "\nend\n");
    start("w.txt", "end");
    text("X");
    keys("Down Home");
    text("Y");
    keys("End");
    text("Z");
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("X" + a + "\nY" + b + "Z\nend\n", read_file(d.file("w.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// "set" shows the backup setting as it acts: on by default (the first save
// keeps the old file below TORVEBACKUP), off saves without one.
TEST_F(Session, TheBackupSettingDoesWhatItShows) {
    d.write("kept.txt", "old\n");
    d.write("plain.txt", "old\n");
    start("plain.txt kept.txt", "old");
    command("set");
    ASSERT_TRUE(seen("backup on")) << t.screen();
    escape();
    text("K");
    keys("C-s");
    ASSERT_TRUE(seen("Saved kept.txt")) << t.screen();
    command("set backup off");
    text("set");
    keys("Enter");
    ASSERT_TRUE(seen("backup off")) << t.screen();
    escape();
    keys("M-.");
    ASSERT_TRUE(t.wait_text("plain.txt")) << t.screen();
    text("P");
    keys("C-s");
    ASSERT_TRUE(seen("Saved plain.txt")) << t.screen();
    EXPECT_EQ("Kold\n", read_file(d.file("kept.txt")));
    EXPECT_EQ("Pold\n", read_file(d.file("plain.txt")));
    EXPECT_EQ("old\n", read_file(d.file("backup" + d.path() + "/kept.txt")));
    EXPECT_FALSE(file_exists(d.file("backup" + d.path() + "/plain.txt")));
    keys("C-q");
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// A program that fails gives its exit status on the message row.
TEST_F(Session, AFailedProgramShowsItsExitStatus) {
    d.write("w.txt", "text\n");
    start("w.txt", "text");
    command("shell exec false");
    ASSERT_TRUE(seen("Hit any key to continue")) << t.screen();
    keys("x");
    ASSERT_TRUE(seen("shell: exit status 1")) << t.screen();
    // The cursor stays on the command line.
    text("shell kill -9 $$");
    keys("Enter");
    ASSERT_TRUE(seen("Hit any key to continue")) << t.screen();
    keys("x");
    ASSERT_TRUE(seen("shell: exit status 137")) << t.screen();
    escape();
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

// "set escdelay 0": a lone ESC is always Esc, so Esc and a command sent in
// one write run the command (with the prefix rule ESC f is Alt-F and the
// rest would be typed into the text).
TEST_F(Session, EscDelayZeroTakesEscAndACommandInOneWrite) {
    d.write("w.txt", "abc x def\n");
    start("w.txt", "abc x def");
    command("set escdelay");
    ASSERT_TRUE(seen("escdelay 25")) << t.screen();
    text("set escdelay 0");
    keys("Enter");
    ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("set escdelay 0") == std::string::npos; }))
        << t.screen();
    escape();
    t.keys("-H" + hex("\x1b" "find x\r"));
    // find selected the match: typing replaces it.
    ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("find x") == std::string::npos; }))
        << t.screen();
    keys("Escape");
    text("Y");
    keys("C-s");
    ASSERT_TRUE(seen("Saved")) << t.screen();
    EXPECT_EQ("abc Y def\n", read_file(d.file("w.txt")));
    keys("C-q");
    EXPECT_TRUE(ended()) << t.screen();
}

}  // namespace
